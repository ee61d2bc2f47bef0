// The built `tavelo` program, started as a user would start it. Only the
// failing start is run here: a full start would run the start-up services,
// which talk to outside hosts.
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QString programPath() { return QCoreApplication::applicationDirPath() + QStringLiteral("/../runner/tavelo"); }

QProcessEnvironment offscreenEnvironment(const QString& home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", home);
    env.remove("USERPROFILE");
    return env;
}

TEST(Program, ExitsWithOneWhenTheApplicationCodeIsMissing)
{
    if (!QFile::exists(programPath()))
        GTEST_SKIP() << "build the tavelo target first";
    QTemporaryDir dir;
    const QString copy = dir.filePath("tavelo"); // no "data" folder beside it
    ASSERT_TRUE(QFile::copy(programPath(), copy));
    QFile::setPermissions(copy, QFile::permissions(copy) | QFile::ExeOwner);
    QProcess process;
    process.setProcessEnvironment(offscreenEnvironment(dir.path()));
    process.start(copy, {});
    ASSERT_TRUE(process.waitForFinished(20000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_FALSE(QFile::exists(dir.filePath(".tavelo_crash.log"))) << "the application code never ran";
}

} // namespace
