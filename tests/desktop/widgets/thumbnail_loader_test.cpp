// The thumbnail loader's answers reach the asker whether they come at once or
// later, and a key is `loading` exactly while an answer is still to come.
#include "tavelo_desktop/widgets/thumbnail_loader.h"

#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

using namespace std::chrono_literals;

// A small picture file in `folder`.
QString pictureFile(const QTemporaryDir& folder, const QString& name)
{
    const QString path = folder.filePath(name);
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(QColor(30, 120, 200));
    EXPECT_TRUE(image.save(path));
    return path;
}

// Every ready() with whether it came while a request was still running.
struct ReadyLog {
    explicit ReadyLog(ThumbnailLoader& loader)
    {
        QObject::connect(&loader, &ThumbnailLoader::ready, &loader,
                         [this](const QString& key) { keys << (asking ? QStringLiteral("inside:") + key : key); });
    }
    bool asking = false;
    QStringList keys;
};

TEST(ThumbnailLoader, AnAnswerThatComesDuringTheRequestIsItsResultAndReadyFollowsAfterIt)
{
    ThumbnailLoader loader;
    ReadyLog log(loader);
    // The fetch ends before anything is awaited: the whole load ends inside the request.
    log.asking = true;
    const std::optional<QImage> answer = loader.fetched(
        QStringLiteral("gone"), []() -> QCoro::Task<QByteArray> { co_return QByteArray(); }, 100);
    log.asking = false;
    EXPECT_FALSE(answer);
    EXPECT_EQ(loader.state(QStringLiteral("gone")), ThumbnailLoader::State::failed) << "no spinner for it";
    EXPECT_EQ(log.keys, QStringList()) << "nothing is said while the asker is still asking";
    QCoreApplication::processEvents();
    EXPECT_EQ(log.keys, QStringList{QStringLiteral("gone")});
}

TEST(ThumbnailLoader, AFileDecodedAtOnceOrLaterReachesTheAskerAndIsAnnouncedAfterTheRequest)
{
    QTemporaryDir folder;
    const QString path = pictureFile(folder, QStringLiteral("tile.png"));
    // A small file may be decoded before the request has returned: several tries see either way.
    for (int attempt = 0; attempt < 5; ++attempt) {
        ThumbnailLoader loader;
        ReadyLog log(loader);
        log.asking = true;
        const std::optional<QImage> answer = loader.file(QStringLiteral("tile"), path, 32);
        log.asking = false;
        EXPECT_EQ(answer.has_value(), loader.state(QStringLiteral("tile")) == ThumbnailLoader::State::ready)
            << "a spinner exactly while the answer is on its way";
        ASSERT_TRUE(runTask([](ThumbnailLoader* loader) -> QCoro::Task<bool> {
            for (int turn = 0; turn < 200 && loader->state(QStringLiteral("tile")) == ThumbnailLoader::State::loading;
                 ++turn)
                co_await QCoro::sleepFor(10ms);
            co_return loader->state(QStringLiteral("tile")) == ThumbnailLoader::State::ready;
        }(&loader)));
        QCoreApplication::processEvents();
        EXPECT_EQ(log.keys, QStringList{QStringLiteral("tile")}) << "announced once, after the request";
        const std::optional<QImage> kept = loader.file(QStringLiteral("tile"), path, 32);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->width(), 32);
    }
}

TEST(ThumbnailLoader, ARequestThatNeverStartedIsAskedAgainAfterAClear)
{
    ThumbnailLoader loader;
    // Fetches that take a while fill every running place; the next request waits in the queue.
    const int places = std::max(2, QThread::idealThreadCount());
    for (int i = 0; i < places; ++i)
        loader.fetched(
            QStringLiteral("slow-%1").arg(i),
            []() -> QCoro::Task<QByteArray> {
                co_await QCoro::sleepFor(500ms);
                co_return QByteArray();
            },
            100);
    QTemporaryDir folder;
    const QString path = pictureFile(folder, QStringLiteral("waiting.png"));
    EXPECT_FALSE(loader.file(QStringLiteral("waiting"), path, 32));
    EXPECT_EQ(loader.state(QStringLiteral("waiting")), ThumbnailLoader::State::loading);

    loader.clear();
    EXPECT_EQ(loader.state(QStringLiteral("waiting")), ThumbnailLoader::State::none) << "no answer is on its way";
    EXPECT_EQ(loader.state(QStringLiteral("slow-0")), ThumbnailLoader::State::loading) << "a running one still ends";
    // They end before the test does, so nothing is left waiting.
    for (int i = 0; i < places; ++i) {
        const QString key = QStringLiteral("slow-%1").arg(i);
        EXPECT_TRUE(QTest::qWaitFor([&] { return loader.state(key) != ThumbnailLoader::State::loading; }, 10000))
            << key.toStdString();
    }
}

} // namespace
} // namespace tavelo::testing
