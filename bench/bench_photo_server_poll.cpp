// One frame poll of the in-app photo server with a large library: the status
// poll, the picture fetch (which prepares the next picture) and "/api/next",
// for 20,000 photos with no hidden photos, 1,000 hidden keys or 10 hidden
// patterns, and 1 or 10 frames that each keep two folders and an album.
// The routes run on the user-interface thread, so each figure is a stall.
// Run with 2>/dev/null: the server logs every step.
#include "tavelo_desktop/server/server_transfer_service.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/image_sources/image_exclusion_service.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/preferences.h"
#include "tests/support/photo_source.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

namespace {

using namespace tavelo;

// Photos 0 to 15,999 go to the local source and the last 4,000 to the album, which makes 800 local
// photos in each of the 20 folders.
constexpr int kPhotos = 20000;
constexpr int kFolders = 20;
constexpr int kAlbumPhotos = 4000;

// Photo numbers go round the folders: 3, 23 and 43 all fall in f03. Frames take their folders from
// here too, so their paths match the photos' paths exactly.
QString folderOf(int i) { return QStringLiteral("/home/user/Pictures/f%1").arg(i % kFolders, 2, 10, QLatin1Char('0')); }

// The values travel as the first benchmark argument and are cast back in runRoute.
enum Hidden { none = 0, keys = 1, patterns = 2 };

// Members are destroyed in reverse order, so the service goes before the frames, sources,
// exclusions and clock it holds plain pointers to, and the exclusions go before their folder.
struct Server {
    ScopedMemoryPreferences prefs;
    FakeClock clock{QDateTime(QDate(2025, 1, 1), QTime(12, 0))};
    QTemporaryDir folder;
    std::unique_ptr<ImageExclusionService> exclusions;
    std::unique_ptr<ImageSourceManager> sources;
    std::unique_ptr<FrameManager> frames;
    std::unique_ptr<ServerTransferService> service;
    QStringList frameIds;

    // The order counts: hidden photos are loaded, sources are filled and refreshed, frames are
    // added, and only then is the service built over them and polled.
    Server(Hidden hidden, int frameCount)
    {
        QList<TaveloImageInfo> local;
        QList<TaveloImageInfo> album;
        for (int i = 0; i < kPhotos; ++i) {
            TaveloImageInfo info;
            // Photo 42 becomes IMG_00042.jpg in f02. Album photos get a remote address and no
            // local path.
            if (i < kPhotos - kAlbumPhotos) {
                info.id = QStringLiteral("IMG_%1.jpg").arg(i, 5, 10, QLatin1Char('0'));
                info.source = QStringLiteral("local");
                info.localPath = folderOf(i) + QLatin1Char('/') + info.id;
                local.append(info);
            } else {
                info.id = QStringLiteral("album-photo-%1").arg(i);
                info.source = QStringLiteral("google_photos");
                info.remoteUrl = QStringLiteral("https://photos.example/") + info.id;
                album.append(info);
            }
        }
        // The block closes the file at its end, so the whole text is on disk before load() reads
        // it.
        if (hidden == patterns) {
            QFile file(QDir(folder.path()).filePath(QString::fromLatin1(ImageExclusionService::kFileName)));
            file.open(QIODevice::WriteOnly);
            // Few photos match: the f07 pattern fits only IMG_00007.jpg, and the f19 one fits
            // numbers from 10,000 up that end in 9. No photo is a .heic or .png.
            file.write(R"({"version":1,"paths":[],"patterns":[
                "**/f03/*.heic", "**/tmp/**/*.jpg", "/home/user/Pictures/f1*/IMG_199*.jpg", "*.png",
                "**/screenshots/*", "/home/user/Pictures/f07/IMG_0000*.jpg", "**/.thumbnails/*",
                "**/private/**/*", "/mnt/**/*.jpg", "**/f19/IMG_1*9.jpg"]})");
        }
        exclusions = std::make_unique<ImageExclusionService>(folder.path());
        QCoro::waitFor(exclusions->load());
        if (hidden == keys) {
            QStringList hiddenKeys;
            // Steps of 13 reach index 12,987, inside the 16,000 local photos, and spread the keys
            // evenly, 50 to a folder.
            for (int i = 0; i < 1000; ++i)
                hiddenKeys.append(local[i * 13].localPath.value());
            exclusions->excludePaths(hiddenKeys);
        }

