#pragma once
// What the firmware dialog shows for its current state: the version and
// panel rows, the update line, the preview box, the mode line and which
// action buttons appear, enabled or not. A plain value from one factory; the
// dialog draws it and never decides itself.

#include "tavelo_desktop/logic/frame_rules.h"
#include "tavelo_desktop/models/connection_context.h"
#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_desktop/services/updates/firmware_install_service.h"

#include <QString>

#include <optional>

namespace tavelo {

// How an update reaches the frame now.
enum class FirmwareRoute {
    direct,   // on this frame's own access point: it installs at once
    refused,  // on another frame's access point, or one that cannot say it is this frame's: nothing goes
    checkIn,  // a served frame: it takes the update at its next check-in with the photo server
    onDemand, // the computer has to join the frame's Wi-Fi first
};
// A standalone frame never checks in, so it is never told to wait for one.
FirmwareRoute firmwareRouteFor(FrameMode frameMode, ConnectionMode connection, ApIdentity identity);

// The dialog's state as the view needs it.
struct FirmwareDialogFacts {
    FirmwareRoute route = FirmwareRoute::onDemand;
    QString refusal; // why nothing goes (route refused)
    std::optional<QString> frameFirmwareVersion;
    std::optional<QString> recordedDisplayModel; // the frame's displayModelKey
    std::optional<FirmwarePlan> plan;
    bool enablePreviewBuilds = false;
    bool loading = true;
    bool busy = false;
    bool reconnecting = false;
    bool closing = false; // the update is complete: the dialog closes by itself
    std::optional<QString> sentVersion; // the release this dialog got onto the frame
};

struct FirmwareDialogView {
    enum class UpdateLine { checking, update, sizeUnknown, upToDate, checkFailed };
    enum class ModeLine { direct, server, home, refused };
    // The action area: the first case that applies.
    enum class Actions {
        reconnecting,        // a progress box, no buttons
        connectToUpdate,     // home network with an update
        connectAndUpdateNow, // server mode with an update, plus "Update on Next Wake"
        updateNow,           // direct transfer with an update
        forceReflash,        // direct transfer without an update
        retry,               // the release list could not be fetched
        connect,             // anything else
    };

    QString versionText; // "v2.9.4" or "Unknown"
    QString checkError;  // why the release list could not be fetched (checkFailed)
    QString displayText; // 10.1" / 13.3" / the key / "—"
    UpdateLine updateLine = UpdateLine::checking;
    bool updateAvailable = false;
    QString targetVersion;
    bool targetCached = false;
    bool targetIsPreview = false; // a newer preview taken under the preview setting
    bool targetSent = false;      // the target reached the frame from this dialog
    bool showPreviewBox = false;
    bool previewSwitchEnabled = false;
    bool showDownloadNote = false; // direct transfer, an update whose image is not here
    ModeLine modeLine = ModeLine::home;
    QString modeText;

    Actions actions = Actions::connect;
    QString primaryLabel;
    bool primaryEnabled = false;
    bool primaryShowsWifi = false;
    bool primaryBusy = false;      // a spinner in place of the label
    bool secondaryEnabled = false; // "Update on Next Wake"

    static FirmwareDialogView from(const FirmwareDialogFacts& facts);
};

// "10_inch" -> 10.1", "13_inch" -> 13.3", another key as it is, none -> "—".
QString firmwarePanelSizeText(const std::optional<QString>& model);

// The status after the last join of the frame's Wi-Fi failed: the update
// went out, and it was this computer that could not get back on the frame's
// network, for the reason the join gave.
QString firmwareRejoinFailureText(const QString& ssid, const QString& joinMessage);

} // namespace tavelo
