// Live commands to a standalone frame (over its access point, or Bluetooth
// when it is only in range), "Next" through the photo server, and the end of
// a live session that lets the frame sleep and hands the computer back.

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/logic/frame_detail_rules.h"
#include "tavelo_desktop/logic/frame_rules.h"
#include "tavelo_desktop/logic/status_marks.h"
#include "tavelo_desktop/screens/frame_detail/frame_commands.h"
#include "tavelo_desktop/screens/frame_detail/frame_detail_controller.h"
#include "tavelo_desktop/screens/frame_detail/frame_detail_screen.h"
#include "tavelo_desktop/server/server_transfer_service.h"
#include "tavelo_desktop/services/ble/ble_wake_service.h"
#include "tavelo_desktop/services/frames_link/connection_detector.h"
#include "tavelo_desktop/services/frames_link/frame_ap_client.h"
#include "tavelo_desktop/widgets/confirm_dialog.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"

#include <QPointer>
#include <QTimer>

#include <exception>

namespace tavelo {

namespace {

void log(const QString& message) { logLine(QStringLiteral("FrameDetail"), message); }
void logCommand(const QString& message) { logLine(QStringLiteral("Command"), message); }

// An empty name counts as none, so callers may use the value as soon as the optional is set.
std::optional<QString> apSsidOf(const FrameConfig& frame)
{
    if (frame.apSSID && !frame.apSSID->isEmpty())
        return frame.apSSID;
    return std::nullopt;
}

// "sleep_in_seconds" when the answer is an object holding a whole number there.
std::optional<int> sleepSecondsIn(const QByteArray& body)
{
    const auto json = parseJson(body);
    if (!json || !json->is_object())
        return std::nullopt;
    const auto it = json->find("sleep_in_seconds");
    // Only JSON integers pass: 90 is accepted, while 90.0 and "90" are not.
    if (it == json->end() || !it->is_number_integer())
        return std::nullopt;
    // Read as a 64-bit number and checked before it is narrowed to int. The accepted range is 0 to
    // 86400, one day; 86401 is treated as no answer.
    const auto value = it->get<long long>();
    if (value < 0 || value > 24 * 3600)
        return std::nullopt;
    return static_cast<int>(value);
}

} // namespace

// --- "Next" through the photo server ----------------------------------------------------

QCoro::Task<void> FrameDetailScreen::_requestNextImageFserver()
{
    // The request is queued first and Bluetooth then only tries to hurry the frame along. That is
    // why a failed wake is still reported as queued for a frame served from here, but as not sent
    // for one in remote mode, where nothing was queued.
    QPointer<FrameDetailScreen> self(this);
    const auto busy = _holdProgress();
    const bool remote = _isRemoteMode();
    // A frame of a remote server polls that server: a request queued here would never be served.
    if (!remote)
        _services.photoServer().queueNextImageAction(_frame.id);
    const QString notServed = QStringLiteral("✗ Next not sent — the frame could not be woken");

    const std::optional<QString> apSsid = apSsidOf(_frame);
    // First choice: the frame is in Bluetooth range under its access point name. This branch
    // always returns, so the wake by Bluetooth name further down is tried only for a frame not
    // seen in range.
    if (apSsid && _seams.presence.isFrameInRange && _seams.presence.isFrameInRange(apSsid)) {
        setStatusMessage(QStringLiteral("Sending Next..."));
        bool woken = false;
        bool failed = false;
        try {
            QCoro::Task<bool> waking = _seams.presence.wakeFrame(*apSsid);
            woken = co_await std::move(waking);
        } catch (const std::exception& e) {
            // Kept apart from woken so that the notice can tell a thrown error, shown with 4000,
            // from a plain refusal, shown with 2000.
            failed = true;
            log(QStringLiteral("BLE wake for Next failed: %1").arg(QString::fromUtf8(e.what())));
        }
        if (!self || !isOpen())
            co_return;
        if (woken) {
            setStatusMessage(QStringLiteral("✓ Next sent via BLE"));
            WindowNotice::show(this, Notice::success(QStringLiteral("Next image sent to frame via BLE"), 2000));
        } else if (remote) {
            setStatusMessage(notServed);
        } else {
            setStatusMessage(QStringLiteral("Next queued"));
            WindowNotice::show(this,
                               Notice::success(QStringLiteral("Next image queued for frame"), failed ? 4000 : 2000));
        }
        co_return;
    }

    // Second choice: a Bluetooth name worked out from the access point name and the frame id.
    // Without one no wake is possible, and the queued request is all there is.
    const std::optional<QString> bleName = BleWakeService::bleNameForFrame(apSsid, _frame.id);
    if (!bleName) {
        if (remote)
            setStatusMessage(notServed);
        else
            WindowNotice::show(
                this, Notice::success(QStringLiteral("Next image queued — frame will show it on next check-in"), 2000));
        co_return;
    }
    setStatusMessage(QStringLiteral("Sending Next..."));
    bool woken = false;
    try {
        // If no wake function is set, woken stays false and the texts below report the request as
        // merely queued, or as not sent in remote mode.
        if (_seams.tryWake) {
            QCoro::Task<bool> waking = _seams.tryWake(*bleName);
            woken = co_await std::move(waking);
        }
    } catch (const std::exception& e) {
        log(QStringLiteral("BLE wake for Next failed: %1").arg(QString::fromUtf8(e.what())));
    }
    if (!self || !isOpen())
        co_return;
    if (woken)
        setStatusMessage(QStringLiteral("✓ Frame woken — Next on its way"));
    else
        setStatusMessage(remote ? notServed : QStringLiteral("Next queued — appears at next check-in"));
}

// --- frame commands ------------------------------------------------------------------

QCoro::Task<FrameDetailScreen::CommandOutcome> FrameDetailScreen::_sendFrameCommand(QString path, QString label)
{
    QPointer<FrameDetailScreen> self(this);
    // The timings, the connection and the range are read once here and kept for the whole call.
    // Checks that need a newer reading ask again below.
    const Timings t = _seams.timings;
    const bool joined = _connectedToThisFrame();
    const bool otherFrame = _connectedToOtherFrame();
    const std::optional<QString> apSsid = apSsidOf(_frame);
    const bool inRange = apSsid && _seams.presence.isFrameInRange && _seams.presence.isFrameInRange(apSsid);
    // On another frame's access point, and out of Bluetooth reach: the user is told which frame to join.
    const auto refuse = [&](const FramePass& pass) {
        _showRefusal(pass);
        _clearStatusLater(t.commandShortClearMs, QStringLiteral("different frame"));
        return CommandOutcome::otherFrame;
    };
    // Refuses on the link as the page knows it now, without a request to the access point. The
    // pass from _openFrame further down is the one that has asked.
    const auto refuseOnReading = [&] {
        return refuse(_services.frameGate().refuse(_frame, _link(), FrameAct::command, label));
    };
    // Neither route exists, so the call ends before the progress hold is taken.
    if (!joined && !inRange) {
        if (otherFrame)
            co_return refuseOnReading();
        setStatusMessage(QStringLiteral("✗ Not connected (Wi-Fi or Bluetooth)"));
        _clearStatusLater(t.commandShortClearMs, QStringLiteral("Not connected"));
        co_return CommandOutcome::failed;
    }
    const auto busy = _holdProgress();
    setStatusMessage(QStringLiteral("Sending ") + label + QStringLiteral("..."));

    if (!joined && apSsid) {
        // Only the next photo and removing all photos have a Bluetooth form; power off has none either.
        std::function<QCoro::Task<bool>(QString)> call;
        // The form is chosen by text found in the path: "/command/clear_cache" selects clearCache,
        // while "/diag/restart" matches nothing and leaves call empty. A new path containing
        // "next" or "wake" would be sent as a wake.
        if (path.contains(QStringLiteral("next")) || path.contains(QStringLiteral("wake")))
            call = _seams.presence.wakeFrame;
        else if (path.contains(QStringLiteral("clear_cache")))
            call = _seams.presence.clearCache;
        // Also skipped when the matching presence function is not set; the command then ends in
        // the failure text below.
        if (call) {
            bool sent = false;
            try {
                QCoro::Task<bool> sending = call(*apSsid);
                sent = co_await std::move(sending);
            } catch (const std::exception& e) {
                logCommand(QStringLiteral("BLE failed, trying WiFi: ") + QString::fromUtf8(e.what()));
            }
            // The page can no longer show anything, but the caller still learns whether the frame
            // took the command.
            if (!self || !isOpen())
                co_return sent ? CommandOutcome::accepted : CommandOutcome::failed;
            if (sent) {
                setStatusMessage(QStringLiteral("✓ ") + label + QStringLiteral(" sent via BLE!"));
                _clearStatusLater(t.commandShortClearMs, label);
                co_return CommandOutcome::accepted;
            }
        }
    }

    if (!joined) {
        // Asked again rather than read from otherFrame, because the computer may have changed
        // networks during the Bluetooth attempt.
        if (_connectedToOtherFrame())
            co_return refuseOnReading();
        setStatusMessage(QStringLiteral("✗ ") + label + QStringLiteral(" failed"));
        _clearStatusLater(t.commandShortClearMs, label);
        co_return CommandOutcome::failed;
    }
    // The access point is asked again: the computer may have moved to another frame's since.
    QCoro::Task<FramePass> opening = _openFrame(FrameAct::command, label);
    const FramePass pass = co_await std::move(opening);
    if (!self || !isOpen())
        co_return CommandOutcome::failed;
    if (!pass.mayGo())
        co_return refuse(pass);
    // The command's parameters travel in the path's query; the request body is empty.
    QCoro::Task<ApAnswer> posting = pass.client->postEmpty(path, t.commandTimeoutMs);
    const ApAnswer answer = co_await std::move(posting);
    // As after Bluetooth, the frame's answer is returned even though the page is gone.
    if (!self || !isOpen())
        co_return answer.ok() ? CommandOutcome::accepted : CommandOutcome::failed;
    if (answer.ok()) {
        // Only a path containing "next" gets the rendering text. Both successes stay on screen for
        // the longer clear time, unlike the failures.
        setStatusMessage(path.contains(QStringLiteral("next"))
                             ? QStringLiteral("✓ ") + label + QStringLiteral(" — frame is rendering (takes ~30s)")
                             : QStringLiteral("✓ ") + label + QStringLiteral(" sent!"));
        _clearStatusLater(t.commandLongClearMs, label);
        co_return CommandOutcome::accepted;
    }
    // Status 0 carries no HTTP status, so the client's own error text is the only clue and goes to
    // the log. The user sees the same failure text in both cases.
    if (answer.status == 0)
        logCommand(QStringLiteral("WiFi failed: ") + answer.error);
    setStatusMessage(QStringLiteral("✗ ") + label + QStringLiteral(" failed"));
    _clearStatusLater(t.commandShortClearMs, label);
    co_return CommandOutcome::failed;
}

QCoro::Task<void> FrameDetailScreen::_confirmAndSendCommand()
{
    QPointer<FrameDetailScreen> self(this);
    const ConfirmDialog::Look look{QStringLiteral("restart_alt"), theme::kOrange, theme::kOrange};
    const bool yes =
        co_await ConfirmDialog::ask(this, QStringLiteral("Confirm Restart"),
                                    QStringLiteral("This will restart the frame. It may take a moment to reconnect."),
                                    QStringLiteral("Restart"), look);
    // self has to be tested before isOpen(): the dialog may outlast the page, and isOpen() is a
    // call on the page itself.
    if (!yes || !self || !isOpen())
        co_return;
    QCoro::Task<CommandOutcome> sending = _sendFrameCommand(QStringLiteral("/diag/restart"), QStringLiteral("Restart"));
    co_await std::move(sending);
}

QCoro::Task<void> FrameDetailScreen::_showTestDisplayPicker()
{
    QPointer<FrameDetailScreen> self(this);
    const std::optional<QString> color = co_await askTestPattern(this);
    if (!color || !self || !isOpen())
        co_return;
    // The colour can go into the query unescaped because askTestPattern returns only its three
    // fixed words.
    QCoro::Task<CommandOutcome> sending =
        _sendFrameCommand(QStringLiteral("/command/test_display?color=") + *color,
                          QStringLiteral("Test display (") + *color + QStringLiteral(")"));
    co_await std::move(sending);
}

// Asks first, sends the command, then empties the page's own list of photos. The list is emptied
// after a failed command too, but not when the computer was on another frame's access point.
QCoro::Task<void> FrameDetailScreen::_clearCache()
{
    QPointer<FrameDetailScreen> self(this);
    const ConfirmDialog::Look look{QStringLiteral("delete"), theme::kOrange, theme::kOrange};
    const bool yes = co_await ConfirmDialog::ask(
        this, QStringLiteral("Remove all photos?"),
        QStringLiteral("This will delete all photos from the frame. You'll need to re-upload images."),
        QStringLiteral("Remove all photos"), look);
    if (!yes || !self || !isOpen())
        co_return;
    QCoro::Task<CommandOutcome> sending =
        _sendFrameCommand(QStringLiteral("/command/clear_cache"), QStringLiteral("Remove all photos"));
    const CommandOutcome outcome = co_await std::move(sending);
    // Nothing went to this frame: its list stays as it is.
    if (!self || !isOpen() || outcome == CommandOutcome::otherFrame)
        co_return;
    // Remembered across the save below, which is a second wait after which the page may be gone.
    const bool accepted = outcome == CommandOutcome::accepted;
    // Emptied whatever the frame said: the next list sync adds back what it still holds.
    QCoro::Task<void> clearing = _changeFrame([](FrameConfig& frame) { frame.syncedImages.clear(); }, false);
    co_await std::move(clearing);
    if (!self || !isOpen())
        co_return;
    // Success only when the frame took it; otherwise the command's own failure text stays.
    if (accepted)
        setStatusMessage(QStringLiteral("✓ All photos removed from the frame"));
}

QCoro::Task<void> FrameDetailScreen::_showArtStylePicker()
{
    QPointer<FrameDetailScreen> self(this);
    // The optional is tested for being set, not for its value, so Random passes and is sent as
    // "style_id=-1".
    const std::optional<int> style = co_await askArtStyle(this);
    if (!style || !self || !isOpen())
        co_return;
    setStatusMessage(QStringLiteral("Generating art..."));
    QCoro::Task<CommandOutcome> sending = _sendFrameCommand(
        QStringLiteral("/command/generate_art?style_id=") + QString::number(*style), QStringLiteral("Generate Art"));
    co_await std::move(sending);
}

// --- the end of a live session -------------------------------------------------------

QCoro::Task<void> FrameDetailScreen::_finishSession()
{
    QPointer<FrameDetailScreen> self(this);
    const ConfirmDialog::Look look{QStringLiteral("bedtime"), theme::kAccent, theme::kAccent};
    const bool yes = co_await ConfirmDialog::ask(
        this, QStringLiteral("Sleep frame?"),
        QStringLiteral("The frame will disconnect, go to sleep, and resume changing photos on its schedule."),
        QStringLiteral("Sleep frame"), look);
    if (!yes || !self || !isOpen())
        co_return;
    // The same ending is used by _confirmShutdown, so both buttons put the frame to sleep in one
    // way.
    QCoro::Task<void> ending = _endSessionAndSleep();
    co_await std::move(ending);
}

QCoro::Task<void> FrameDetailScreen::_confirmShutdown()
{
    QPointer<FrameDetailScreen> self(this);
    // While the computer is on a standalone frame's access point, power off is offered as sleep
    // and goes through _endSessionAndSleep. In the other cases the second dialog below sends the
    // real shutdown command.
    if (_connectedToThisFrame() && _frame.mode == FrameMode::standalone) {
        const ConfirmDialog::Look look{QStringLiteral("power_settings_new"), theme::kAccent, theme::kAccent};
        const bool yes = co_await ConfirmDialog::ask(
            this, QStringLiteral("Power off frame?"),
            QStringLiteral("While the app is connected, the frame goes to sleep and keeps its photo schedule.\n\n"
                           "To switch the frame fully off, sleep it here first, then hold the button on the frame "
                           "for a few seconds once the app shows it disconnected."),
            QStringLiteral("Sleep frame"), look);
        if (!yes || !self || !isOpen())
            co_return;
        QCoro::Task<void> ending = _endSessionAndSleep();
        co_await std::move(ending);
        // Keeps the second dialog from opening after the session has been ended.
        co_return;
    }
    const ConfirmDialog::Look look{QStringLiteral("power_settings_new"), theme::kError, theme::kError};
    const bool yes = co_await ConfirmDialog::ask(
        this, QStringLiteral("Power Off Frame?"),
        QStringLiteral("This will completely power off the frame.\n\n"
                       "You'll need to physically press the button on the frame to turn it back on.\n\n"
                       "Tip: Use \"Sleep frame & resume schedule\" instead if you want the frame to keep changing "
                       "photos on its own."),
        QStringLiteral("Power Off"), look);
    if (!yes || !self || !isOpen())
        co_return;
    QCoro::Task<CommandOutcome> sending =
        _sendFrameCommand(QStringLiteral("/diag/shutdown"), QStringLiteral("Power Off"));
    co_await std::move(sending);
}

// Ends the live session: provision the frame, get a fresh pass, post "/transfer_complete", and
// only after a good answer change the connection state. The detector is then paused for about as
// long as the frame sleeps, and the computer leaves the frame's Wi-Fi if it had joined it
// directly. A destroyed page stops the work up to the answer; a page that is merely closed only
// silences the messages.
QCoro::Task<void> FrameDetailScreen::_endSessionAndSleep()
{
    QPointer<FrameDetailScreen> self(this);
    const std::optional<QString> apSsid = apSsidOf(_frame);
    // "/transfer_complete" would put that other frame to sleep.
    if (_connectedToOtherFrame()) {
        _refuseOnReading(FrameAct::send, QStringLiteral("End of session"));
        co_return;
    }
    const auto busy = _holdProgress();
    setStatusMessage(QStringLiteral("Preparing frame for sleep..."));
    ConnectionDetector* detector = &_services.connectionDetector();
    // The raw pointer serves the steps right after the answer; the guard is for the timer and for
    // the time after leaving the network, when the detector may be gone.
    QPointer<ConnectionDetector> detectorGuard(detector);
    const Timings t = _seams.timings;
    try {
        QCoro::Task<void> provisioning = _ensureFrameProvisioned();
        co_await std::move(provisioning);
        if (!self)
            co_return;
        // Asked again right before the post, since provisioning may have taken long enough for the
        // computer to change networks.
        QCoro::Task<FramePass> opening = _openFrame(FrameAct::send, QStringLiteral("End of session"));
        const FramePass pass = co_await std::move(opening);
        if (!self)
            co_return;
        if (!pass.mayGo()) {
            _showRefusal(pass);
            co_return;
        }
        if (isOpen())
            setStatusMessage(QStringLiteral("Finishing session..."));
        // This coroutine's own reference keeps the client alive until the answer has arrived.
        const std::shared_ptr<FrameApClient> client = pass.client;
        QCoro::Task<ApAnswer> finishing =
            client->postEmpty(QStringLiteral("/transfer_complete"), t.sessionEndTimeoutMs);
        const ApAnswer answer = co_await std::move(finishing);
        if (!self)
            co_return;
        SessionEndResult result;
        result.status = answer.status;
        result.timedOut = answer.timedOut;
        result.error = answer.error;
        // Rounded up to whole seconds for the text: 1500 ms gives 2 and 1000 ms gives 1, so a
        // short limit is not reported as 0.
        result.timeoutSeconds = (t.sessionEndTimeoutMs + 999) / 1000;
        if (!answer.ok()) {
            // The detector, the page's connection and the Wi-Fi stay as they were.
            if (isOpen())
                setStatusMessage(sessionEndText(result));
            co_return;
        }
        // Stays empty when the answer holds no usable number; the wording and the timer below both
        // handle that case.
        result.sleepInSeconds = sleepSecondsIn(answer.body);
        const QString wording = sleepWording(result.sleepInSeconds);
        // Must be read before the context is replaced with homeNetwork below, or the Wi-Fi would
        // never be left.
        const bool wasDirect = _connectionContext.mode == ConnectionMode::directTransfer;
        detector->pausePolling();
        // The detector is told by access point name that the session is over, so a frame without a
        // stored name skips this.
        if (apSsid)
            detector->sessionEnded(*apSsid);
        // Changes the page's own copy and the controller's together, so that both show the ended
        // session.
        if (isOpen()) {
            ConnectionContext ended;
            ended.mode = ConnectionMode::homeNetwork;
            ended.message = QStringLiteral("Session ended — frame runs on its own");
            _connectionContext = ended;
            _controller->updateConnectionContext(ended);
            _redraw();
        }
        // Runs whether or not the page is still open: the detector outlives it.
        const int resumeMs = (result.sleepInSeconds.value_or(90) + 15) * t.resumeSecondMs;
        // The detector is also the timer's context, so Qt drops the call if the detector is
        // destroyed first.
        QTimer::singleShot(resumeMs, detector, [detectorGuard] {
            if (detectorGuard)
                detectorGuard->resumePolling();
        });
        // Only a computer that joined the frame's Wi-Fi directly has a network to leave, and only
        // if a way to leave it is set. Otherwise leftNetwork stays empty.
        if (wasDirect && apSsid && _seams.leaveNetwork) {
            if (isOpen())
                setStatusMessage(QStringLiteral("Leaving the frame's Wi-Fi..."));
            QCoro::Task<WifiConnectResult> leaving = _seams.leaveNetwork();
            const WifiConnectResult left = co_await std::move(leaving);
            // Once off the frame's network there is no reason to wait, so polling resumes now. The
            // timer is not cancelled, so resumePolling has to tolerate a second call.
            if (left.success && detectorGuard)
                detectorGuard->resumePolling();
            result.leftNetwork = left.success;
            result.leaveMessage = left.message;
        }
        // The session's end is told once, once the Wi-Fi is settled, in the
        // window's notice: the page's status said only how it went meanwhile.
        // A computer left on the frame's network is not a plain success.
        if (self && isOpen()) {
            setStatusMessage(QString());
            // leftNetwork has three states: empty when leaving was not tried, true when it worked,
            // false when it failed. Only the last one brings the caution.
            if (result.leftNetwork && !*result.leftNetwork)
                WindowNotice::show(this, Notice::caution(statusShownText(sessionEndText(result))));
            else
                WindowNotice::show(this, Notice::success(QStringLiteral("Frame will sleep ") + wording
                                                         + QStringLiteral(", then follow its schedule")));
        }
    } catch (const std::exception& e) {
        // Reached by an exception from any of the waits above, including the one for leaving the
        // Wi-Fi after the frame has already accepted the end of the session.
        if (self && isOpen())
            setStatusMessage(QStringLiteral("✗ Error: ") + QString::fromUtf8(e.what()));
    }
}

} // namespace tavelo