        ImageSourceManager::Options sourceOptions;
        sourceOptions.clock = &clock;
        // Leaves the order alone, so repeated runs see the same list.
        sourceOptions.shuffle = [](QList<TaveloImageInfo>&) {};
        sources = std::make_unique<ImageSourceManager>(sourceOptions);
        auto localPhotos = std::make_shared<PhotoSource>(QStringLiteral("local"));
        localPhotos->images = local;
        auto albumPhotos = std::make_shared<PhotoSource>(QStringLiteral("google_photos"));
        albumPhotos->images = album;
        sources->addSource(localPhotos);
        sources->addSource(albumPhotos);
        QCoro::waitFor(sources->refreshAllSources());

        frames = std::make_unique<FrameManager>(clock);
        for (int f = 0; f < frameCount; ++f) {
            FrameConfig frame;
            frame.id = QStringLiteral("AABBCCDDEE%1").arg(f, 2, 10, QLatin1Char('0'));
            frame.name = QStringLiteral("Frame %1").arg(f);
            frame.mode = FrameMode::home;
            // Neighbours overlap by one folder: frame 0 keeps f00 and f01, frame 1 keeps f01 and
            // f02.
            FrameSourceConfig near = FrameSourceConfig::localFolder(QStringLiteral("A"), folderOf(f));
            FrameSourceConfig far = FrameSourceConfig::localFolder(QStringLiteral("B"), folderOf(f + 1));
            far.weight = 2.0;
            frame.sourceConfigs = {near, far, FrameSourceConfig::googlePhotos(QStringLiteral("Album"))};
            QCoro::waitFor(frames->addFrame(frame));
            frameIds.append(frame.id);
        }

        ServerTransferService::Options o;
        o.clock = &clock;
        o.sources = sources.get();
        o.exclusions = exclusions.get();
        // A repeatable sequence in place of chance, starting afresh with each Server: for a bound
        // of 1000 it gives 919, then 838.
        o.random = [n = 0](int bound) mutable { return (n += 7919) % bound; };
        // Stands in for the real picture processing, so its cost stays out of the figures. The
        // encoded bytes overwrite the start of a panel-sized buffer, so different photos can give
        // different panels.
        o.processor = [](QByteArray encoded, PictureJob) -> QCoro::Task<QByteArray> {
            QByteArray panel(960000, char(0x11));
            panel.replace(0, encoded.size(), encoded);
            co_return panel;
        };
        o.firstPictureWaitMs = 0;
        service = std::make_unique<ServerTransferService>(o);
        // Set after construction, but before the first poll below needs the frames.
        service->frameManager = frames.get();
        for (const QString& id : frameIds)
            poll(QStringLiteral("/api/status"), id); // registers the frame and prepares its picture
    }

    // Calls the service directly, with no socket or HTTP parsing in the measured time, and blocks
    // until the reply is complete.
    ServerReply poll(const QString& path, const QString& frameId)
    {
        ServerRequest request;
        request.method = QStringLiteral("GET");
        request.path = path;
        request.query.addQueryItem(QStringLiteral("frame_id"), frameId);
        request.remoteAddress = QStringLiteral("127.0.0.1");
        return QCoro::waitFor(service->handleRequest(request));
    }
};

// The Server is built outside the timed loop. The library may call this function several times
// while it settles the iteration count, and each call starts with a fresh Server.
void runRoute(benchmark::State& state, const QString& path)
{
    Server server(Hidden(state.range(0)), int(state.range(1)));
    int i = 0;
    for (auto _ : state) {
        // Frames take turns, so with 10 frames each one is polled again every tenth iteration.
        const QString id = server.frameIds[i++ % server.frameIds.size()];
        const ServerReply reply = server.poll(path, id);
        // This only marks the run as failed; the loop ends when it asks for the next iteration.
        if (reply.status != 200)
            state.SkipWithError("the route did not answer 200");
        benchmark::DoNotOptimize(reply.body.size());
    }
}

void BM_Status(benchmark::State& state) { runRoute(state, QStringLiteral("/api/status")); }
void BM_Image(benchmark::State& state) { runRoute(state, QStringLiteral("/api/image")); }
void BM_Next(benchmark::State& state) { runRoute(state, QStringLiteral("/api/next")); }

// Gives each route six cases. The argument order must match range(0) and range(1) in runRoute.
void cases(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"hidden", "frames"});
    for (int hidden : {none, keys, patterns})
        for (int frameCount : {1, 10})
            b->Args({hidden, frameCount});
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Status)->Apply(cases);
BENCHMARK(BM_Image)->Apply(cases);
BENCHMARK(BM_Next)->Apply(cases);

} // namespace

int main(int argc, char** argv)
{
    // Must exist before the first Server, whose constructor already waits on tasks.
    QCoreApplication app(argc, argv); // the event loop the awaits run on
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
