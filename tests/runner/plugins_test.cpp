// The native plug-ins, called the way the application code calls them:
// through the meta-object system, by method name.
#include "runner/engine/plugin_registrar.h"
#include "runner/plugins/plugin_registrant.h"

#include <QDropEvent>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <QWidget>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

// Each test gets a fresh window and registrar, so runtimes, database handles and drop state do not
// carry over. The registrar is declared after the window and is therefore destroyed first, while
// the window still exists. A QWidget needs a running QApplication before the fixture is built.
class Plugins : public ::testing::Test
{
protected:
    void SetUp() override { registerPlugins(registrar, &window); }
    QWidget window;
    PluginRegistrar registrar;
};

// Calls a plug-in method by name, as code without the plug-in's header does.
template<typename R>
R call(QObject* plugin, const char* method, QGenericArgument a0 = QGenericArgument(),
       QGenericArgument a1 = QGenericArgument(), QGenericArgument a2 = QGenericArgument())
{
    // Value-initialised, so a call that cannot be made returns 0, false or an empty value after
    // the failure is recorded.
    R result{};
    // QReturnArgument keeps only a pointer to the type name, so this byte array has to outlive the
    // call.
    const QByteArray type = QMetaType::fromType<R>().name();
    // The direct connection runs the method before invokeMethod returns, which is what fills the
    // result. The name, the argument types and the return type must match the plug-in's
    // declaration, or the call yields false.
    const bool ok = QMetaObject::invokeMethod(plugin, method, Qt::DirectConnection,
                                              QReturnArgument<R>(type.constData(), result), a0, a1, a2);
    EXPECT_TRUE(ok) << method;
    return result;
}

TEST_F(Plugins, JavascriptEvaluatesAndFlagsErrors)
{
    QObject* js = registrar.plugin("javascript");
    ASSERT_NE(js, nullptr);
    const int runtime = call<int>(js, "createRuntime");
    QVariantMap r = call<QVariantMap>(js, "evaluate", Q_ARG(int, runtime),
                                      Q_ARG(QString, QString("var x = 20; JSON.stringify({v: x + 1})")));
    EXPECT_EQ(r["result"].toString(), R"({"v":21})");
    EXPECT_FALSE(r["isError"].toBool());
    // The runtime keeps its state between scripts.
    r = call<QVariantMap>(js, "evaluate", Q_ARG(int, runtime), Q_ARG(QString, QString("x * 2")));
    // x is still 20 from the first script, and the number 40 comes back as text.
    EXPECT_EQ(r["result"].toString(), "40");
    r = call<QVariantMap>(js, "evaluate", Q_ARG(int, runtime),
                          Q_ARG(QString, QString("throw new Error('broken sketch')")));
    EXPECT_TRUE(r["isError"].toBool());
    EXPECT_TRUE(r["result"].toString().contains("broken sketch"));
    QMetaObject::invokeMethod(js, "disposeRuntime", Q_ARG(int, runtime));
    // A disposed runtime is reported through isError; the method call itself still succeeds.
    r = call<QVariantMap>(js, "evaluate", Q_ARG(int, runtime), Q_ARG(QString, QString("1")));
    EXPECT_TRUE(r["isError"].toBool());
    // An unclosed call is a syntax error, flagged the same way as a thrown one, and no runtime id
    // is needed here.
    r = call<QVariantMap>(js, "evaluateOnce", Q_ARG(QString, QString("nope(")));
    EXPECT_TRUE(r["isError"].toBool());
}

