// Runs the in-app photo server on a loopback port over a folder of photos,
// for load tests of the poll route (bench/photo_server_status.sh drives it
// with wrk) and against misbehaving clients (bench/photo_server_network.sh).
// Usage: photo_server_host <folder> <port> [--frame ID] [--standalone-frame ID]
//                          [--crash-log PATH] [--crash-log-cap BYTES]
// --frame registers a home-mode frame, --standalone-frame one in standalone
// mode; --crash-log writes the crash log there, as the application does.

#include "tavelo_desktop/server/server_transfer_service.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/image_sources/local_folder_source.h"
#include "tavelo_desktop/services/processing/picture_memory_budget.h"
#include "tavelo_desktop/utils/crash_log.h"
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
    const QStringList args = app.arguments();
    ImageSourceManager sources;
    sources.addSource(std::make_shared<LocalFolderSource>(QString::fromLocal8Bit(argv[1]), true));
    FrameManager frames;
    for (int i = 3; i + 1 < args.size(); i += 2) {
        const QString& option = args[i];
        const QString& value = args[i + 1];
        if (option == QLatin1String("--frame") || option == QLatin1String("--standalone-frame")) {
            FrameConfig frame;
            frame.id = value;
            frame.name = value;
            frame.mode = option == QLatin1String("--frame") ? FrameMode::home : FrameMode::standalone;
            QCoro::Task<> adding = frames.addFrame(frame);
            Q_UNUSED(adding); // a memory store: done before it returns
        } else if (option == QLatin1String("--crash-log")) {
            initCrashLog(value);
        } else if (option == QLatin1String("--crash-log-cap")) {
            setCrashLogCapBytes(value.toLongLong());
        } else {
            std::fprintf(stderr, "unknown option %s\n", qPrintable(option));
            return 2;
        }
    }
    ServerTransferService::Options options;
    options.port = static_cast<quint16>(QString::fromLatin1(argv[2]).toUInt());
    options.address = QHostAddress(QHostAddress::LocalHost);
    options.sources = &sources;
    ServerTransferService service(options);
    service.frameManager = &frames;
    QTimer::singleShot(0, [&] { run(&service, &sources); });
    return app.exec();
}
