#pragma once
// The SQLite library through Qt Sql. Values always travel as bound
// parameters, never spliced into the statement text.

#include <QObject>
#include <QVariantList>
#include <QVariantMap>

namespace tavelo {

class SqlitePlugin : public QObject
{
    Q_OBJECT
public:
    SqlitePlugin();
    ~SqlitePlugin() override;

    // A database handle, or an empty text when the file cannot be opened.
    // ":memory:" opens a private in-memory database.
    Q_INVOKABLE QString open(const QString& path);
    // {"ok": bool, "rowsAffected": int, "lastInsertId": value, "error": text}
    Q_INVOKABLE QVariantMap execute(const QString& handle, const QString& sql, const QVariantList& parameters = {});
    // One map per row, keyed by column name; empty on failure (see lastError).
    Q_INVOKABLE QVariantList select(const QString& handle, const QString& sql, const QVariantList& parameters = {});
    Q_INVOKABLE QString lastError() const { return _lastError; }
    Q_INVOKABLE void close(const QString& handle);

private:
    QStringList _handles;
    QString _lastError;
    int _next = 1;
};

} // namespace tavelo
