#pragma once
// A running photo server on a free loopback port, fed by a scripted image
// source, a frame registry on a fake clock and a fake panel processor, and
// a small blocking HTTP client for the tests.

#include "tavelo_desktop/server/server_transfer_service.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/preferences.h"
#include "tests/support/photo_source.h"
#include "tests/support/run_task.h"

#include <QCoro/QCoroTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTimer>

#include <gtest/gtest.h>

#include <deque>
#include <memory>

namespace tavelo {

struct ReceivedReply {
    int status = 0;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QList<QNetworkReply::RawHeaderPair> headers;
    QByteArray header(const QByteArray& name) const
    {
        for (const auto& [key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        }
        return {};
    }
    Json json() const { return parseJson(body).value_or(Json()); }
};

// A wait of `ms` inside a coroutine (a fake processor or source taking its
// time), the event loop running meanwhile.
inline QCoro::Task<> pauseFor(int ms)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    QCoro::Task<> waiting = qCoro(timer).waitForTimeout();
    co_await std::move(waiting);
}

// One request to a server on this machine's loopback, waited for up to 30 s.
inline ReceivedReply requestLoopback(quint16 port, const QString& pathAndQuery, const QByteArray& method = "GET",
                                     const QByteArray& body = {})
{
    QNetworkAccessManager network;
    QNetworkRequest req(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(pathAndQuery)));
    if (!body.isNull())
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = network.sendCustomRequest(req, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    ReceivedReply answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    answer.error = reply->error();
    answer.headers = reply->rawHeaderPairs();
    reply->deleteLater();
    return answer;
}

// A free loopback port below the range the system gives outgoing connections
// their own ports from: a test that listens on it again later (a restart)
// finds it free, whatever connections ran meanwhile, and test programs run
// side by side rarely pick the same one.
inline quint16 freeLoopbackPort()
{
    int firstEphemeral = 32768;
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const int first = QString::fromLatin1(range.readAll()).simplified().section(QLatin1Char(' '), 0, 0).toInt(&ok);
        if (ok && first > 12000)
            firstEphemeral = first;
    }
    for (int attempt = 0; attempt < 500; ++attempt) {
        const auto port = static_cast<quint16>(10000 + QRandomGenerator::global()->bounded(firstEphemeral - 10000));
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, port))
            return port;
    }
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A source registry that keeps the sources' order, so a test knows which
// photo sits where.
inline std::unique_ptr<ImageSourceManager> sourcesInOrder(Clock& clock)
{
    ImageSourceManager::Options options;
    options.clock = &clock;
    options.shuffle = [](QList<TaveloImageInfo>&) {};
    return std::make_unique<ImageSourceManager>(options);
}

// Server options on a free loopback port over these sources; the test sets
// its own random source and panel processor.
inline ServerTransferService::Options loopbackServerOptions(Clock& clock, ImageSourceManager* sources,
                                                            ImageExclusionService* exclusions)
{
    ServerTransferService::Options o;
    o.port = freeLoopbackPort();
    o.address = QHostAddress(QHostAddress::LocalHost);
    o.clock = &clock;
    o.sources = sources;
    o.exclusions = exclusions;
    return o;
}

class PhotoServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sources = sourcesInOrder(clock);
        photos = std::make_shared<PhotoSource>();
        sources->addSource(photos);
        frames = std::make_unique<FrameManager>(clock);
    }

    void TearDown() override
    {
        if (service)
            runTask(service->stop());
        service.reset();
    }

    ServerTransferService::Options options()
    {
        ServerTransferService::Options o = loopbackServerOptions(clock, sources.get(), exclusions);
        // Tests use many made-up ids from one address; the limit's own tests shorten it.
        o.newFrameIds.perWindow = 1000;
        o.random = [this](int bound) {
            bounds.push_back(bound);
            int value = 0;
            if (!randoms.empty()) {
                value = randoms.front();
                randoms.pop_front();
            }
            return value % bound;
        };
        o.processor = [this](QByteArray encoded, PictureJob job) -> QCoro::Task<QByteArray> {
            ++processed;
            jobs.push_back(job);
            if (encoded == failOn)
                throw std::runtime_error("cannot decode");
            QByteArray panel(960000, char(0x11));
            panel.replace(0, encoded.size(), encoded);
            co_return panel;
        };
        return o;
    }

    // Lists the photos and starts the server.
    void startServer()
    {
        runTask(sources->refreshAllSources());
        service = std::make_unique<ServerTransferService>(options());
        service->frameManager = frames.get();
        logHeard = service->logged.subscribe([this](const QString& line) { statusLines.append(line); });
        runTask(service->start());
    }

    void addFrame(const QString& id, FrameMode mode = FrameMode::home,
                  const std::function<void(FrameConfig&)>& edit = {})
    {
        FrameConfig frame;
        frame.id = id;
        frame.name = QStringLiteral("Frame ") + id.right(4);
        frame.mode = mode;
        if (edit)
            edit(frame);
        runTask(frames->addFrame(frame));
    }

    ReceivedReply request(const QString& pathAndQuery, const QByteArray& method = "GET", const QByteArray& body = {})
    {
        return requestLoopback(service->port(), pathAndQuery, method, body);
    }

    bool logHas(const QString& text) const
    {
        for (const auto& line : service->logHistory()) {
            if (line.contains(text))
                return true;
        }
        return false;
    }

    ScopedMemoryPreferences prefs;
    FakeClock clock{QDateTime(QDate(2025, 1, 1), QTime(12, 0))};
    std::unique_ptr<ImageSourceManager> sources;
    std::shared_ptr<PhotoSource> photos;
    std::unique_ptr<FrameManager> frames;
    std::unique_ptr<ServerTransferService> service;
    ImageExclusionService* exclusions = nullptr; // the application's own when null
    std::deque<int> randoms;
    std::vector<int> bounds;
    std::vector<PictureJob> jobs;
    QByteArray failOn;
    int processed = 0;
    QStringList statusLines;
    Subscription logHeard;
};

} // namespace tavelo
