// After provisioning the wizard follows the new frame until it really works:
// a standalone frame's own network is joined, the frame polled until it
// answers and sent its first schedule; a home-mode frame is watched until it
// checks in with the photo server.

#include "tavelo_desktop/logic/frame_rules.h"
#include "tavelo_desktop/screens/onboarding/onboarding_wizard_screen.h"
#include "tavelo_desktop/services/ble/ble_presence_service.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/frames_link/frame_ap_client.h"
#include "tavelo_desktop/services/frames_link/frame_gate.h"
#include "tavelo_desktop/services/server_access/server_handle.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"

#include <QCoroTimer>
#include <QLineEdit>
#include <QTimer>

#include <chrono>

namespace tavelo {

namespace {

void log(const QString& message) { logLine(QStringLiteral("Onboarding"), message); }

// Counted from the end of the initial delay, and compared only after a join attempt returns, so an
// attempt already under way is finished rather than cut off.
constexpr qint64 kJoinDeadlineMs = 90 * 1000;
// Passing this mark only changes what is shown; the check-in watch itself keeps running.
constexpr qint64 kCheckinSlowMs = 120 * 1000;

// The wake hours are fixed here and only the interval varies, so the first post and the 15-minute
// retry differ in that one value.
Json scheduleBody(int intervalMinutes)
{
    Json body = Json::object();
    body["wake_hour_start"] = 7;
    body["wake_hour_end"] = 23;
    body["update_interval_minutes"] = intervalMinutes;
    return body;
}

// The new frame answered as itself: its first contact, kept on its record
// whether or not the wizard is still open.
QCoro::Task<> recordFirstContact(FrameManager& frames, QString id, QDateTime now, std::shared_ptr<void> keepAlive)
{
    // The caller starts this coroutine without awaiting it, so a failed update has to be caught
    // and logged here. keepAlive is a by-value parameter and therefore stays held across the
    // await.
    try {
        QCoro::Task<std::optional<FrameConfig>> updating = frames.update(id, [now](FrameConfig& frame) {
            frame.lastSeen = now;
            frame.isOnline = true;
        });
        co_await std::move(updating);
    } catch (const std::exception& e) {
        log(QStringLiteral("First contact not stored: ") + QString::fromUtf8(e.what()));
    }
    (void)keepAlive;
}

} // namespace

const Clock& OnboardingWizardScreen::clock() const { return _services.clock ? *_services.clock : Clock::system(); }

QString OnboardingWizardScreen::frameNetworkName() const
{
    // With no device picked the name is what the user typed. It may be empty, which makes runJoin
    // return before it changes anything.
    if (!_selectedDevice)
        return _manualSsidField->text().trimmed();
    return frameWifiName();
}

void OnboardingWizardScreen::connectToFrameWifi(int initialDelayMs) { runJoin(initialDelayMs); }

// Two activities work side by side: this loop keeps asking the system to join the network, while
// the polling it starts asks the frame itself. The loop never declares success.
// checkFrameConnection sets _frameConnected, and the loop leaves when it next sees that flag.
QCoro::Task<> OnboardingWizardScreen::runJoin(int initialDelayMs)
{
    // A second call during a join, or after the frame has answered, does nothing, so two loops
    // never compete for the network.
    if (_isConnectingToFrame || _frameConnected)
        co_return;
    const QString name = frameNetworkName();
    if (name.isEmpty() || _closed)
        co_return;
    // Copied like the name, so every attempt in this run uses the same pair even if the fields are
    // edited meanwhile.
    const QString password = _apPassword;
    _isConnectingToFrame = true;
    _frameConnected = false;
    _connectionStatus = QStringLiteral("Connecting to ") + name + QStringLiteral("...");
    _connectionFailed = false;
    redraw();

    // What the loop uses lives outside the wizard, which may close while it waits.
    QPointer<OnboardingWizardScreen> self(this);
    BlePresenceService& presence = _services.presence;
    const std::shared_ptr<void> keep = _services.keepAlive;
    const auto join = _seams.joinWifi;
    // Has to be the first test after each co_await: self is checked before _closed, because the
    // wizard's members may no longer exist by then. For the same reason gone() stands on the left
    // of || _frameConnected.
    const Timings timings = _seams.timings;
    // A closed wizard no longer holds the scanning off.
    const auto gone = [&] {
        if (self && !_closed)
            return false;
        presence.startScanning();
        return true;
    };

    // From here on each way out must be matched by startScanning: gone() does it for a closed
    // wizard, endJoin for a failure, and checkFrameConnection when the frame answers.
    presence.stopScanning();
    // Polling starts before the delay and before the first join, so a frame that can already be
    // reached is found without waiting for either.
    startConnectionPolling();
    std::optional<QString> failure;
    try {
        if (initialDelayMs > 0) {
            _connectionStatus = QStringLiteral("Waiting for the frame's network to start...");
            redraw();
            co_await QCoro::sleepFor(std::chrono::milliseconds(initialDelayMs));
            if (gone() || _frameConnected)
                co_return;
        }
        // Set after the initial delay so that waiting does not use up joining time: with a 2000 ms
        // delay the loop gives up 92 s after the start at the earliest.
        const QDateTime deadline = clock().now().addMSecs(kJoinDeadlineMs);
        while (!gone() && !_frameConnected) {
            QCoro::Task<WifiConnectResult> joining = join(name, password);
            const WifiConnectResult result = co_await std::move(joining);
            if (gone() || _frameConnected)
                co_return;
            // A wrong password ends the join at once, since repeating the same one cannot help.
            // The case is recognised by the message text, and the match is case-sensitive, so
            // rewording those messages changes which branch runs.
            if (result.message.contains(QStringLiteral("password"))
                || result.message.contains(QStringLiteral("Incorrect"))) {
                endJoin();
                _connectionStatus = result.message;
                _connectionFailed = true;
                redraw();
                co_return;
            }
            // The deadline also applies to successful joins. Success only means the computer is on
            // the network; if the frame still has not answered, the user gets a different hint
            // than when the network was never joined.
            if (clock().now() > deadline) {
                endJoin();
                _connectionFailed = true;
                _connectionStatus =
                    result.success
                        ? QStringLiteral("Joined \"") + name
                              + QStringLiteral("\" but the frame isn't answering. Press the button on the back of "
                                               "the frame, then try again.")
                        : result.message
                              + QStringLiteral("\nPress the button on the back of the frame to wake its network, "
                                               "then try again.");
                redraw();
                co_return;
            }
            // Even a successful join is repeated after its pause, because only an answer from the
            // frame ends the loop well.
            co_await QCoro::sleepFor(std::chrono::milliseconds(result.success ? timings.joinPauseAfterSuccessMs
                                                                              : timings.joinPauseAfterFailureMs));
        }
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!failure)
        co_return;
    // An exception can arrive after the wizard has closed, so this check comes before any member
    // is written.
    if (gone())
        co_return;
    endJoin();
    _connectionStatus = QStringLiteral("Connection failed: ") + *failure;
    _connectionFailed = true;
    redraw();
}

// The shared clean-up of the failure exits. Clearing _isConnectingToFrame lets the user start a
// new join and keeps late checks from overwriting the failure text set right after this call.
void OnboardingWizardScreen::endJoin()
{
    _connectionPollTimer.stop();
    _services.presence.startScanning();
    _isConnectingToFrame = false;
}

void OnboardingWizardScreen::startConnectionPolling()
{
    _connectionPollCount = 0;
    _connectionPollTimer.stop();
    _connectionPollTimer.start(_seams.timings.connectionPollMs);
    // Checks once immediately instead of waiting a full period for the first tick.
    checkFrameConnection();
}

// Checks are not serialised: a new one starts on every tick even while an
// earlier one waits for its time-out. Only the first answer acts.
QCoro::Task<> OnboardingWizardScreen::checkFrameConnection()
{
    ++_connectionPollCount;
    QPointer<OnboardingWizardScreen> self(this);
    // Remembered before the await, so an answer that belongs to an earlier setup can be told apart
    // and dropped.
    const int round = _setupRound;
    // The new frame's own access point, as the gate tells it from another's.
    FrameConfig expected = _createdFrame.value_or(FrameConfig());
    // Before a frame record exists, the network name is the only thing the answer can be compared
    // with.
    if (!_createdFrame)
        expected.apSSID = frameNetworkName();
    FrameGate& gate = _services.gate;
    QCoro::Task<FrameLink> asking = gate.confirm(expected, 5000);
    const FrameLink link = co_await std::move(asking);
    // Closed, or started over for another frame meanwhile: this answer is about no frame shown now.
    if (!self || _closed || round != _setupRound)
        co_return;
    // Only a definite mismatch is turned away. Any other identity counts as connected below, but
    // must pass a stricter test before anything is stored.
    if (link.answered && link.identity == ApIdentity::mismatch) {
        // Another frame answers: nothing is sent to it and the join goes on.
        if (_isConnectingToFrame && !_frameConnected) {
            _connectionStatus = QStringLiteral("Reached %1, another frame — still connecting to %2…")
                                    .arg(gate.frameOn(link).value_or(QStringLiteral("another frame")),
                                         expected.apSSID.value_or(expected.displayName()));
            redraw();
        }
        co_return;
    }
    if (link.answered) {
        // Overlapping checks can both succeed; the later one leaves here, so the schedule push and
        // the move to the frame are started once.
        if (_frameConnected)
            co_return;
        // Stops the timer and resumes scanning as endJoin does, then sets _frameConnected, which
        // makes the waiting runJoin loop return.
        _connectionPollTimer.stop();
        _services.presence.startScanning();
        _isConnectingToFrame = false;
        _frameConnected = true;
        _connectionFailed = false;
        _connectionStatus = QStringLiteral("Connected — taking you to your frame…");
        redraw();
        // Only an answer that says it is the new frame makes it seen.
        if (_createdFrame && mayStoreAccessPointFacts(link.identity))
            recordFirstContact(_services.frames, _createdFrame->id, clock().now(), _services.keepAlive);
        // Not awaited, so a slow or failing push does not hold up the move to the frame. Home-mode
        // frames get no schedule here.
        if (_mode == FrameMode::standalone && _createdFrame)
            pushStandaloneSchedule(_services.gate, _services.frames, *_createdFrame, _intervalMinutes,
                                   _services.keepAlive);
        // With this as context object the timer is dropped if the wizard is destroyed, and the
        // round test stops it from leaving the page when setup was started over during the delay.
        QTimer::singleShot(_seams.timings.finishDelayMs, this, [this, round] {
            if (round == _setupRound)
                goToFrame();
        });
        co_return;
    }
    // A check still out when the join ended must not hide why it ended.
    if (_isConnectingToFrame) {
        // The seconds are counted, not measured: two for each check started, so after the third
        // check the text ends in "6s".
        _connectionStatus =
            QStringLiteral("Connecting to frame... ") + QString::number(2 * _connectionPollCount) + QStringLiteral("s");
        redraw();
    }
}

// Posts the schedule, reads it back and stores the interval the frame reports. It uses no wizard
// members and takes the frame and interval by value, so it can carry on after the wizard has
// closed.
QCoro::Task<> OnboardingWizardScreen::pushStandaloneSchedule(FrameGate& gate, FrameManager& frames, FrameConfig created,
                                                             int intervalMinutes, std::shared_ptr<void> keepAlive)
{
    // Another frame would take the new frame's schedule as its own.
    QCoro::Task<FramePass> opening = gate.open(created, FrameAct::send, QStringLiteral("First schedule"));
    const FramePass pass = co_await std::move(opening);
    if (!pass.mayGo()) {
        log(QStringLiteral("Schedule push failed: ") + pass.refusal);
        co_return;
    }
    const std::shared_ptr<FrameApClient> client = pass.client;
    QCoro::Task<ApAnswer> posting = client->postJson(QStringLiteral("/schedule"), scheduleBody(intervalMinutes), 8000);
    ApAnswer answer = co_await std::move(posting);
    // A refused short interval is tried once more at 15: a 5 answered with 400 is followed by 15,
    // while a 30 answered with 400 is only logged as a failure.
    if (answer.status == 400 && intervalMinutes < 15) {
        log(QStringLiteral("Frame rejected %1m (old firmware floor) — retrying at 15m").arg(intervalMinutes));
        QCoro::Task<ApAnswer> again = client->postJson(QStringLiteral("/schedule"), scheduleBody(15), 8000);
        answer = co_await std::move(again);
    }
    // Status 0 means there was no HTTP answer, so the error text is logged instead. A failed post
    // does not end the work: the read-back still shows which schedule the frame has.
    if (answer.status == 0)
        log(QStringLiteral("Schedule push failed: ") + answer.error);
    else if (answer.status != 200)
        log(QStringLiteral("Schedule push failed: HTTP %1 %2").arg(answer.status).arg(QString::fromUtf8(answer.body)));

    QCoro::Task<ApAnswer> reading = client->get(QStringLiteral("/schedule"), 5000);
    const ApAnswer readBack = co_await std::move(reading);
    if (readBack.status != 200) {
        log(QStringLiteral("Schedule read-back failed: ")
            + (readBack.status == 0 ? readBack.error : QStringLiteral("HTTP %1").arg(readBack.status)));
        co_return;
    }
    // Exceptions are switched off for this parse, so malformed text gives a discarded value,
    // tested next, instead of throwing.
    const Json object =
        Json::parse(readBack.body.constData(), readBack.body.constData() + readBack.body.size(), nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
        log(QStringLiteral("Schedule read-back failed: the answer is not a JSON object"));
        co_return;
    }
    std::optional<int> minutes;
    // A missing or null interval leaves minutes empty and is still logged below; a value that is
    // present but not an integer ends the read-back.
    if (const auto found = object.find("update_interval_minutes"); found != object.end() && !found->is_null()) {
        minutes = jsonIntegerAsInt(*found);
        if (!minutes) {
            log(QStringLiteral("Schedule read-back failed: the interval is not an integer"));
            co_return;
        }
    }
    const auto text = [&](const char* key) {
        const auto found = object.find(key);
        return found == object.end() ? QStringLiteral("null") : QString::fromStdString(found->dump());
    };
    log(QStringLiteral("Frame reports schedule: %1 min, wake %2-%3")
            .arg(minutes ? QString::number(*minutes) : QStringLiteral("null"), text("wake_hour_start"),
                 text("wake_hour_end")));
    // Writes only a real difference. If the record says 5 and the frame took 15 on the retry, 15
    // is stored; if both say 30, nothing is written.
    if (!minutes || created.updateIntervalMinutes == minutes)
        co_return;
    // What the access point reports is the new frame's only when it says so.
    if (!pass.mayStore()) {
        log(QStringLiteral("Schedule read-back not stored: the access point is not known to be %1's")
                .arg(created.displayName()));
        co_return;
    }
    // The registry then holds the interval the frame really uses.
    const int used = *minutes;
    try {
        QCoro::Task<std::optional<FrameConfig>> updating = frames.update(created.id, [used](FrameConfig& frame) {
            // Both interval fields are set in the same update so they cannot disagree.
            frame.refreshIntervalMinutes = used;
            frame.updateIntervalMinutes = used;
        });
        co_await std::move(updating);
    } catch (const std::exception& e) {
        log(QStringLiteral("Schedule read-back failed: ") + QString::fromUtf8(e.what()));
    }
    (void)keepAlive;
}

void OnboardingWizardScreen::startCheckinWatch()
{
    // The baseline for pollCheckin: a lastSeen from before this moment does not count as the new
    // check-in.
    _checkinWatchStart = clock().now();
    _checkedIn = false;
    _checkinSlow = false;
    _checkinTimer.stop();
    _checkinTimer.start(_seams.timings.checkinPollMs);
}

QCoro::Task<> OnboardingWizardScreen::pollCheckin()
{
    if (!_createdFrame || _createdFrame->id.isEmpty() || !_checkinWatchStart)
        co_return;
    QPointer<OnboardingWizardScreen> self(this);
    // Id and start time are copied because the server request below suspends, and the members may
    // be changed or gone when it resumes.
    const QString id = _createdFrame->id;
    const QDateTime start = *_checkinWatchStart;
    std::optional<QDateTime> lastSeen;
    // With a remote server the check-in is recorded there, so its frame list is asked; otherwise
    // the local registry is read without waiting.
    if (_services.provider.mode() == ServerMode::remote) {
        const std::shared_ptr<void> keep = _services.keepAlive;
        // Through the one way to the server: one away, or without its key, is not asked.
        const std::shared_ptr<ServerHandle> server = _services.handle;
        try {
            // Thrown so that having no server takes the same silent path as a failed request: no
            // sighting this time, and the next poll tries again.
            if (!server)
                throw ServerError(QStringLiteral("No photo server"));
            QCoro::Task<QList<FrameConfig>> asking = server->getFrames();
            const QList<FrameConfig> frames = co_await std::move(asking);
            lastSeen = lastSeenForProvisionedFrame(frames, id);
        } catch (const std::exception&) {
            lastSeen.reset(); // silent: only the slow rule changes what the user sees
        }
    } else if (const auto frame = _services.frames.getFrame(id)) {
        lastSeen = frame->lastSeen;
    }
    if (!self || _closed)
        co_return;
    // Must be strictly later than the start: for a watch begun at 10:00:00, a sighting at 09:59:50
    // is old and one at 10:00:20 completes the check-in.
    if (lastSeen && *lastSeen > start) {
        _checkinTimer.stop();
        _checkedIn = true;
        _checkinSlow = false;
        redraw();
        co_return;
    }
    // Set once, so the page is redrawn a single time for it. At exactly 120 s nothing happens yet,
    // and since the timer keeps running, a late check-in still clears the flag.
    if (!_checkinSlow && start.msecsTo(clock().now()) > kCheckinSlowMs) {
        _checkinSlow = true;
        redraw();
    }
}

} // namespace tavelo
