// Frames asking for their first pictures at once, from a folder of large
// photos, made by the application's own processing: the preparations share
// the process's picture memory budget, so they wait for room instead of
// decoding side by side, and every request is still answered.
#include "tests/support/photo_server_fixture.h"

#include "tavelo_desktop/services/image_sources/local_folder_source.h"
#include "tavelo_desktop/services/processing/eink_app_processor.h"
#include "tavelo_desktop/services/processing/photo_file.h"
#include "tavelo_desktop/services/processing/picture_memory_budget.h"
#include "tests/support/oriented_photos.h"
#include "tests/support/photo_fixtures.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <unistd.h>

namespace tavelo {
namespace {

// The requests sent at once; their answers in the same order. `tick` runs
// every few milliseconds while they are out.
std::vector<ReceivedReply> requestAtOnce(quint16 port, const QStringList& paths, const std::function<void()>& tick)
{
    QNetworkAccessManager network;
    std::vector<QNetworkReply*> replies;
    for (const QString& path : paths)
        replies.push_back(
            network.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)))));
    QEventLoop loop;
    QTimer sampling;
    QObject::connect(&sampling, &QTimer::timeout, tick);
    sampling.start(5);
    int open = static_cast<int>(replies.size());
    for (QNetworkReply* reply : replies)
        QObject::connect(reply, &QNetworkReply::finished, &loop, [&] {
            if (--open == 0)
                loop.quit();
        });
    // Only a last guard: the answers end the wait, and real processing in a sanitizer build on a
    // busy machine takes many times its usual time.
    QTimer::singleShot(300000, &loop, &QEventLoop::quit);
    loop.exec();
    std::vector<ReceivedReply> answers;
    for (QNetworkReply* reply : replies) {
        ReceivedReply answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = reply->readAll();
        answers.push_back(answer);
        reply->deleteLater();
    }
    return answers;
}

class ServerMemoryBudgetTest : public PhotoServerTest
{
protected:
    void TearDown() override
    {
        PhotoServerTest::TearDown();
        PictureMemoryBudget::shared().setLimit(kept);
        setPhotoFileLimit(keptFileLimit);
    }
    const qint64 kept = PictureMemoryBudget::shared().limit();
    const qint64 keptFileLimit = photoFileLimit();
};

TEST_F(ServerMemoryBudgetTest, FramesAskingAtOnceWaitForRoomAndAreAllAnswered)
{
    QTemporaryDir dir;
    QByteArray largest;
    for (int i = 0; i < 3; ++i) {
        const QImage photo = test::makeImage(3200, 2400, [i](int x, int y) {
            return QColor((x * 7 + i * 40) % 256, (y * 5) % 256, ((x ^ y) + i * 90) % 256);
        });
        const QByteArray jpeg = test::encode(photo, "jpeg", 90);
        QFile file(dir.path() + QStringLiteral("/photo%1.jpg").arg(i));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(jpeg);
        largest = std::max(largest, jpeg, [](const QByteArray& a, const QByteArray& b) { return a.size() < b.size(); });
    }
    sources->addSource(std::make_shared<LocalFolderSource>(dir.path(), false));
    runTask(sources->refreshAllSources());

    // Room for one picture at a time.
    PictureMemoryBudget& budget = PictureMemoryBudget::shared();
    const qint64 one = EinkAppProcessor::memoryNeeded(largest, 1200, 1600, std::nullopt);
    budget.setLimit(one + one / 2);
    budget.resetPeak();

    ServerTransferService::Options o = options();
    o.processor = {};         // the application's own
    o.imageWaitSeconds = 300; // three real conversions one after another, however slow the build
    service = std::make_unique<ServerTransferService>(o);
    service->frameManager = frames.get();
    runTask(service->start());
    const QStringList ids{QStringLiteral("f1"), QStringLiteral("f2"), QStringLiteral("f3")};
    for (const QString& id : ids)
        addFrame(id);

    int mostWaiting = 0;
    const auto watch = [&] { mostWaiting = std::max(mostWaiting, budget.waiting()); };
    QStringList polls;
    for (const QString& id : ids)
        polls << QStringLiteral("/api/status?frame_id=") + id;
    for (const ReceivedReply& answer : requestAtOnce(service->port(), polls, watch))
        EXPECT_EQ(answer.status, 200) << answer.body.left(200).toStdString();
    QStringList pictures;
    for (const QString& id : ids)
        pictures << QStringLiteral("/api/image?frame_id=") + id;
    for (const ReceivedReply& answer : requestAtOnce(service->port(), pictures, watch)) {
        EXPECT_EQ(answer.status, 200) << answer.body.left(200).toStdString();
        EXPECT_EQ(answer.body.size(), 960000);
    }

    EXPECT_GE(mostWaiting, 1) << "a preparation waited for room";
    EXPECT_LE(budget.peakHeld(), budget.limit());
    EXPECT_GE(budget.peakHeld(), one);
}

