// The add-frame wizard's provisioning: checks the input, makes sure a photo
// server is there for a home-mode frame, sends the frame its configuration
// (Bluetooth, or the frame's access point for a typed frame), registers it
// and remembers the home Wi-Fi.

#include "tavelo_desktop/screens/onboarding/ap_configure_progress_dialog.h"
#include "tavelo_desktop/screens/onboarding/onboarding_wizard_screen.h"
#include "tavelo_desktop/server/server_transfer_service.h"
#include "tavelo_desktop/services/ble/frame_ble_service.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/frames_link/frame_gate.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_desktop/widgets/confirm_dialog.h"
#include "tavelo_shared/util/kept_secret.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"
#include "tavelo_shared/util/text_format.h"

#include <QCoroTimer>
#include <QLineEdit>

#include <exception>
#include <stdexcept>

namespace tavelo {

namespace {

void log(const QString& message) { logLine(QStringLiteral("Onboarding"), message); }

// A failure of the run, shown as "Setup failed: <message>".
class SetupError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The home Wi-Fi for the whole application: its name as a preference, its
// password only in the credential store.
QCoro::Task<> saveHomeWifi(Preferences& preferences, SecretStore& secrets, QString ssid, QString password)
{
    // Each step that fails throws, and configureFrame turns the exception into its "Setup failed:
    // " message. The name is written first, so the password store is not touched when the name
    // cannot be saved.
    if (!preferences.setValue(QStringLiteral("wifi_ssid"), ssid))
        throw SetupError("Could not save the home Wi-Fi name");
    QCoro::Task<SecretWriteResult> writing =
        keepSecret(secrets, QStringLiteral("wifi_password"), password, QStringLiteral("the home Wi-Fi password"));
    const SecretWriteResult written = co_await std::move(writing);
    if (!written.ok)
        throw SetupError(secretNotKeptText(QStringLiteral("the home Wi-Fi password"), written.reason).toStdString());
    // A password an earlier installation left in the clear goes once the store holds it.
    if (preferences.contains(QStringLiteral("wifi_password")))
        preferences.remove(QStringLiteral("wifi_password"));
}

// Remote mode alone is not enough: the address must also be there and not be empty. A remote
// provider with an empty address therefore counts as having none, and both configureFrame and
// resolveServerUrl fall back to the photo server on this computer.
bool hasRemoteUrl(const ServerProvider& provider)
{
    return provider.mode() == ServerMode::remote && provider.remoteUrl() && !provider.remoteUrl()->isEmpty();
}

// The seam's configuration run, over the client the gate gives for the frame
// being set up; another frame's access point gets nothing.
QCoro::Task<std::optional<QString>> configureThroughGate(FrameGate* gate, FrameConfig expected,
                                                         OnboardingWizardScreen::Seams::ConfigureViaAccessPoint seam,
                                                         std::function<void(QString)> onStatus, QString ssid,
                                                         QString password, QString serverUrl)
{
    // The home Wi-Fi details leave only through the client that comes with this pass, so the gate
    // has to be asked before the seam runs.
    QCoro::Task<FramePass> opening = gate->open(expected, FrameAct::send, QStringLiteral("Home Wi-Fi details"));
    const FramePass pass = co_await std::move(opening);
    // A refusal is shown through the status callback and ends without a result, so the caller sees
    // neither an address nor an "error:" text.
    if (!pass.mayGo()) {
        if (onStatus)
            onStatus(pass.refusal);
        co_return std::nullopt;
    }
    if (!seam)
        co_return std::nullopt;
    QCoro::Task<std::optional<QString>> running =
        seam(pass.client, std::move(onStatus), std::move(ssid), std::move(password), std::move(serverUrl));
    co_return co_await std::move(running);
}

} // namespace

// The name that everything else is keyed on: the frame id, the access point name and, for a code,
// the derived password. A typed frame goes by the trimmed field. A selected one goes by the name
// shown when it was picked, then by its platform name, and the result is empty when nothing is
// selected.
QString OnboardingWizardScreen::frameWifiName() const
{
    if (_manualEntry)
        return _manualSsidField->text().trimmed();
    if (_selectedDeviceName && !_selectedDeviceName->isEmpty())
        return *_selectedDeviceName;
    return _selectedDevice ? _selectedDevice->platformName : QString();
}

// The address the frame will fetch from. It must be asked for after the local server has been
// started, as configureFrame does, since it only builds the address and does not check that
// anything answers there.
QString OnboardingWizardScreen::resolveServerUrl() const
{
    if (hasRemoteUrl(_services.provider))
        return *_services.provider.remoteUrl();
    return getLocalServerUrl();
}

QString OnboardingWizardScreen::getLocalServerUrl() const
{
    QList<onboarding::InterfaceFacts> interfaces;
    // A failure to list the network interfaces is not fatal here: the address is then worked out
    // from an empty list instead of ending the set-up.
    try {
        interfaces = _seams.interfaces();
    } catch (const std::exception&) {
        interfaces.clear();
    }
    return onboarding::localServerUrl(interfaces, ServerTransferService::kDefaultPort);
}

// Runs in four stages: check the input, copy all that is needed, do the slow work inside one try
// block, then touch the screen again if it still exists. A home-mode frame needs a server address
// and is sent its settings. A standalone frame found by Bluetooth is only told to open its access
// point, and a typed standalone frame is sent nothing before it is registered.
QCoro::Task<> OnboardingWizardScreen::configureFrame()
{
    // A second click while a run is waiting must not start another one, which would configure and
    // register the same frame twice.
    if (_isConfiguring || _closed)
        co_return;
    if (_frameName.isEmpty()) {
        _errorMessage = QStringLiteral("Please enter a name for your frame");
        redraw();
        co_return;
    }
    // Only the name is required. An empty password passes this check, since a home network may be
    // open.
    if (_mode == FrameMode::home && _homeSsidField->text().isEmpty()) {
        _errorMessage = QStringLiteral("Please enter your home Wi-Fi network name");
        redraw();
        co_return;
    }
    // A typed frame needs no Bluetooth device. For the other kind this check is what makes the
    // later uses of *device valid.
    if (!_manualEntry && !_selectedDevice) {
        _errorMessage = QStringLiteral("Frame not found. Go back and select again.");
        redraw();
        co_return;
    }
    _isConfiguring = true;
    _errorMessage.reset();
    redraw();

    // The screen can be destroyed during any wait. This pointer then turns null, and it has to be
    // checked after a wait before any member is read. The services and timings are copied for the
    // same reason.
    QPointer<OnboardingWizardScreen> self(this);
    Services services = _services;
    const Timings timings = _seams.timings;
    // What the run works with, taken now: the fields may change while it waits.
    const bool manual = _manualEntry;
    const std::optional<BleDevice> device = _selectedDevice;
    const FrameMode mode = _mode;
    const QString homeSsid = _homeSsidField->text();         // exactly as typed
    const QString homePassword = _homePasswordField->text(); // exactly as typed
    const QString apPassword = _apPassword;
    // Depends on the manual flag, so it is read in the same uninterrupted stretch as the copy of
    // that flag. The id derived from it then belongs to the same frame.
    const QString apSsid = frameWifiName();
    const QString frameId = onboarding::frameIdFromWifiName(apSsid);
    const QString frameName = _frameName;
    const QString orientation = _orientation;
    const int interval = _intervalMinutes;

    // Two kinds of error leave the block below: failure holds a full text for the user and skips
    // registration, while setupError holds the message of an exception. Both are shown at the end,
    // once the screen is known to be alive.
    std::optional<QString> failure;    // shown as is
    std::optional<QString> setupError; // shown after "Setup failed: "
    std::optional<FrameConfig> created;
    try {
        if (mode == FrameMode::home) {
            // With a remote address the frame will not connect to this computer, so no local
            // server is started or refreshed.
            if (!hasRemoteUrl(services.provider)) {
                std::optional<QString> serverError;
                try {
                    if (!services.server.isRunning()) {
                        log(QStringLiteral("Starting server before frame configuration..."));
                        QCoro::Task<> starting = services.server.start();
                        co_await std::move(starting);
                        // start() can come back without throwing and still leave the server
                        // stopped, so the state is asked for again. The exception lands in the
                        // catch just below and becomes the photo server message.
                        if (!services.server.isRunning())
                            throw std::runtime_error("the photo server did not start");
                        log(QStringLiteral("Server started successfully"));
                    } else {
                        log(QStringLiteral("Server already running, refreshing image sources..."));
                        QCoro::Task<> refreshing = services.imageSources.refreshAllSources();
                        co_await std::move(refreshing);
                        log(QStringLiteral("Image sources refreshed: %1 images")
                                .arg(services.imageSources.allImages().size()));
                    }
                    // Applies to a server just started and to one already running, so that it has
                    // a moment to settle before the frame is told its address.
                    co_await QCoro::sleepFor(std::chrono::milliseconds(timings.serverSettleMs));
                } catch (const std::exception& e) {
                    serverError = QString::fromUtf8(e.what());
                }
                if (serverError) {
                    log(QStringLiteral("Server start failed (blocking): ") + *serverError);
                    failure = QStringLiteral(
                        "Tavelo couldn't start its photo server on this computer, so the frame would have nothing to "
                        "connect to. Check that another app isn't using the port and that your firewall allows "
                        "Tavelo, then try again.");
                }
            }
            if (!failure) {
                // First use of members after the waits above. Nothing has been sent to the frame
                // yet, so a closed wizard can simply stop here.
                if (!self || _closed)
                    co_return;
                const QString serverUrl = resolveServerUrl();
                if (manual) {
                    QCoro::Task<bool> viaAp = configureFrameViaAP(homePassword, serverUrl, homeSsid);
                    const bool configured = co_await std::move(viaAp);
                    if (!self)
                        co_return;
                    // configureFrameViaAP leaves its reason in _apConfigStatus, for example
                    // "Configuration cancelled", which the user then sees as "Setup failed:
                    // Configuration cancelled".
                    if (!configured) {
                        throw SetupError((_apConfigStatus.isEmpty() ? QStringLiteral("AP-based configuration failed")
                                                                    : _apConfigStatus)
                                             .toStdString());
                    }
                } else {
                    QCoro::Task<bool> configuring =
                        FrameBleService::configureForLocalServer(*device, homePassword, serverUrl, homeSsid);
                    const bool configured = co_await std::move(configuring);
                    if (!configured)
                        throw SetupError("Failed to configure frame for server mode");
                }
            }
        } else if (!manual) {
            // The frame checks the code, then switches Bluetooth off and opens its access point.
            const QString code = apPassword.left(4);
            TransferHandoffResult handoff = TransferHandoffResult::writeFailed;
            // At most two attempts, and only a failed write is repeated. A wrong or locked code is
            // an answer from the frame, and sending the same code again would not change it.
            for (int attempt = 0; attempt < 2; ++attempt) {
                if (attempt > 0)
                    co_await QCoro::sleepFor(std::chrono::milliseconds(timings.handoffRetryMs));
                QCoro::Task<TransferHandoffResult> handing =
                    FrameBleService::verifyCodeAndEnterTransferMode(*device, code);
                handoff = co_await std::move(handing);
                if (handoff != TransferHandoffResult::writeFailed)
                    break;
            }
            switch (handoff) {
            // Not treated as an error: failure stays empty, so the frame is still registered and
            // the wizard goes on to joining its network.
            case TransferHandoffResult::writeFailed:
                log(QStringLiteral(
                    "⚠️ Transfer-mode handoff failed — relying on power button or older firmware"));
                break;
            case TransferHandoffResult::wrongCode:
                failure = QStringLiteral("That code doesn't match the one on the frame's screen. Go back and re-enter "
                                         "the 4 characters shown on the frame.");
                break;
            case TransferHandoffResult::codeLocked:
                failure = QStringLiteral(
                    "Too many incorrect codes. Press the button on the back of the frame to restart it, then try again.");
                break;
            case TransferHandoffResult::ok:
                log(QStringLiteral("✅ Handoff sent — frame is switching BLE off and starting its network"));
                break;
            }
        }

        // Reached with no failure set and no exception thrown, so a frame that refused its code or
        // its settings is not registered.
        if (!failure) {
            FrameConfig config;
            config.id = frameId;
            config.name = frameName;
            config.orientation = orientation;
            config.source = FrameSource::local;
            config.mode = mode;
            config.apSSID = apSsid;
            config.apPassword = apPassword;
            if (mode == FrameMode::home)
                config.homeSSID = homeSsid;
            config.refreshIntervalMinutes = interval;
            config.updateIntervalMinutes = interval;
            QCoro::Task<void> adding = services.frames.addFrame(config);
            co_await std::move(adding);
            // Prefers the frame as the manager holds it after adding, and falls back to the values
            // just built if it cannot be found under this id.
            created = services.frames.getFrame(frameId).value_or(config);
            if (mode == FrameMode::home) {
                QCoro::Task<> saving = saveHomeWifi(services.preferences, services.secrets, homeSsid, homePassword);
                co_await std::move(saving);
                // A typed frame was reached over its access point and has no Bluetooth device to
                // ask.
                if (device && !manual) {
                    // The frame is configured and registered by now, so a failed request is only
                    // logged. Without this inner catch the outer one would report the whole set-up
                    // as failed.
                    try {
                        QCoro::Task<bool> asking = FrameBleService::refreshSettings(*device);
                        const bool accepted = co_await std::move(asking);
                        log(QStringLiteral("Immediate settings fetch: ")
                            + (accepted ? QStringLiteral("accepted") : QStringLiteral("not acknowledged")));
                    } catch (const std::exception& e) {
                        log(QStringLiteral("Immediate settings fetch failed: ") + QString::fromUtf8(e.what()));
                    }
                }
            }
        }
    } catch (const std::exception& e) {
        setupError = QString::fromUtf8(e.what());
    }
    // The run has ended either way. From here on members are written, which needs a living screen
    // that has not been closed.
    if (!self || _closed)
        co_return;
    _isConfiguring = false;
    // On an error the step stays as it is and _isConfiguring is already false, so the user can
    // correct the input and start again.
    if (failure || setupError) {
        _errorMessage = failure ? *failure : QStringLiteral("Setup failed: ") + *setupError;
        redraw();
        co_return;
    }
    _createdFrame = created;
    _currentStep = 4;
    redraw();
    // A standalone frame is reached by joining its own network. A home-mode frame has its Wi-Fi
    // details and is expected to report in by itself.
    if (mode == FrameMode::standalone)
        connectToFrameWifi(_seams.timings.initialJoinWaitMs);
    else
        startCheckinWatch();
}

// Reads both fields when called and passes them on as copies, so edits made while the store is
// being written have no effect. Errors reach the caller as SetupError.
QCoro::Task<> OnboardingWizardScreen::saveWiFiCredentials()
{
    QCoro::Task<> saving =
        saveHomeWifi(_services.preferences, _services.secrets, _homeSsidField->text(), _homePasswordField->text());
    co_await std::move(saving);
}

// Joins the frame's network, then runs the progress dialog until it succeeds or the user gives up.
// It returns true only after the frame gave an address. Where the user cancels or declines a
// retry, _apConfigStatus says why, for configureFrame to show.
QCoro::Task<bool> OnboardingWizardScreen::configureFrameViaAP(QString password, QString serverUrl, QString ssid)
{
    QPointer<OnboardingWizardScreen> self(this);
    const QString frameNetwork = _manualSsidField->text().trimmed();
    log(QStringLiteral("AP setup: connecting to frame AP %1...").arg(frameNetwork));
    bool joined = false;
    // Without a join seam joined stays false, and the run ends in the same way as when the user
    // cancels.
    if (_seams.joinFrameNetwork) {
        QCoro::Task<bool> joining = _seams.joinFrameNetwork(this, _apPassword, frameNetwork);
        joined = co_await std::move(joining);
    }
    if (!self)
        co_return false;
    if (!joined) {
        log(QStringLiteral("AP setup: user cancelled WiFi connection"));
        _apConfigStatus = QStringLiteral("Wi-Fi connection to frame cancelled");
        co_return false;
    }
    log(QStringLiteral("AP setup: connected to frame AP, sending configuration..."));
    if (_closed)
        co_return false;
    ApConfigureProgressDialog::Timings dialogTimings{_seams.timings.apSuccessCloseMs, _seams.timings.apFailureCloseMs};
    // The home Wi-Fi password goes only to the frame being set up.
    FrameConfig expected;
    expected.apSSID = frameNetwork;
    // The lambda is not a coroutine itself. It hands its captures to configureThroughGate as
    // arguments, which that coroutine keeps as its own copies, so a running configuration does not
    // depend on the lambda still being there.
    const ApConfigureProgressDialog::Configure configure =
        [gate = &_services.gate, expected, seam = _seams.configureViaAccessPoint](
            std::function<void(QString)> onStatus, QString homeSsid, QString homePassword, QString server) {
            return configureThroughGate(gate, expected, seam, std::move(onStatus), std::move(homeSsid),
                                        std::move(homePassword), std::move(server));
        };
    // Each round ends in one of three ways: no text means cancelled, a text starting with "error:"
    // offers a retry, and any other text is the frame's address.
    while (true) {
        QCoro::Task<std::optional<QString>> running =
            ApConfigureProgressDialog::run(this, ssid, password, serverUrl, configure, dialogTimings);
        const std::optional<QString> text = co_await std::move(running);
        if (!self)
            co_return false;
        if (!text) {
            _apConfigStatus = QStringLiteral("Configuration cancelled");
            co_return false;
        }
        if (text->startsWith(QLatin1String("error:"))) {
            // Cuts the six characters of "error:", so "error:Wrong password" is shown as "Wrong
            // password".
            const QString error = text->mid(6);
            if (_closed)
                co_return false;
            QCoro::Task<bool> asking =
                ConfirmDialog::ask(this, QStringLiteral("Wi-Fi Connection Failed"),
                                   error + QStringLiteral("\n\nWould you like to try again?"), QStringLiteral("Retry"));
            const bool retry = co_await std::move(asking);
            if (!self)
                co_return false;
            // The next round uses the same name, password and server address. To change them the
            // user has to decline and edit the fields.
            if (retry)
                continue;
            _apConfigStatus = error.isEmpty() ? QStringLiteral("Configuration failed") : error;
            co_return false;
        }
        log(QStringLiteral("AP setup: frame configured successfully, IP: ") + *text);
        _apConfigStatus = QStringLiteral("Frame connected at ") + *text;
        co_return true;
    }
}

} // namespace tavelo