TEST_F(Plugins, SqliteBindsValuesInsteadOfSplicingThem)
{
    QObject* db = registrar.plugin("sqlite");
    QTemporaryDir dir;
    const QString handle = call<QString>(db, "open", Q_ARG(QString, dir.filePath("t.db")));
    ASSERT_FALSE(handle.isEmpty());
    // The empty list is still passed because the method is matched by its full argument list, even
    // when the statement has no placeholders.
    QVariantMap r = call<QVariantMap>(db, "execute", Q_ARG(QString, handle),
                                      Q_ARG(QString, QString("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)")),
                                      Q_ARG(QVariantList, QVariantList{}));
    EXPECT_TRUE(r["ok"].toBool());
    // Pasted between quotes into the INSERT, this text would close the string and the bracket,
    // then run DROP TABLE. Bound to the placeholder, it is stored and found again character for
    // character.
    const QString hostile = "x'); DROP TABLE t; --";
    r = call<QVariantMap>(db, "execute", Q_ARG(QString, handle),
                          Q_ARG(QString, QString("INSERT INTO t (name) VALUES (?)")),
                          Q_ARG(QVariantList, QVariantList{hostile}));
    EXPECT_TRUE(r["ok"].toBool());
    EXPECT_EQ(r["rowsAffected"].toInt(), 1);
    QVariantList rows = call<QVariantList>(db, "select", Q_ARG(QString, handle),
                                           Q_ARG(QString, QString("SELECT id, name FROM t WHERE name = ?")),
                                           Q_ARG(QVariantList, QVariantList{hostile}));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].toMap()["name"].toString(), hostile);

    r = call<QVariantMap>(db, "execute", Q_ARG(QString, handle),
                          Q_ARG(QString, QString("INSERT INTO missing VALUES (1)")),
                          Q_ARG(QVariantList, QVariantList{}));
    EXPECT_FALSE(r["ok"].toBool());
    EXPECT_FALSE(r["error"].toString().isEmpty());
    QMetaObject::invokeMethod(db, "close", Q_ARG(QString, handle));
    // SELECT 1 needs no table, so its failure can only come from the closed handle.
    r = call<QVariantMap>(db, "execute", Q_ARG(QString, handle), Q_ARG(QString, QString("SELECT 1")),
                          Q_ARG(QVariantList, QVariantList{}));
    EXPECT_FALSE(r["ok"].toBool());
}

TEST_F(Plugins, DroppedFilesReachTheApplication)
{
    QObject* drop = registrar.plugin("desktop_drop");
    // A QWidget refuses drops by default, so registering the plug-ins must have switched this on.
    EXPECT_TRUE(window.acceptDrops());
    // The signal is named as a string, since the plug-in's header is not included.
    QSignalSpy dropped(drop, SIGNAL(filesDropped(QStringList, QPointF)));

    // The events keep only a pointer to this data, so it must live until both have been delivered.
    QMimeData files;
    // Of the three addresses only the two local files are expected in the signal, in their
    // original order; the web address is left out.
    files.setUrls({QUrl::fromLocalFile("/photos/a.jpg"), QUrl("https://example.invalid/b.jpg"),
                   QUrl::fromLocalFile("/photos/c.png")});
    QDragEnterEvent enter(QPoint(5, 6), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &enter);
    QDropEvent event(QPointF(5, 6), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    // sendEvent delivers before it returns, so the spy can be read straight away.
    QCoreApplication::sendEvent(&window, &event);
    ASSERT_EQ(dropped.size(), 1);
    EXPECT_EQ(dropped[0][0].toStringList(), (QStringList{"/photos/a.jpg", "/photos/c.png"}));
    EXPECT_EQ(dropped[0][1].toPointF(), QPointF(5, 6));

    QMimeData text;
    text.setText("not files");
    QDropEvent textEvent(QPointF(1, 1), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &textEvent);
    // The spy accumulates, so a count still at 1 means the text drop emitted nothing.
    EXPECT_EQ(dropped.size(), 1);
}

TEST_F(Plugins, UrlLauncherOnlyTakesWellFormedAddresses)
{
    QObject* urls = registrar.plugin("url_launcher");
    EXPECT_TRUE(call<bool>(urls, "canLaunch", Q_ARG(QString, QString("https://docs.example.invalid/guide?embed=1"))));
    EXPECT_FALSE(call<bool>(urls, "canLaunch", Q_ARG(QString, QString("no scheme here"))));
    // launch is tried only with an empty address, so the test opens nothing on the desktop.
    EXPECT_FALSE(call<bool>(urls, "launch", Q_ARG(QString, QString(""))));
}

TEST_F(Plugins, FileSelectorAndBluetoothOfferTheirChannels)
{
    // The methods are looked up but not called, so no dialog opens and no scan starts. Signatures
    // must be in Qt's normalised form, without spaces or const references; a missing one gives -1.
    const QMetaObject* files = registrar.plugin("file_selector")->metaObject();
    EXPECT_GE(files->indexOfMethod("openFiles(QString,QString,QStringList)"), 0);
    EXPECT_GE(files->indexOfMethod("getDirectoryPath(QString,QString)"), 0);
    EXPECT_GE(files->indexOfMethod("saveFile(QString,QString,QStringList)"), 0);
    const QMetaObject* ble = registrar.plugin("bluetooth_le")->metaObject();
    EXPECT_GE(ble->indexOfMethod("startScan(int)"), 0);
    EXPECT_GE(ble->indexOfSignal("deviceDiscovered(QVariantMap)"), 0);
}

} // namespace
} // namespace tavelo