// A file far larger than any photo but within the file bound (a 511 MB file
// under a 512 MB bound and a 384 MB budget, here shortened), swapped into the
// folder, that three frames' preparations take at once: its size is held in
// the budget before it is read, so it is read alone, once; the preparations
// that waited meanwhile find it left out and read it no more.
TEST_F(ServerMemoryBudgetTest, AFileLargerThanTheBudgetIsReadAloneAndOnce)
{
    constexpr qint64 kMB = 1024 * 1024;
    setPhotoFileLimit(12 * kMB);
    PictureMemoryBudget& budget = PictureMemoryBudget::shared();
    budget.setLimit(8 * kMB);
    QTemporaryDir dir;
    const QString big = dir.path() + QStringLiteral("/big.jpg");
    {
        QFile sparse(big);
        ASSERT_TRUE(sparse.open(QIODevice::WriteOnly));
        ASSERT_TRUE(sparse.resize(11 * kMB)); // nothing on disk; read, it is zeros
        QFile good(dir.path() + QStringLiteral("/good.jpg"));
        ASSERT_TRUE(good.open(QIODevice::WriteOnly));
        good.write(test::encode(test::makeImage(64, 48, [](int, int) { return QColor(Qt::red); }), "jpeg", 90));
    }
    sources = sourcesInOrder(clock);
    sources->addSource(std::make_shared<LocalFolderSource>(dir.path(), false));
    runTask(sources->refreshAllSources());

    struct Reads {
        int big = 0;
        qint64 heldWhileRead = 0;
    };
    const auto reads = std::make_shared<Reads>();
    ServerTransferService::Options o = options();
    o.maxPreparations = 3;
    o.processor = [reads](QByteArray encoded, PictureJob) -> QCoro::Task<QByteArray> {
        const auto seen = reads;
        if (encoded.size() == 11 * kMB) {
            ++seen->big;
            seen->heldWhileRead = std::max(seen->heldWhileRead, PictureMemoryBudget::shared().held());
            // Another preparation would read now, were it let.
            co_await pauseFor(50);
            throw std::runtime_error("not a photo");
        }
        co_return QByteArray(960000, char(0x11));
    };
    service = std::make_unique<ServerTransferService>(o);
    service->frameManager = frames.get();
    runTask(service->start());
    const QStringList ids{QStringLiteral("f1"), QStringLiteral("f2"), QStringLiteral("f3")};
    for (const QString& id : ids)
        addFrame(id, FrameMode::home, [&big](FrameConfig& frame) { frame.pinnedImagePath = big; });

    QStringList polls;
    for (const QString& id : ids)
        polls << QStringLiteral("/api/status?frame_id=") + id;
    for (const ReceivedReply& answer : requestAtOnce(service->port(), polls, [] {}))
        EXPECT_EQ(answer.status, 200);
    for (const QString& id : ids) {
        const ReceivedReply picture = request(QStringLiteral("/api/image?frame_id=") + id);
        EXPECT_EQ(picture.status, 200);
        EXPECT_EQ(picture.header("X-Image-ID"), "good.jpg");
    }
    EXPECT_EQ(reads->big, 1) << "left out after its first read, and not read again";
    EXPECT_GE(reads->heldWhileRead, 11 * kMB) << "its size was held before it was read";
    EXPECT_LT(reads->heldWhileRead, 2 * 11 * kMB) << "read alone";
}

