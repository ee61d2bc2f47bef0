#pragma once
// A frame's Wi-Fi access point on loopback, for tests and for manual and
// screenshot runs of the application ("--frame-address http://127.0.0.1:<port>").
// Answers every route of the access-point API from its fixtures (a folder of
// JSON files, the built-in ones by default), keeps what it is sent (pictures,
// thumbnails, schedule, configuration) and records each request.

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

class QTcpSocket;

#include <functional>
#include <optional>
#include <utility>

namespace tavelo {

struct FakeFrameRequest {
    QByteArray method; // "GET", "POST"
    QString path;      // "/transfer_info"
    QUrlQuery query;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray& name) const; // case-insensitive, empty when absent
};

struct FakeFrameAnswer {
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
};

class FakeFrame : public QAbstractHttpServer
{
    Q_OBJECT
public:
    // fixtureFolder empty: the built-in fixtures. A file missing from the
    // folder falls back to the built-in one.
    explicit FakeFrame(const QString& fixtureFolder = {}, QObject* parent = nullptr);
    ~FakeFrame() override;

    // Listens on 127.0.0.1 (port 0: any free one); false when that fails.
    bool start(quint16 port = 0);
    quint16 port() const { return _port; }
    QUrl url() const; // "http://127.0.0.1:<port>"

    // The frame's side of one exchange; also what the server answers.
    FakeFrameAnswer answer(const FakeFrameRequest& request);

    // Whether the computer can reach the frame now (on its network); unset:
    // always. An unreachable frame sees nothing: the connection is dropped.
    std::function<bool()> reachable;

    // The firmware version it says it runs; unset: its fixtures' ("3.2.0").
    // A test sets it for the restart after an update.
    std::optional<QString> firmwareVersion;

    // While held, the frame takes requests (and logs them) but answers none
    // until releaseAnswers(), which sends every answer held in arrival order:
    // an access point that is slow to answer, for as long as a test needs.
    void holdAnswers() { _holding = true; }
    void releaseAnswers();

    // "GET /transfer_info", in arrival order.
    const QStringList& requestLog() const { return _log; }
    QStringList pictureIds() const { return _pictures; }
    QString currentPictureId() const { return _current; }
    // The key the last provisioning gave it ("umk"); empty when none came.
    QString provisionedKey() const { return _provisionedKey; }
    // The last firmware image it took whole (size and checksum as announced); empty when none.
    QByteArray firmwareImage() const { return _firmware; }

signals:
    void requestReceived(const QString& methodAndPath);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    QJsonObject fixture(const QString& name) const;
    FakeFrameAnswer upload(const FakeFrameRequest& request);
    FakeFrameAnswer uploadFirmware(const FakeFrameRequest& request);
    FakeFrameAnswer transferInfo() const;
    FakeFrameAnswer setSchedule(const QByteArray& body);
    void addPicture(const QString& id, const QByteArray& thumbnail);

    QString _fixtureFolder;
    quint16 _port = 0;
    QStringList _log;
    QStringList _pictures;                  // oldest first
    QHash<QString, QByteArray> _thumbnails; // JPEG bytes by picture id
    QString _current;
    QString _provisionedKey;
    QJsonObject _schedule;
    QByteArray _firmware;
    bool _configured = false;
    bool _holding = false;
    QList<std::pair<QPointer<QTcpSocket>, FakeFrameAnswer>> _held;
};

} // namespace tavelo
