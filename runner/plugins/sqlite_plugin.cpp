/*
 * Gives access to SQLite databases through text handles, which are also Qt's connection names.
 * open adds a connection and records its handle; execute and select refuse a handle not in that
 * list, then run their statement through prepare; close removes both. Failures leave their text in
 * the shared _lastError. Qt allows a connection to be used only in the thread that created it, so
 * all calls for a handle belong on one thread.
 */
#include "runner/plugins/sqlite_plugin.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

namespace tavelo {

namespace {

// Also executes the statement, after binding the values by position from 0, so their order must
// match the placeholders.
bool prepare(QSqlQuery& query, const QString& sql, const QVariantList& parameters, QString& error)
{
    if (!query.prepare(sql)) {
        error = query.lastError().text();
        return false;
    }
    for (int i = 0; i < parameters.size(); ++i)
        query.bindValue(i, parameters[i]);
    if (!query.exec()) {
        error = query.lastError().text();
        return false;
    }
    return true;
}

} // namespace

SqlitePlugin::SqlitePlugin() = default;

SqlitePlugin::~SqlitePlugin()
{
    // Iterates over a copy because close removes entries from _handles.
    for (const QString& handle : QStringList(_handles))
        close(handle);
}

QString SqlitePlugin::open(const QString& path)
{
    // Connection names are shared by the whole process; the object's address keeps two plug-in
    // instances apart, the counter two databases of one instance.
    const QString handle = QStringLiteral("tavelo_sqlite_%1_%2").arg(quintptr(this)).arg(_next++);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), handle);
        db.setDatabaseName(path);
        if (!db.open()) {
            _lastError = db.lastError().text();
            // Qt wants no QSqlDatabase object left on a connection when it is removed, so the
            // local one is emptied first.
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(handle);
            return {};
        }
    }
    _handles << handle;
    return handle;
}

QVariantMap SqlitePlugin::execute(const QString& handle, const QString& sql, const QVariantList& parameters)
{
    QVariantMap out{{QStringLiteral("ok"), false}};
    if (!_handles.contains(handle)) {
        _lastError = QStringLiteral("no such database");
        out.insert(QStringLiteral("error"), _lastError);
        return out;
    }
    QSqlQuery query(QSqlDatabase::database(handle));
    if (!prepare(query, sql, parameters, _lastError)) {
        out.insert(QStringLiteral("error"), _lastError);
        return out;
    }
    out.insert(QStringLiteral("ok"), true);
    out.insert(QStringLiteral("rowsAffected"), query.numRowsAffected());
    out.insert(QStringLiteral("lastInsertId"), query.lastInsertId());
    return out;
}

QVariantList SqlitePlugin::select(const QString& handle, const QString& sql, const QVariantList& parameters)
{
    QVariantList rows;
    if (!_handles.contains(handle)) {
        _lastError = QStringLiteral("no such database");
        return rows;
    }
    QSqlQuery query(QSqlDatabase::database(handle));
    if (!prepare(query, sql, parameters, _lastError))
        return rows;
    while (query.next()) {
        const QSqlRecord record = query.record();
        QVariantMap row;
        for (int i = 0; i < record.count(); ++i)
            row.insert(record.fieldName(i), record.value(i));
        rows << row;
    }
    return rows;
}

void SqlitePlugin::close(const QString& handle)
{
    if (!_handles.removeOne(handle))
        return;
    {
        // False stops Qt from opening the connection just to close it. The block ends db's life
        // before removeDatabase.
        QSqlDatabase db = QSqlDatabase::database(handle, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(handle);
}

} // namespace tavelo
