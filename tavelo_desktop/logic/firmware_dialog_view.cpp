/*
 * Turns the firmware dialog's state into plain values to draw, and keeps no state of its own.
 * Frame mode, connection and access-point identity first give a route, which travels in the facts
 * to the view factory. The factory works in a fixed order: version and target fields, then the
 * update line, then the mode line and buttons, because later choices read earlier results. The
 * closing state is applied last, over whatever the button chain has set.
 */
#include "tavelo_desktop/logic/firmware_dialog_view.h"

namespace tavelo {

QString firmwarePanelSizeText(const std::optional<QString>& model)
{
    if (!model)
        return QStringLiteral("—");
    if (*model == QLatin1String("10_inch"))
        return QStringLiteral("10.1\"");
    if (*model == QLatin1String("13_inch"))
        return QStringLiteral("13.3\"");
    return *model;
}

QString firmwareRejoinFailureText(const QString& ssid, const QString& joinMessage)
{
    // The join's own wording leads with what failed; the reason follows it.
    QString reason = joinMessage.trimmed();
    const QString failedToConnect = QStringLiteral("Failed to connect to ") + ssid;
    // Both leads are tried in this order, so a message carrying both loses both: "Connection
    // error: Failed to connect to Net: timeout." leaves "timeout.".
    for (const QString& lead : {QStringLiteral("Connection error:"), failedToConnect + QLatin1Char(':')}) {
        if (reason.startsWith(lead))
            reason = reason.mid(lead.size()).trimmed();
    }
    // A message with nothing after the network name would repeat the sentence built below, so it
    // counts as no reason.
    if (reason == failedToConnect)
        reason.clear();
    // The return adds the closing full stop, so the reason's own must go. A reason made up of dots
    // ends empty and then brings no colon either.
    while (reason.endsWith(QLatin1Char('.')))
        reason.chop(1);
    QString text =
        QStringLiteral("The update was sent, but this computer could not rejoin the frame's Wi-Fi \"%1\"").arg(ssid);
    if (!reason.isEmpty())
        text += QStringLiteral(": ") + reason;
    return text + QLatin1Char('.');
}

// An identity match decides before the connection mode is looked at. In direct transfer, an
// unverifiable access point gives refused for a standalone frame and checkIn for a served one.
// Outside direct transfer a mismatch refuses nothing: the frame simply has to be joined or checks
// in.
FirmwareRoute firmwareRouteFor(FrameMode frameMode, ConnectionMode connection, ApIdentity identity)
{
    const bool standalone = frameMode == FrameMode::standalone;
    if (identity == ApIdentity::match)
        return FirmwareRoute::direct;
    if (connection == ConnectionMode::directTransfer) {
        if (identity == ApIdentity::mismatch)
            return FirmwareRoute::refused;
        // A served frame that cannot be told apart takes the update from the photo server.
        return standalone ? FirmwareRoute::refused : FirmwareRoute::checkIn;
    }
    // A standalone frame in server mode falls through to onDemand, since it has no check-in to
    // wait for.
    if (connection == ConnectionMode::serverMode && !standalone)
        return FirmwareRoute::checkIn;
    return FirmwareRoute::onDemand;
}

FirmwareDialogView FirmwareDialogView::from(const FirmwareDialogFacts& f)
{
    FirmwareDialogView v;
    const bool direct = f.route == FirmwareRoute::direct;
    const bool server = f.route == FirmwareRoute::checkIn;
    const bool home = f.route == FirmwareRoute::onDemand;
    // Points into the caller's facts, so it is valid for this call alone. Null means no plan has
    // been made yet, and every use below has to allow for that.
    const FirmwarePlan* plan = f.plan ? &*f.plan : nullptr;
    const bool pref = f.enablePreviewBuilds;

    v.versionText = f.frameFirmwareVersion ? QStringLiteral("v") + *f.frameFirmwareVersion : QStringLiteral("Unknown");
    // The plan's recorded model comes first; the one in the facts fills in while there is no plan
    // or the plan names none.
    v.displayText =
        firmwarePanelSizeText(plan && plan->recordedDisplayModel ? plan->recordedDisplayModel : f.recordedDisplayModel);

    // The same preview setting must go into relation, offer and offerCached, or the version, its
    // image and the update flag could describe different releases.
    v.updateAvailable = plan && plan->relation(pref) == FirmwareRelation::newer;
    if (plan) {
        if (const auto offer = plan->offer(pref))
            v.targetVersion = offer->version;
        // The offer's own image: with previews on and no stable release the
        // offer is the preview, whose image is what counts.
        v.targetCached = plan->offerCached(pref);
        v.targetIsPreview = pref && plan->previewIsNewer();
    }
    // Compared by version, so when the preview switch changes the target, a release sent earlier
    // no longer counts as this one.
    v.targetSent = v.updateAvailable && f.sentVersion && *f.sentVersion == v.targetVersion;

    // A list error counts as a failed check when the plan has no release at all. With a stable or
    // preview release known, the dialog carries on with that one.
    const bool checkFailed = plan && plan->releaseListError && !plan->stable && !plan->preview;
    // The order is the priority: loading hides any earlier outcome, and a failed check must come
    // before the size test, which would otherwise report a plan without a model as sizeUnknown.
    if (f.loading)
        v.updateLine = UpdateLine::checking;
    else if (checkFailed) {
        v.updateLine = UpdateLine::checkFailed;
        v.checkError = *plan->releaseListError;
    } else if (v.updateAvailable)
        v.updateLine = UpdateLine::update;
    else if (!plan || !plan->recordedDisplayModel)
        v.updateLine = UpdateLine::sizeUnknown;
    else
        v.updateLine = UpdateLine::upToDate;

    // On the direct route the box also needs both images cached, so that either position of the
    // switch has its image at hand.
    v.showPreviewBox = plan && plan->previewIsNewer() && (!direct || (plan->stableCached && plan->previewCached));
    v.previewSwitchEnabled = !f.busy;
    v.showDownloadNote = direct && v.updateAvailable && !v.targetCached && !v.targetSent;

    if (direct) {
        v.modeLine = ModeLine::direct;
        v.modeText = QStringLiteral("Connected - update will start immediately");
    } else if (server) {
        v.modeLine = ModeLine::server;
        v.modeText = QStringLiteral("Will update on next scheduled check-in");
    } else if (home) {
        v.modeLine = ModeLine::home;
        v.modeText = QStringLiteral("Offline frame - updates on demand via app");
    } else {
        v.modeLine = ModeLine::refused;
        v.modeText = f.refusal;
    }

    // The first matching branch wins. Reconnecting hides every button, and a failed check offers
    // Retry on any route, even direct.
    if (f.reconnecting) {
        v.actions = Actions::reconnecting;
    } else if (v.updateLine == UpdateLine::checkFailed) {
        v.actions = Actions::retry;
        v.primaryLabel = QStringLiteral("Retry");
        v.primaryEnabled = !f.busy && !f.loading;
    } else if (home && v.updateAvailable) {
        v.actions = Actions::connectToUpdate;
        v.primaryLabel = v.targetCached ? QStringLiteral("Connect to Update") : QStringLiteral("Download First");
        v.primaryEnabled = !f.loading && v.targetCached;
        v.primaryShowsWifi = true;
    } else if (server && v.updateAvailable) {
        v.actions = Actions::connectAndUpdateNow;
        v.primaryLabel = v.targetCached ? QStringLiteral("Connect & Update Now") : QStringLiteral("Download First");
        v.primaryEnabled = !f.busy && !f.loading && v.targetCached;
        v.secondaryEnabled = !f.busy;
    } else if (direct && v.updateAvailable) {
        v.actions = Actions::updateNow;
        v.primaryLabel = QStringLiteral("Update Now");
        v.primaryEnabled = !f.busy && !f.loading;
        v.primaryBusy = f.busy;
    } else if (direct) {
        v.actions = Actions::forceReflash;
        v.primaryLabel = QStringLiteral("Force Re-Flash");
        v.primaryEnabled = !f.busy;
        v.primaryBusy = f.busy;
    } else {
        // Reached without an update on the checkIn and onDemand routes, and on the refused route
        // whether or not there is an update.
        v.actions = Actions::connect;
        v.primaryLabel = QStringLiteral("Connect to Update");
        v.primaryEnabled = !f.busy;
        v.primaryShowsWifi = true;
    }
    // Nothing is left to start while the dialog closes after a completed update.
    if (f.closing) {
        // This has to stay after the chain above, which sets the same flags.
        v.primaryEnabled = false;
        v.secondaryEnabled = false;
        v.previewSwitchEnabled = false;
    }
    return v;
}

} // namespace tavelo
