// What becomes of work under way when the photo server goes: preparations
// waiting for a slot end instead of waiting for ever.

#include "tests/support/photo_server_fixture.h"

namespace tavelo {
namespace {

TEST_F(PhotoServerTest, PreparationsWaitingForASlotEndWhenTheServerGoes)
{
    photos->add(QStringLiteral("a.jpg"));
    photos->add(QStringLiteral("b.jpg"));
    runTask(sources->refreshAllSources());
    ServerTransferService::Options o = options();
    o.processor = [](QByteArray, PictureJob) -> QCoro::Task<QByteArray> {
        co_await pauseFor(20);
        co_return QByteArray(960000, char(0x11));
    };
    o.maxPreparations = 1;
    service = std::make_unique<ServerTransferService>(o);
    service->frameManager = frames.get();

    QCoro::Task<> running = service->prepareNextImageForFrame(QStringLiteral("f1"));
    QCoro::Task<> waiting = service->prepareNextImageForFrame(QStringLiteral("f2"));
    QCoro::Task<> reprocessing = service->reprocessImageForFrame(QStringLiteral("f1"));
    ASSERT_FALSE(running.isReady());
    ASSERT_FALSE(waiting.isReady()) << "the second preparation waits for the only slot";
    service.reset();
    runTask(std::move(running), 5000);
    runTask(std::move(waiting), 5000);
    runTask(std::move(reprocessing), 5000);
}

} // namespace
} // namespace tavelo
