#pragma once
// The one way to a frame's access point. Every frame's access point answers on
// the same address, so "a frame answered" never means "this frame answered".
// The gate weighs what the access point says of itself against the frame
// meant, asks again right before anything goes out, hands out a client only
// for what may go, and says which facts read there may be stored. Screens,
// benches and services get their frame client here and nowhere else; only the
// connection detector, which asks any access point who it is, makes its own.

#include "tavelo_desktop/logic/frame_rules.h"
#include "tavelo_desktop/models/connection_context.h"
#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_shared/util/json_fwd.h"
#include "tavelo_shared/util/kept_secret.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace tavelo {

class FrameApClient;
class FrameManager;

// What the gate knows of the access point for one frame.
struct FrameLink {
    ApIdentity identity = ApIdentity::unverifiable;
    AccessPointFacts facts;
    bool onAccessPoint = false; // some frame's access point answers (or did at the last detection)
    bool answered = false;      // it answered just now (with 200)
    int status = 0;             // the HTTP status of that answer; 0: none came
    OptionalJson transferInfo;  // its "/transfer_info" object when it answered just now
    QByteArray answer;          // that answer as it came, JSON or not
};

// The gate's answer to one act: the client when it may go, else why not.
struct FramePass {
    FrameLink link;
    std::shared_ptr<FrameApClient> client; // only when the act may go
    QString refusal;                       // what to tell the user when it may not

    bool mayGo() const { return client != nullptr; }
    bool mayStore() const { return mayStoreAccessPointFacts(link.identity); }
};

// How giving a frame its clock and offline identity went.
struct ProvisionResult {
    // keyUnreadable: the keyring did not open, so the frame was given no key.
    enum class Outcome { refused, noAnswer, provisioned, rejected, keyUnreadable };
    Outcome outcome = Outcome::refused;
    bool timeSet = false;              // the frame answered the clock
    int status = 0;                    // the frame's answer to the provisioning
    QString error;                     // no answer: why
    QString keyNotKept;                // the frame's key is held for this run only: why, in the keyring's words
    QString keyUnreadable;             // the frame's key could not be read: why, in the keyring's words
    std::optional<QString> answeredAs; // refused: the access point that answered last, when it said
};

class FrameGate
{
public:
    // The connection detector's last reading.
    using Reading = std::function<ConnectionContext()>;

    static constexpr int kConfirmTimeoutMs = 3000;

    // accessPoint empty: the frameAccessPointUrl() setting.
    FrameGate(FrameManager& frames, Reading reading, QUrl accessPoint = {});
    ~FrameGate();
    FrameGate(const FrameGate&) = delete;
    FrameGate& operator=(const FrameGate&) = delete;

    QUrl accessPoint() const { return _accessPoint; }

    // From a connection reading alone, no request: what a page shows and offers.
    static FrameLink judge(const FrameConfig& frame, const ConnectionContext& context);
    FrameLink linkNow(const FrameConfig& frame) const { return judge(frame, _reading()); }
    bool mayNow(const FrameConfig& frame, FrameAct act) const { return frameActMayGo(act, linkNow(frame).identity); }

    // Asks the access point now which frame it is; when it gives no answer the
    // last detection stands in. `address`: a frame's own address on the home
    // network instead (then nothing stands in for a missing answer).
    QCoro::Task<FrameLink> confirm(FrameConfig frame, int timeoutMs = kConfirmTimeoutMs,
                                   std::optional<QUrl> address = std::nullopt);
    // Confirms, then hands out the client when `act` may go to this frame; a
    // refusal is logged with `what` (the thing not sent) and worded for the user.
    QCoro::Task<FramePass> open(FrameConfig frame, FrameAct act, QString what, int timeoutMs = kConfirmTimeoutMs,
                                std::optional<QUrl> address = std::nullopt);
    // The same for a page that means a frame when it has one (the benches'
    // bench frame) and otherwise whichever frame's access point this is: then
    // only what may go to an unknown frame goes.
    QCoro::Task<FramePass> openFor(std::optional<FrameConfig> frame, FrameAct act, QString what,
                                   int timeoutMs = kConfirmTimeoutMs);
    // What the access point says of itself, no frame weighed; none when nothing
    // answers with 200 (the connect guide's and the wizard's reachability checks).
    QCoro::Task<std::optional<AccessPointFacts>> whoIsThere(int timeoutMs);

    // Sets the frame's clock and provisions it for offline use with its own id
    // and its stored key, over a pass the gate gave for FrameAct::provision:
    // a frame gets no identity but its own. The first time a run provisions a
    // frame its key comes from the SecretStore, whose keyring may ask the user
    // first: `askingKeyring` is called then (a page says what it waits for),
    // and the access point is asked again afterwards, since the computer may
    // have moved to another frame's meanwhile. A keyring that could not be
    // read gives the frame no key (keyUnreadable), and the next provisioning
    // asks it again.
    QCoro::Task<ProvisionResult> provision(FramePass pass, FrameConfig frame, QDateTime now,
                                           std::function<void()> askingKeyring = {});
    // Why the frame's key is held for this run only; empty when it is kept
    // or the run has not needed it yet.
    QString keyNotKept(const QString& frameId) const;
    // Why the frame's key could not be read at its last provisioning; empty
    // once it was read, or before it was asked for.
    QString keyUnreadable(const QString& frameId) const;
    // Writes the frame's key as held again (a page's "Save again").
    QCoro::Task<SecretWriteResult> keepKeyAgain(QString frameId);

    // A refusal of `act` over a link the caller judged itself (a page's reading), logged as open() logs one.
    FramePass refuse(const FrameConfig& frame, FrameLink link, FrameAct act, const QString& what) const;

    // The registered frame (else the Wi-Fi name) on the access point, for telling the user.
    std::optional<QString> frameOn(const FrameLink& link) const;
    // Why `act` may not go to `frame` over this link ("This computer is connected
    // to a different frame (Kitchen). Connect to Office and try again."); empty when it may.
    QString refusal(const FrameConfig& frame, const FrameLink& link, FrameAct act) const;

private:
    std::shared_ptr<FrameApClient> _client(const std::optional<QUrl>& address = std::nullopt) const;

    FrameManager& _frames;
    Reading _reading;
    QUrl _accessPoint;
    // Provisioning keys held this run, kept or not, by frame id; never logged.
    std::shared_ptr<QHash<QString, KeptSecret>> _keys = std::make_shared<QHash<QString, KeptSecret>>();
    // Why a frame's key could not be read, by frame id, until it is read.
    std::shared_ptr<QHash<QString, QString>> _unreadKeys = std::make_shared<QHash<QString, QString>>();
};

} // namespace tavelo
