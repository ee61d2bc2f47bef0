#pragma once
// The services of a user's day wired together: a frame registry on an
// in-memory preference store, folder sources over copies of real photos,
// exclusions and photo settings in a temporary folder, and the in-app photo
// server on a free loopback port. Panel processing is replaced by a recorder
// so a served picture tells which job made it.

#include "tests/support/photo_server_fixture.h"

#include "tavelo_desktop/models/folder_config.h"
#include "tavelo_desktop/services/image_sources/image_exclusion_service.h"
#include "tavelo_desktop/services/image_sources/multi_folder_source.h"
#include "tavelo_desktop/services/image_sources/photo_settings_stores.h"
#include "tavelo_shared/services/default_enhancements_service.h"
#include "tavelo_shared/services/enhancement_storage_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

namespace tavelo {

inline const QString kScenarioFrame = QStringLiteral("tavelo-A1B2C3");

struct Served {
    int status = 0;
    QString imageId;
    PictureJob job;
};

class ScenarioTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temp.isValid());
        sources = sourcesInOrder(clock);
        folders = std::make_shared<MultiFolderSource>();
        sources->addSource(folders);
        frames = std::make_unique<FrameManager>(clock);
        exclusions = std::make_unique<ImageExclusionService>(temp.filePath(QStringLiteral("data")));
        // Each photo's settings from its own folder, as the application keeps them.
        std::weak_ptr<MultiFolderSource> configured = folders;
        photoSettings = std::make_unique<PhotoSettingsStores>(
            [configured] {
                QStringList paths;
                if (const auto source = configured.lock()) {
                    for (const FolderConfig& folder : source->folders())
                        paths << folder.path;
                }
                return paths;
            },
            DefaultEnhancementsService::instance());
    }

    void TearDown() override
    {
        if (service) {
            runTask(service->stop());
            settle();
        }
        service.reset();
    }

    // Work the service began (a photo read on a worker, then its processing)
    // ends while the service still exists, not after the next test began.
    static void settle()
    {
        for (int round = 0; round < 5; ++round) {
            QThreadPool::globalInstance()->waitForDone(30000);
            QCoreApplication::processEvents();
        }
    }

    // A folder holding copies of the named photos from tests/data/photos. A
    // photo that cannot be copied fails the test: an empty folder would let
    // the scenario pass without its input.
    QString folder(const QString& name, const QStringList& photos)
    {
        const QString path = temp.filePath(name);
        QDir().mkpath(path);
        for (const QString& photo : photos) {
            const QString source = QStringLiteral(TAVELO_TEST_DATA_DIR "/photos/") + photo;
            if (!QFile::copy(source, QDir(path).filePath(photo)))
                ADD_FAILURE() << "test photo not copied: " << source.toStdString();
        }
        return path;
    }

    void addHomeFrame(const QString& id = kScenarioFrame)
    {
        FrameConfig frame;
        frame.id = id;
        frame.name = QStringLiteral("Living room");
        frame.mode = FrameMode::home;
        runTask(frames->addFrame(frame));
    }

    ServerTransferService::Options options()
    {
        ServerTransferService::Options o = loopbackServerOptions(clock, sources.get(), exclusions.get());
        o.random = [](int) { return 0; };
        o.processor = [this](QByteArray, PictureJob job) -> QCoro::Task<QByteArray> {
            const int number = static_cast<int>(jobs.size());
            jobs.push_back(job);
            QByteArray panel(960000, char(0x11));
            const QByteArray tag = QByteArray::number(number) + ';';
            panel.replace(0, tag.size(), tag);
            co_return panel;
        };
        return o;
    }

    void startServer()
    {
        service = std::make_unique<ServerTransferService>(options());
        service->frameManager = frames.get();
        service->photoSettings = photoSettings.get();
        runTask(service->start());
    }

    ReceivedReply request(const QString& pathAndQuery, const QByteArray& method = "GET", const QByteArray& body = {})
    {
        return requestLoopback(service->port(), pathAndQuery, method, body);
    }

    ReceivedReply poll(const QString& id = kScenarioFrame)
    {
        return request(QStringLiteral("/api/status?frame_id=") + id);
    }

    // The frame's image fetch, with the job that made the served panel.
    Served fetch(const QString& id = kScenarioFrame)
    {
        const ReceivedReply reply = request(QStringLiteral("/api/image?frame_id=") + id);
        Served served;
        served.status = reply.status;
        served.imageId = QString::fromUtf8(reply.header("X-Image-ID"));
        const int number = reply.body.left(reply.body.indexOf(';')).toInt();
        if (reply.status == 200 && number >= 0 && number < static_cast<int>(jobs.size()))
            served.job = jobs[number];
        return served;
    }

    QTemporaryDir temp;
    ScopedMemoryPreferences prefs;
    FakeClock clock{QDateTime(QDate(2025, 1, 1), QTime(12, 0))};
    std::unique_ptr<ImageSourceManager> sources;
    std::shared_ptr<MultiFolderSource> folders;
    std::unique_ptr<FrameManager> frames;
    std::unique_ptr<ImageExclusionService> exclusions;
    std::unique_ptr<PhotoSettingsStores> photoSettings;
    std::unique_ptr<ServerTransferService> service;
    std::vector<PictureJob> jobs;
};

} // namespace tavelo
