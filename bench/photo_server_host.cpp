// Runs the in-app photo server on a loopback port over a folder of photos,
// for load tests of the poll route (bench/photo_server_status.sh drives it
// with wrk). Usage: photo_server_host <folder> <port>

#include "tavelo_desktop/server/server_transfer_service.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/image_sources/local_folder_source.h"
#include "tavelo_desktop/services/processing/picture_memory_budget.h"
#include "tavelo_shared/processing/processing_allocator.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <memory>

using namespace tavelo;

namespace {

QCoro::Task<> run(ServerTransferService* service, ImageSourceManager* sources)
{
    QCoro::Task<> refreshing = sources->refreshAllSources();
    co_await std::move(refreshing);
    try {
        QCoro::Task<> starting = service->start();
        co_await std::move(starting);
        std::printf("listening on 127.0.0.1:%u with %d photos, picture memory budget %lld MB\n",
                    unsigned(service->port()), int(sources->allImages().size()),
                    PictureMemoryBudget::shared().limit() / (1024 * 1024));
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot start: %s\n", e.what());
        QCoreApplication::exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    processingAllocatorTuning(); // as the application does
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: photo_server_host <folder> <port>\n");
        return 2;
    }
    ImageSourceManager sources;
    sources.addSource(std::make_shared<LocalFolderSource>(QString::fromLocal8Bit(argv[1]), true));
    FrameManager frames;
    ServerTransferService::Options options;
    options.port = static_cast<quint16>(QString::fromLatin1(argv[2]).toUInt());
    options.address = QHostAddress(QHostAddress::LocalHost);
    options.sources = &sources;
    ServerTransferService service(options);
    service.frameManager = &frames;
    service.onLog = [](const QString&) {};
    QTimer::singleShot(0, [&] { run(&service, &sources); });
    return app.exec();
}
