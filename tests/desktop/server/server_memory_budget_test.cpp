// Frames asking for their first pictures at once, from a folder of large
// photos, made by the application's own processing: the preparations share
// the process's picture memory budget, so they wait for room instead of
// decoding side by side, and every request is still answered.
#include "tests/support/photo_server_fixture.h"

#include "tavelo_desktop/services/image_sources/local_folder_source.h"
#include "tavelo_desktop/services/processing/eink_app_processor.h"
#include "tavelo_desktop/services/processing/picture_memory_budget.h"
#include "tests/support/oriented_photos.h"
#include "tests/support/photo_fixtures.h"

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>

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
    }
    const qint64 kept = PictureMemoryBudget::shared().limit();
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

} // namespace
} // namespace tavelo