// Holds `bytes` of the process's budget until the grant goes.
QCoro::Task<PictureMemoryBudget::Grant> holdRoom(qint64 bytes)
{
    PictureMemoryBudget::Reservation reserving = PictureMemoryBudget::shared().reserve(bytes);
    PictureMemoryBudget::Grant held = co_await std::move(reserving);
    co_return held;
}

// A small photo whose preparation waits for room, swapped meanwhile for a hard
// link to a file far larger (a 511 MB file under a 512 MB bound, here
// shortened): the read takes no more than the room it holds, so the larger
// file asks for its own room first, or is refused past the bound.
TEST_F(ServerMemoryBudgetTest, APhotoSwappedForALargerFileAfterItsRoomWasSizedAsksAgain)
{
    constexpr qint64 kMB = 1024 * 1024;
    struct Case {
        const char* name;
        qint64 swappedSize;
        bool read; // within the bound: read, after asking for its room
    };
    addFrame(QStringLiteral("f1"));
    for (const Case& c : {Case{"within the bound", 11 * kMB, true}, Case{"past the bound", 13 * kMB, false}}) {
        SCOPED_TRACE(c.name);
        setPhotoFileLimit(12 * kMB);
        PictureMemoryBudget& budget = PictureMemoryBudget::shared();
        budget.setLimit(8 * kMB);
        QTemporaryDir dir;
        const QString photo = dir.path() + QStringLiteral("/photo.jpg");
        const QString large = dir.path() + QStringLiteral("/.large");
        {
            QFile small(photo);
            ASSERT_TRUE(small.open(QIODevice::WriteOnly));
            small.write(test::encode(test::makeImage(64, 48, [](int, int) { return QColor(Qt::red); }), "jpeg", 90));
            QFile sparse(large);
            ASSERT_TRUE(sparse.open(QIODevice::WriteOnly));
            ASSERT_TRUE(sparse.resize(c.swappedSize)); // nothing on disk; read, it is zeros
        }
        sources = sourcesInOrder(clock);
        sources->addSource(std::make_shared<LocalFolderSource>(dir.path(), false));
        runTask(sources->refreshAllSources());

        struct Run {
            qint64 encoded = 0;
            qint64 room = 0;
        };
        const auto runs = std::make_shared<std::vector<Run>>();
        ServerTransferService::Options o = options();
        o.processor = [runs](QByteArray encoded, PictureJob job) -> QCoro::Task<QByteArray> {
            runs->push_back({encoded.size(), job.room ? job.room->bytes() : 0});
            co_return QByteArray(960000, char(0x11));
        };
        service = std::make_unique<ServerTransferService>(o);
        service->frameManager = frames.get();
        runTask(service->start());

        // The budget is taken: the frame's preparation waits for room, sized by the small photo.
        auto taken = std::make_unique<PictureMemoryBudget::Grant>(runTask(holdRoom(8 * kMB)));
        budget.resetPeak();
        QCoro::Task<> preparing = service->prepareNextImageForFrame(QStringLiteral("f1"));
        QElapsedTimer clock;
        clock.start();
        while (budget.waiting() == 0 && clock.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        ASSERT_EQ(budget.waiting(), 1);

        ASSERT_TRUE(QFile::remove(photo));
        ASSERT_EQ(::link(QFile::encodeName(large).constData(), QFile::encodeName(photo).constData()), 0);
        taken.reset();
        runTask(std::move(preparing), 10000);

        if (c.read) {
            ASSERT_EQ(runs->size(), 1u);
            EXPECT_EQ(runs->front().encoded, c.swappedSize);
            EXPECT_GE(runs->front().room, c.swappedSize) << "read beyond the room it held";
            EXPECT_GE(budget.peakHeld(), c.swappedSize) << "its own room was held before it was read";
            EXPECT_TRUE(service->hasPreparedImage(QStringLiteral("f1")));
        } else {
            EXPECT_TRUE(runs->empty()) << "a file past the bound is not read";
            EXPECT_FALSE(service->hasPreparedImage(QStringLiteral("f1")));
        }
        EXPECT_EQ(budget.held(), 0);
        runTask(service->stop());
        service.reset();
    }
}

} // namespace
} // namespace tavelo
