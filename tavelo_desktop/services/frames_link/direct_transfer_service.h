#pragma once
// Talks to one frame over the frame's own access point, through FrameGate:
// checks that it answers, sets the clock and provisions the frame once when it
// is the frame meant, then uploads panel images, each after the gate has asked
// again which frame is there. The static half hands home Wi-Fi credentials to
// a frame over a client the gate gave. Create one per bench and keep it while
// frames are visited.

#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_shared/util/clock.h"

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace tavelo {

class FrameApClient;
class FrameGate;

class DirectTransferService : public QObject
{
    Q_OBJECT
public:
    // Waits of the configuration run; tests shorten them.
    struct Timings {
        int pollEvery = 2000;
        int pollCount = 12;
    };
    static Timings& timings();

    // The frame this service is for, asked at each visit; none: whichever
    // frame's access point this is (then it gets pictures, never an identity).
    using TargetFrame = std::function<std::optional<FrameConfig>()>;

    DirectTransferService(FrameGate& gate, TargetFrame target, const Clock& clock = Clock::system(),
                          QObject* parent = nullptr);
    ~DirectTransferService() override;

    bool isConnected() const { return _isConnected; }
    qint64 binarySize() const { return _binarySize; }
    bool isProvisioned() const { return _provisioned.contains(_frameKey); }
    // Why the last check or upload was not let through to the frame; empty when it was.
    QString refusal() const { return _refusal; }
    // What the bench says of the frame's key not kept, as the frame's page
    // does; empty otherwise.
    QString keyNotice() const;
    // Why the frame's key could not be read from the keyring (so the frame was
    // not given it); empty once it was read. The next checkConnection asks again.
    QString keyUnreadable() const;

    // Called when provisioning the frame has to ask the keyring for its key
    // first (its prompt may be waiting for the user): the bench says so.
    void setKeyringWait(std::function<void()> notice) { _keyringWait = std::move(notice); }

    QCoro::Task<bool> checkConnection();
    QCoro::Task<bool> transferRawBinary(QByteArray bytes, QString imageId, QString orientation);

    static QString sanitizeImageId(const QString& text);

    // Progress texts go to onStatus; the frame's home-network address, or none.
    static QCoro::Task<std::optional<QString>> configureAndConfirmViaAP(std::shared_ptr<FrameApClient> frame,
                                                                        std::function<void(QString)> onStatus,
                                                                        QString ssid, QString password,
                                                                        QString serverUrl);
    static QCoro::Task<bool> configureFrameViaAP(std::shared_ptr<FrameApClient> frame, QString ssid, QString password,
                                                 QString serverUrl);
    static QCoro::Task<std::map<QString, QString>> pollConfigureStatus(std::shared_ptr<FrameApClient> frame);
    static QCoro::Task<bool> confirmFrameConfiguration(std::shared_ptr<FrameApClient> frame);

private:
    QCoro::Task<bool> _uploadBinary(std::shared_ptr<FrameApClient> client, QByteArray bytes, QString imageId,
                                    QString orientation);
    void _parseDisplayInfo(const QByteArray& body);

    FrameGate& _gate;
    TargetFrame _target;
    const Clock& _clock;
    bool _isConnected = false;
    qint64 _binarySize = 960000;
    std::function<void()> _keyringWait;
    QString _frameKey; // the frame provisioned, by id
    QSet<QString> _provisioned;
    QString _refusal;
};

} // namespace tavelo
