/*
 * Decides whether something may go to a frame by asking the access point for "/transfer_info" and
 * weighing the answer against the frame's record. The questions about a frame run through askWho,
 * and a client is handed out only when frameActMayGo allows the act for the identity found.
 * provision takes such a pass, sets the clock, finds the key and sends both id and key. The
 * coroutines copy or share what they need from the gate before they wait, because it may be
 * destroyed while the frame answers; that is why the key maps sit behind shared pointers.
 */
#include "tavelo_desktop/services/frames_link/frame_gate.h"

#include "tavelo_desktop/logic/server_route_queries.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/frames_link/frame_ap_client.h"
#include "tavelo_desktop/services/frames_link/frame_provisioning_key.h"
#include "tavelo_desktop/utils/frame_address.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/secret_store.h"

namespace tavelo {
namespace {

void log(const QString& message) { logLine(QStringLiteral("FrameGate"), message); }

QString orNone(const std::optional<QString>& text)
{
    return text && !text->isEmpty() ? *text : QStringLiteral("unknown");
}

// What the frame's own access point goes by, as its record tells.
QString expectedName(const FrameConfig& frame)
{
    // A blank recorded name counts as none, and the name derived from the id is used, then a
    // placeholder. The result goes only into the log and plays no part in matching.
    if (frame.apSSID && !frame.apSSID->trimmed().isEmpty())
        return frame.apSSID->trimmed();
    return deriveApSsidFromFrameId(frame.id).value_or(QStringLiteral("(no apSSID on record)"));
}

} // namespace

FrameGate::FrameGate(FrameManager& frames, Reading reading, QUrl accessPoint)
    : _frames(frames), _reading(std::move(reading)),
      _accessPoint(accessPoint.isEmpty() ? frameAccessPointUrl() : std::move(accessPoint))
{
    // Lets linkNow call the reading without a check, since calling an empty std::function throws.
    if (!_reading)
        _reading = [] { return ConnectionContext{}; };
}

FrameGate::~FrameGate() = default;

std::shared_ptr<FrameApClient> FrameGate::_client(const std::optional<QUrl>& address) const
{
    return std::make_shared<FrameApClient>(FrameApClient::Key(), address.value_or(_accessPoint));
}

// Outside direct transfer the link keeps its defaults: unverifiable and not on an access point. In
// both cases answered stays false and status 0, because no request was made.
FrameLink FrameGate::judge(const FrameConfig& frame, const ConnectionContext& context)
{
    FrameLink link;
    if (context.mode != ConnectionMode::directTransfer)
        return link;
    link.onAccessPoint = true;
    link.facts = AccessPointFacts::of(context);
    link.identity = identifyAccessPoint(frame, link.facts);
    return link;
}

namespace {

// One question to whatever answers at `client`, weighed against `frame` among
// the `registered` frames; a missing answer leaves `fallback`. Touches no
// gate: a question may outlive it.
QCoro::Task<FrameLink> askWho(std::shared_ptr<FrameApClient> client, FrameConfig frame, int timeoutMs,
                              FrameLink fallback, QList<FrameConfig> registered)
{
    QCoro::Task<ApAnswer> asking = client->get(QStringLiteral("/transfer_info"), timeoutMs);
    const ApAnswer answer = co_await std::move(asking);
    // The body is parsed only for a successful answer, so JSON sent along with an error status is
    // not weighed as an identity.
    const std::optional<Json> json = answer.ok() ? parseJson(answer.body) : std::nullopt;
    if (!json || !json->is_object()) {
        // No word from the access point on who it is: the last detection stands.
        FrameLink link = std::move(fallback);
        // Identity and facts still come from the fallback; only the status and a successful body
        // are new. A 500 leaves answered false with status 500, while a 200 without a JSON object
        // sets answered and keeps the raw bytes.
        link.status = answer.status;
        if (answer.ok()) {
            link.answered = true;
            link.answer = answer.body;
        }
        co_return link;
    }
    // A readable answer replaces the fallback entirely, even where the last detection said
    // something else.
    FrameLink link;
    link.answered = true;
    link.status = answer.status;
    link.answer = answer.body;
    link.onAccessPoint = true;
    link.facts = AccessPointFacts::fromTransferInfo(*json);
    link.identity = identifyAccessPoint(frame, link.facts, registered);
    link.transferInfo = *json;
    co_return link;
}

// Why nothing goes to `frame` over this link, worded for the user.
QString refusalText(const QList<FrameConfig>& registered, const FrameConfig& frame, const FrameLink& link)
{
    // Only a mismatch can name the other frame; every other identity gets the unverified wording.
    // There is no text for an act that may go, so callers decide that first.
    if (link.identity == ApIdentity::mismatch)
        return otherFrameMessage(frameOnAccessPoint(registered, link.facts), frame.displayName());
    return unverifiedFrameMessage(frame.displayName());
}

FramePass refusedPass(const QList<FrameConfig>& registered, const FrameConfig& frame, FrameLink link,
                      const QString& what)
{
    FramePass pass;
    // The link is moved in first, so everything after reads pass.link and not the emptied
    // parameter. The client stays null, which is what makes mayGo() false.
    pass.link = std::move(link);
    pass.refusal = refusalText(registered, frame, pass.link);
    log(QStringLiteral("⛔ %1 not sent: connected AP is %2, this frame is %3")
            .arg(what, loggableText(orNone(pass.link.facts.ssid)), loggableText(expectedName(frame))));
    return pass;
}

} // namespace

QCoro::Task<FrameLink> FrameGate::confirm(FrameConfig frame, int timeoutMs, std::optional<QUrl> address)
{
    // The access point's own address counts as no address, so the last detection can still stand
    // in for a missing answer.
    if (address && *address == _accessPoint)
        address.reset();
    // Worked out before the frame is moved into askWho below. For another address it is a blank
    // link, because the detection says nothing about who answers there.
    const FrameLink fallback = address ? FrameLink{} : linkNow(frame);
    QCoro::Task<FrameLink> asking = askWho(_client(address), std::move(frame), timeoutMs, fallback, _frames.frames());
    co_return co_await std::move(asking);
}

QCoro::Task<FramePass> FrameGate::open(FrameConfig frame, FrameAct act, QString what, int timeoutMs,
                                       std::optional<QUrl> address)
{
    if (address && *address == _accessPoint)
        address.reset();
    // All the gate's part is taken now: the question may outlive the gate.
    const std::shared_ptr<FrameApClient> client = _client(address);
    // A copy, since the refusal after the wait needs the list again and must not reach back into
    // _frames.
    const QList<FrameConfig> registered = _frames.frames();
    const FrameLink fallback = address ? FrameLink{} : linkNow(frame);
    QCoro::Task<FrameLink> asking = askWho(client, frame, timeoutMs, fallback, registered);
    FramePass pass;
    pass.link = co_await std::move(asking);
    if (frameActMayGo(act, pass.link.identity)) {
        // The client that asked the question is the one handed out, so the act goes to the same
        // address that was just weighed.
        pass.client = client;
        co_return pass;
    }
    co_return refusedPass(registered, frame, std::move(pass.link), what);
}

// The act is not looked at: the link is refused whatever its identity, so the caller must already
// have decided.
FramePass FrameGate::refuse(const FrameConfig& frame, FrameLink link, FrameAct, const QString& what) const
{
    return refusedPass(_frames.frames(), frame, std::move(link), what);
}

QCoro::Task<FramePass> FrameGate::openFor(std::optional<FrameConfig> frame, FrameAct act, QString what, int timeoutMs)
{
    if (frame) {
        QCoro::Task<FramePass> opening = open(std::move(*frame), act, std::move(what), timeoutMs);
        co_return co_await std::move(opening);
    }
    // No frame meant: whoever answers is "a frame", never known to be a particular one.
    const std::shared_ptr<FrameApClient> client = _client();
    QCoro::Task<FrameLink> asking = askWho(client, FrameConfig(), timeoutMs, FrameLink{}, {});
    FramePass pass;
    pass.link = co_await std::move(asking);
    // Overwrites whatever askWho made of the blank FrameConfig, so that no act is allowed on the
    // strength of a chance match. The facts stay and name the access point in the log.
    pass.link.identity = ApIdentity::unverifiable;
    // Only the act is weighed here, not whether an answer came: a pass can carry a client while
    // link.answered is false.
    if (frameActMayGo(act, ApIdentity::unverifiable)) {
        pass.client = client;
        co_return pass;
    }
    pass.refusal = QStringLiteral("This computer is on a frame's Wi-Fi, but no frame here is meant for it.");
    log(QStringLiteral("⛔ %1 not sent: no frame is meant for the access point %2")
            .arg(what, loggableText(orNone(pass.link.facts.ssid))));
    co_return pass;
}

// Unlike confirm, this does not fall back on the last detection, so a result always rests on an
// answer from just now.
QCoro::Task<std::optional<AccessPointFacts>> FrameGate::whoIsThere(int timeoutMs)
{
    const std::shared_ptr<FrameApClient> client = _client();
    QCoro::Task<ApAnswer> asking = client->get(QStringLiteral("/transfer_info"), timeoutMs);
    const ApAnswer answer = co_await std::move(asking);
    if (!answer.ok())
        co_return std::nullopt;
    const std::optional<Json> json = parseJson(answer.body);
    // A frame that answers without a JSON object still answers: it names no one.
    co_return json ? AccessPointFacts::fromTransferInfo(*json) : AccessPointFacts::fromTransferInfo(Json());
}

QCoro::Task<ProvisionResult> FrameGate::provision(FramePass pass, FrameConfig frame, QDateTime now,
                                                  std::function<void()> askingKeyring)
{
    ProvisionResult result;
    result.answeredAs = pass.link.facts.ssid;
    // The identity is weighed again for provisioning because a pass opened for another act may
    // carry a client too. The untouched result already says refused.
    if (!pass.mayGo() || !frameActMayGo(FrameAct::provision, pass.link.identity))
        co_return result;
    const std::shared_ptr<FrameApClient> client = pass.client;
    // Taken before any wait: the gate may go while the frame answers.
    const std::shared_ptr<QHash<QString, KeptSecret>> keys = _keys;
    const std::shared_ptr<QHash<QString, QString>> unreadKeys = _unreadKeys;
    Json time = Json::object();
    time["timestamp"] = now.toSecsSinceEpoch();
    // Both values are in seconds: at UTC+2 the offset is 7200, while the timestamp does not depend
    // on the time zone.
    time["timezone_offset"] = now.offsetFromUtc();
    QCoro::Task<ApAnswer> setting = client->postJson(QStringLiteral("/set_time"), time, 5000);
    const ApAnswer timeAnswer = co_await std::move(setting);
    // Only a missing answer ends the run here; an error status still counts as an answer, and
    // provisioning goes on.
    if (timeAnswer.status == 0) {
        result.outcome = ProvisionResult::Outcome::noAnswer;
        result.error = timeAnswer.error;
        co_return result;
    }
    result.timeSet = true;
    // A key already held this run skips both the keyring and the second question to the access
    // point, as there was no long wait in between.
    if (!keys->value(frame.id).held()) {
        if (askingKeyring)
            askingKeyring();
        // The store of now, not of before the wait.
        QCoro::Task<FrameKeyRead> keying = frameProvisioningKey(SecretStore::instance(), frame.id);
        const FrameKeyRead read = co_await std::move(keying);
        // Another provisioning of this frame may have been quicker: one key a run.
        if (!keys->value(frame.id).held()) {
            // Reached only when no other provisioning stored a key during the wait; if one did,
            // that key is used and this read is dropped, even if it failed.
            if (!read.unreadable.isEmpty()) {
                // The frame may hold the stored key: it is given none rather than a new one.
                unreadKeys->insert(frame.id, read.unreadable);
                result.outcome = ProvisionResult::Outcome::keyUnreadable;
                result.keyUnreadable = read.unreadable;
                co_return result;
            }
            // Stored before the access point is asked again, so a refusal below still leaves the
            // key for the next attempt, which then need not ask the keyring.
            keys->insert(frame.id, read.key);
        }
        // Clears the reason left by an earlier failed read, so keyUnreadable() turns empty again.
        unreadKeys->remove(frame.id);
        // The keyring may have kept the user a while: the identity goes only to
        // the frame that still says it is this one (the other frames change no match).
        QCoro::Task<FrameLink> asking = askWho(client, frame, kConfirmTimeoutMs, FrameLink{}, {});
        // With a blank fallback, a missing answer cannot be covered by a detection from before the
        // keyring wait.
        const FrameLink again = co_await std::move(asking);
        if (!frameActMayGo(FrameAct::provision, again.identity)) {
            result.outcome = ProvisionResult::Outcome::refused;
            // Names the access point that answered last in place of the one from the pass, as the
            // two may differ by now.
            result.answeredAs = again.facts.ssid;
            result.keyNotKept = keys->value(frame.id).notKeptReason();
            co_return result;
        }
    }
    // A copy of the entry, which is there by now from an earlier provisioning or from the read
    // above. Changes to the shared map during the wait below do not touch it.
    const KeptSecret key = keys->value(frame.id);
    result.keyNotKept = key.notKeptReason();
    QCoro::Task<ApAnswer> provisioning = client->provision(frame.id, *key.held(), 5000);
    const ApAnswer answer = co_await std::move(provisioning);
    result.status = answer.status;
    result.error = answer.error;
    // Status 0 means that nothing came back; any other unsuccessful status, such as 403, is the
    // frame's own refusal and is kept in result.status.
    result.outcome = answer.ok()          ? ProvisionResult::Outcome::provisioned
                     : answer.status == 0 ? ProvisionResult::Outcome::noAnswer
                                          : ProvisionResult::Outcome::rejected;
    co_return result;
}

// value() adds nothing to the map for an unknown id and answers from a default entry.
QString FrameGate::keyNotKept(const QString& frameId) const { return _keys->value(frameId).notKeptReason(); }

QString FrameGate::keyUnreadable(const QString& frameId) const { return _unreadKeys->value(frameId); }

QCoro::Task<SecretWriteResult> FrameGate::keepKeyAgain(QString frameId)
{
    const std::shared_ptr<QHash<QString, KeptSecret>> keys = _keys;
    const KeptSecret key = keys->value(frameId);
    // A key already kept is reported as stored without another write to the keyring.
    if (key.isKept())
        co_return SecretWriteResult::stored();
    const QString value = *key.held();
    QCoro::Task<SecretWriteResult> keeping =
        keepSecret(SecretStore::instance(), frameProvisioningSecretKey(frameId), value,
                   QStringLiteral("the provisioning key of frame ") + frameId);
    const SecretWriteResult written = co_await std::move(keeping);
    // Looked up afresh because the map is shared and may have changed during the write, which
    // would invalidate an earlier iterator. The entry is told the result whether the write
    // succeeded or not.
    const auto held = keys->find(frameId);
    if (held != keys->end())
        held->written(value, written);
    co_return written;
}

std::optional<QString> FrameGate::frameOn(const FrameLink& link) const
{
    return frameOnAccessPoint(_frames.frames(), link.facts);
}

// Uses the same rule as open(), so a page that shows this text agrees with the gate for the same
// link.
QString FrameGate::refusal(const FrameConfig& frame, const FrameLink& link, FrameAct act) const
{
    if (frameActMayGo(act, link.identity))
        return {};
    return refusalText(_frames.frames(), frame, link);
}

} // namespace tavelo
