/*
 * Checks that preference stores return what they were given and are honest about writes that fail.
 * The file-backed tests each use a temporary directory of their own, write through one store and
 * read back through another opened on the same path, so the answer does not come from the object
 * that wrote it. Refusals come from the real file system: a directory is put where the file
 * belongs, or the process's file size limit is lowered. The result of the call, the captured log
 * lines and what a later reader finds are then compared. The in-memory store serves where no file
 * matters, for batch calls and integer conversion.
 */
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/preferences.h"
#include "tests/support/log_recorder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <csignal>

using namespace tavelo;
using tavelo::testing::LogRecorder;

TEST(SettingsPreferences, OddValuesSurviveAReopen)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("prefs.ini"));
    // Each value strains the file format differently: the explicit length 3 keeps the NUL inside
    // the text, a lone surrogate has no valid UTF-8 form, 1 << 20 gives 1048576 characters, the
    // JSON holds ini punctuation, and the last key contains a slash.
    const std::pair<QString, QString> values[] = {
        {QStringLiteral("nul"), QString::fromUtf8("a\0b", 3)},
        {QStringLiteral("lone_surrogate"), QString(QChar(0xD800)) + QStringLiteral("é")},
        {QStringLiteral("long"), QString(1 << 20, QLatin1Char('x'))},
        {QStringLiteral("json"), QStringLiteral("[{\"a\":\"=;#\\n\"}]")},
        {QStringLiteral("group/key"), QStringLiteral("v")},
    };
    {
        // The inner scope destroys this store before the second one opens the path.
        SettingsPreferences store(path);
        for (const auto& [key, value] : values)
            store.setValue(key, value);
    }
    SettingsPreferences reopened(path);
    for (const auto& [key, value] : values)
        EXPECT_EQ(reopened.getString(key), value) << key.toStdString();
}

TEST(SettingsPreferences, ARefusedWriteIsLoggedAndLaterWritesAreJudgedAfresh)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("prefs.ini"));
    LogRecorder log;

    SettingsPreferences store(path);
    EXPECT_TRUE(store.setValue(QStringLiteral("kept"), QStringLiteral("1")));
    // Moving the file aside, not deleting it, keeps "kept" on disk so that the end of the test can
    // find it again.
    ASSERT_TRUE(QDir(dir.path()).rename(QStringLiteral("prefs.ini"), QStringLiteral("moved.ini")));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("prefs.ini"))); // the file can no longer be written
    EXPECT_FALSE(store.setValue(QStringLiteral("registered_frames"), QStringLiteral("[]")));
    EXPECT_EQ(log.lines,
              QStringList{QStringLiteral(
                  "[Preferences] Could not save \"registered_frames\": the preference store refused the write")});

    // Once the store takes writes again, they are saved and nothing is logged.
    ASSERT_TRUE(QDir(dir.path()).rmdir(QStringLiteral("prefs.ini")));
    ASSERT_TRUE(QDir(dir.path()).rename(QStringLiteral("moved.ini"), QStringLiteral("prefs.ini")));
    // Drops the line from the refusal, so the emptiness check below speaks only for the next
    // write.
    log.lines.clear();
    EXPECT_TRUE(store.setValue(QStringLiteral("server_mode"), QStringLiteral("local")));
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join(" | ").toStdString();
    EXPECT_EQ(SettingsPreferences(path).getString(QStringLiteral("server_mode")), QStringLiteral("local"));
    EXPECT_EQ(SettingsPreferences(path).getString(QStringLiteral("kept")), QStringLiteral("1"));
    // The refused change went out with the write that succeeded.
    EXPECT_EQ(SettingsPreferences(path).getString(QStringLiteral("registered_frames")), QStringLiteral("[]"));
}

TEST(SettingsPreferences, ChangesWrittenTogetherAreSavedAndRefusedTogether)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("prefs.ini"));
    SettingsPreferences store(path);
    EXPECT_TRUE(store.setValues({{QStringLiteral("a"), QStringLiteral("1")},
                                 {QStringLiteral("b"), 2},
                                 {QStringLiteral("c"), QStringLiteral("3")}}));
    // One absent key in the list must not turn the whole removal into a refusal.
    EXPECT_TRUE(store.removeKeys({QStringLiteral("a"), QStringLiteral("missing")}));
    {
        SettingsPreferences reopened(path);
        EXPECT_FALSE(reopened.contains(QStringLiteral("a")));
        EXPECT_EQ(reopened.getInt(QStringLiteral("b")), 2);
        EXPECT_EQ(reopened.getString(QStringLiteral("c")), QStringLiteral("3"));
    }

    LogRecorder log;
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("prefs.ini"))); // the file can no longer be written
    EXPECT_FALSE(store.setValues({{QStringLiteral("x"), 1}, {QStringLiteral("y"), 2}}));
    EXPECT_FALSE(store.removeKeys({QStringLiteral("b")}));
    // One line for each refused call, not for each key: setValues with two keys gives one,
    // removeKeys gives the other.
    EXPECT_EQ(log.lines.size(), 2);

    // The memory store takes them one by one.
    MemoryPreferences memory;
    EXPECT_TRUE(memory.setValues({{QStringLiteral("x"), 1}, {QStringLiteral("y"), 2}}));
    EXPECT_TRUE(memory.removeKeys({QStringLiteral("x")}));
    EXPECT_EQ(memory.keys(), QStringList{QStringLiteral("y")});
}

// Before anything is stored there is no file: removing a key that is not
// there (an older copy of a secret, say) writes nothing and refuses nothing.
TEST(SettingsPreferences, RemovingFromAStoreNotYetWrittenIsNoRefusal)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("prefs.ini"));
    LogRecorder log;
    SettingsPreferences store(path);
    EXPECT_TRUE(store.remove(QStringLiteral("ai_credentials")));
    EXPECT_TRUE(store.removeKeys({QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join(" | ").toStdString();
    EXPECT_TRUE(store.setValue(QStringLiteral("kept"), QStringLiteral("1")));
    EXPECT_EQ(SettingsPreferences(path).getString(QStringLiteral("kept")), QStringLiteral("1"));
}

TEST(Preferences, IntegersOutOfRangeGiveTheFallback)
{
    MemoryPreferences store;
    // The fallback is -1 throughout. 2147483647 is the largest 32-bit int and still fits;
    // 3000000000 lies above it and -3000000000 below -2147483648, so both must give -1 instead of
    // a wrapped number, whether stored as number or text.
    const std::pair<QVariant, int> cases[] = {
        {QVariant(42), 42},
        {QVariant(QStringLiteral("-7")), -7}, // ini files hand numbers back as text
        {QVariant(qlonglong(2147483647)), 2147483647},
        {QVariant(qlonglong(3000000000LL)), -1},
        {QVariant(QStringLiteral("3000000000")), -1},
        {QVariant(QStringLiteral("-3000000000")), -1},
        {QVariant(QStringLiteral("seven")), -1},
    };
    for (const auto& [stored, expected] : cases) {
        store.setValue(QStringLiteral("n"), stored);
        EXPECT_EQ(store.getInt(QStringLiteral("n"), -1), expected) << stored.toString().toStdString();
    }
    EXPECT_EQ(store.getInt(QStringLiteral("missing"), -1), -1);
}

// A disk that fills up while the file is written: Qt's writer renames the
// short file it made over the good one. The store notices, puts the good one
// back and says no.
TEST(SettingsPreferences, AWriteCutShortByAFullDiskKeepsThePreviousFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("prefs.ini"));
    SettingsPreferences store(path);
    ASSERT_TRUE(store.setValue(QStringLiteral("registered_frames"), QStringLiteral("[{\"id\":\"tavelo-A1B2C3\"}]")));
    QFile before(path);
    ASSERT_TRUE(before.open(QIODevice::ReadOnly));
    // The exact bytes are the yardstick: after the failed write the file must match them, not
    // merely still parse.
    const QByteArray good = before.readAll();
    before.close();

    QStringList lines;
    const LogSink previous = setLogSink([&lines](const QString& line) { lines << line; });
    // Files may not grow past a few bytes more than the good one: a full disk.
    const auto savedHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit tight = saved;
    // Only the soft limit drops, so the process may raise it again afterwards. With SIGXFSZ
    // ignored, a write past the limit fails with an error instead of ending the process; the
    // 65536-character value cannot fit in the 16 spare bytes.
    tight.rlim_cur = rlim_t(good.size() + 16);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    // The result is kept and judged only after the limit, signal handler and log sink are back, so
    // the checks run under normal conditions.
    const bool taken = store.setValue(QStringLiteral("server_frame_state"), QString(64 * 1024, QLatin1Char('s')));
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, savedHandler);
    setLogSink(previous);

    EXPECT_FALSE(taken);
    EXPECT_EQ(lines,
              QStringList{QStringLiteral(
                  "[Preferences] Could not save \"server_frame_state\": the preference store refused the write")});
    QFile after(path);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), good);
    // Neither helper file may stay beside the preferences once the write has been refused.
    EXPECT_FALSE(QFile::exists(path + QStringLiteral(".previous")));
    EXPECT_FALSE(QFile::exists(path + QStringLiteral(".check")));
}
