/*
 * Works out which firmware release a frame may get and sends it there. planFrameFirmware gathers
 * the facts in a FirmwarePlan: model and version from the frame or the caller, releases from the
 * cache. The plan's methods answer from those fields without asking the frame again.
 * updateFrameFirmware takes a fresh plan through the refusal rules, gets the image, asks
 * confirmTarget and hands the bytes to uploadFirmwareToFrame, which compares the digest before it
 * sends. The message of a FirmwareUploadResult is written for the user, but it is also compared to
 * decide whether the cached image is deleted.
 */
#include "tavelo_desktop/services/updates/firmware_install_service.h"
#include "tavelo_desktop/services/frames_link/frame_ap_client.h"

#include "tavelo_shared/services/firmware_cache.h"
#include "tavelo_shared/services/firmware_files.h"
#include "tavelo_shared/services/firmware_offer_rules.h"
#include "tavelo_shared/services/firmware_version_order.h"
#include "tavelo_shared/util/json.h"

#include <QNetworkReply>
#include <QRegularExpression>

namespace tavelo {
namespace {

FirmwareUploadResult refusal(QString message) { return FirmwareUploadResult{false, std::move(message), std::nullopt}; }

// A JSON value as text: strings as they are, anything else in its JSON form.
QString jsonAsText(const Json& value)
{
    // A string is taken directly because its JSON form would carry quotes, and a status "ok" would
    // then not equal ok in uploadFirmwareToFrame. The number 5 becomes the text 5.
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(dumpJson(value));
}

} // namespace

QString firmwareRelationText(FirmwareRelation relation)
{
    switch (relation) {
    case FirmwareRelation::newer: return QStringLiteral("FirmwareRelation.newer");
    case FirmwareRelation::same: return QStringLiteral("FirmwareRelation.same");
    case FirmwareRelation::older: return QStringLiteral("FirmwareRelation.older");
    case FirmwareRelation::unknown: return QStringLiteral("FirmwareRelation.unknown");
    case FirmwareRelation::nothing: return QStringLiteral("FirmwareRelation.nothing");
    }
    return {};
}

// ---- Plan ----

bool FirmwarePlan::previewIsNewer() const
{
    return stable && preview && compareFirmwareVersions(preview->version, stable->version) > 0;
}

std::optional<FirmwareVersion> FirmwarePlan::offer(bool enablePreview) const
{
    // With previews off the stable release is returned even when it is empty, so a frame with only
    // a preview available gets no offer.
    if (!enablePreview || !preview)
        return stable;
    // Has to come before the comparison: previewIsNewer is false without a stable release, and the
    // last line would then return the empty one.
    if (!stable)
        return preview;
    return previewIsNewer() ? preview : stable;
}

FirmwareRelation FirmwarePlan::relation(bool enablePreview) const
{
    const auto o = offer(enablePreview);
    if (!o)
        return FirmwareRelation::nothing;
    if (!recordedFrameVersion)
        return FirmwareRelation::unknown;
    // The offer is the left operand, so a positive result means the offer is the newer side: 3.0.0
    // offered to a frame on 2.9.1 gives newer, the reverse gives older.
    const int c = compareFirmwareVersions(o->version, *recordedFrameVersion);
    return c > 0 ? FirmwareRelation::newer : c == 0 ? FirmwareRelation::same : FirmwareRelation::older;
}

bool FirmwarePlan::offerCached(bool enablePreview) const
{
    const auto o = offer(enablePreview);
    if (!o)
        return false;
    // offer returns a copy, so which release it was is found by comparing version, path and
    // preview flag with the plan's preview. Without a match it must be the stable one.
    const bool isPlanPreview = preview && o->version == preview->version && o->storagePath == preview->storagePath
                               && o->isPreview == preview->isPreview;
    return isPlanPreview ? previewCached : stableCached;
}

std::optional<QString> FirmwarePlan::forceReflashLine(bool enablePreview) const
{
    const auto o = offer(enablePreview);
    if (!o)
        return std::nullopt;
    if (recordedFrameVersion)
        return QStringLiteral("This installs %1. Your frame has %2.").arg(o->version, *recordedFrameVersion);
    return QStringLiteral("This installs %1. Your frame did not report its version.").arg(o->version);
}

void FirmwarePlan::readCachedImages(const SharedFirmwareCache& cache)
{
    if (!recordedDisplayModel)
        return;
    stableCached = stable && cache.isVersionCached(stable->version, *recordedDisplayModel);
    previewCached = preview && cache.isVersionCached(preview->version, *recordedDisplayModel);
}

std::optional<QString> FirmwarePlan::downgradeRefusal(bool enablePreview) const
{
    const auto o = offer(enablePreview);
    if (!o)
        return std::nullopt;
    return firmwareDowngradeRefusal(recordedFrameVersion, o->version);
}

std::optional<QString> firmwareDowngradeRefusal(const std::optional<QString>& frameVersion, const QString& offerVersion)
{
    // An offer at or above the floor passes whatever the frame has, even an unreported version.
    // With the floor at 2.9.1, offering 2.9.1 to a frame on 3.0.0 passes, 2.9.0 to 3.0.0 is
    // refused, and 2.9.0 to a frame on 2.8.0 passes at the end.
    if (compareFirmwareVersions(offerVersion, kFirmwareDowngradeFloor) >= 0)
        return std::nullopt;
    if (!frameVersion || frameVersion->trimmed().isEmpty())
        return QStringLiteral("This frame can't go back to %1. It did not report its version.").arg(offerVersion);
    if (compareFirmwareVersions(*frameVersion, kFirmwareDowngradeFloor) >= 0)
        return QStringLiteral("This frame can't go back to %1. Its current version is %2.")
            .arg(offerVersion, *frameVersion);
    return std::nullopt; // a frame below the floor may go anywhere
}

std::optional<QString> frameDisplayModelFromTransferInfo(const QByteArray& body)
{
    if (const auto json = parseJson(body); json && json->is_object()) {
        auto it = json->find("display_model");
        if (it != json->end() && it->is_string()) {
            const QString model = QString::fromStdString(it->get<std::string>());
            if (isKnownPanelModel(model))
                return model;
        }
    }
    // Searches the raw text, so the field is found at any depth and in a body that does not parse.
    // The first match decides.
    static const QRegularExpression sizePattern(QStringLiteral("\"binary_size\"\\s*:\\s*(\\d+)"));
    const auto match = sizePattern.match(QString::fromUtf8(body));
    if (!match.hasMatch())
        return std::nullopt;
    // Compared as text, so a very long digit run cannot overflow. The pattern takes the whole run:
    // 960000 gives kFirmwareModel13, while 9600001 gives no model.
    const QString size = match.captured(1);
    if (size == QLatin1String("1920000"))
        return kFirmwareModel10;
    if (size == QLatin1String("960000"))
        return kFirmwareModel13;
    return std::nullopt;
}

QString messageForFrameError(const std::optional<QString>& detail)
{
    const QString d = detail.value_or(QString()).toLower();
    // Tested first because such a message may also hold one of the words below: "Model mismatch:
    // size 13" would otherwise be told to the user as a damaged transfer.
    if (d.contains(QLatin1String("model mismatch")))
        return firmware_texts::otherSize;
    for (const char* word : {"checksum", "size", "aborted", "no upload"}) {
        if (d.contains(QLatin1String(word)))
            return firmware_texts::notIntact;
    }
    return firmware_texts::couldNotInstall;
}

// ---- Service ----

FirmwareInstallService::FirmwareInstallService(std::shared_ptr<FrameApClient> frame) : _frame(std::move(frame)) {}

FirmwareInstallService::~FirmwareInstallService() = default;

QCoro::Task<std::optional<QString>> FirmwareInstallService::fetchFrameDisplayModel()
{
    if (!_frame)
        co_return std::nullopt;
    // The coroutine keeps its own reference, so the client stays alive during the wait even if the
    // service lets go of it.
    const std::shared_ptr<FrameApClient> frame = _frame;
    QCoro::Task<ApAnswer> asking = frame->get(QStringLiteral("/transfer_info"), _questionTimeoutMs);
    const ApAnswer answer = co_await std::move(asking);
    if (!answer.ok())
        co_return std::nullopt;
    co_return frameDisplayModelFromTransferInfo(answer.body);
}

QCoro::Task<std::optional<QString>> FirmwareInstallService::fetchFrameFirmwareVersion()
{
    if (!_frame)
        co_return std::nullopt;
    const std::shared_ptr<FrameApClient> frame = _frame;
    QCoro::Task<ApAnswer> asking = frame->get(QStringLiteral("/firmware_status"), _questionTimeoutMs);
    const ApAnswer answer = co_await std::move(asking);
    if (!answer.ok())
        co_return std::nullopt;
    const auto json = parseJson(answer.body);
    if (!json || !json->is_object())
        co_return std::nullopt;
    auto it = json->find("firmware_version");
    if (it == json->end() || !it->is_string())
        co_return std::nullopt;
    const QString version = QString::fromStdString(it->get<std::string>()).trimmed();
    if (version.isEmpty())
        co_return std::nullopt;
    co_return version;
}

QCoro::Task<FirmwarePlan> FirmwareInstallService::planFrameFirmware(SharedFirmwareCache* cache, bool askFrame,
                                                                    std::optional<QString> recordedDisplayModel,
                                                                    std::optional<QString> recordedFrameVersion)
{
    FirmwarePlan plan;
    std::optional<QString> model;
    std::optional<QString> version;
    if (askFrame) {
        model = co_await fetchFrameDisplayModel();
        // Means that the frame named a known model, not merely that it replied. Without one the
        // version is not asked, which saves a second wait for the question timeout.
        plan.frameAnswered = model.has_value();
        if (model)
            version = co_await fetchFrameFirmwareVersion();
    }
    if (!model && recordedDisplayModel && isKnownPanelModel(*recordedDisplayModel))
        model = recordedDisplayModel;
    plan.recordedDisplayModel = model;
    // The frame's own word wins. The caller's record stands in when the frame was not asked or
    // gave no version.
    plan.recordedFrameVersion = version ? version : recordedFrameVersion;
    if (!model || !cache) {
        plan.frameAnswered = plan.frameAnswered && model.has_value();
        co_return plan;
    }
    // The list is fetched only when the cache holds none for this model; a list already there is
    // used as it is and releaseListError stays empty.
    if (cache->versionsFor(*model).isEmpty()) {
        co_await cache->fetchVersions(*model);
        plan.releaseListError = cache->fetchError(*model);
    }
    plan.stable = cache->firmwareToOffer(*model, false);
    // Takes the first enabled preview in the order of the cache's list; versions are not compared
    // here, so that order decides which preview is planned.
    for (const FirmwareVersion& v : cache->versionsFor(*model)) {
        if (v.isEnabled && v.isPreview) {
            plan.preview = v;
            break;
        }
    }
    // Comes last because it reads the model and both releases set above.
    plan.readCachedImages(*cache);
    co_return plan;
}

QCoro::Task<FirmwareUploadResult>
FirmwareInstallService::updateFrameFirmware(SharedFirmwareCache* cache, bool enablePreview, bool force,
                                            bool allowDowngrade, std::function<void(const QString&)> onModel,
                                            std::function<void(const FirmwareVersion&)> onOffer,
                                            std::function<void(const QString&)> onStatus)
{
    // Planned anew with no recorded model or version passed in, so the decision to install rests
    // on what the frame says now.
    const FirmwarePlan plan = co_await planFrameFirmware(cache, true);
    if (!plan.frameAnswered || !plan.recordedDisplayModel)
        co_return refusal(firmware_texts::noModel);
    const QString model = *plan.recordedDisplayModel;
    if (onModel)
        onModel(model);

    const auto offer = plan.offer(enablePreview);
    if (!offer || !cache)
        co_return refusal(firmware_texts::noUpdate);
    if (onOffer)
        onOffer(*offer);

    const QString frameVersion = plan.recordedFrameVersion.value_or(QString());
    switch (plan.relation(enablePreview)) {
    case FirmwareRelation::newer: break;
    case FirmwareRelation::same:
        if (!force)
            co_return refusal(
                QStringLiteral("Your frame already has version %1. Nothing was installed.").arg(frameVersion));
        break;
    // Three gates in this order: force, the floor, allowDowngrade. The floor comes before
    // allowDowngrade, so neither flag overrides it. From 3.0.0, an offer of 2.9.0 is refused even
    // with both flags, while 2.9.1 goes on with both.
    case FirmwareRelation::older:
        if (!force) {
            co_return refusal(QStringLiteral("Your frame has version %1, which is newer than the release for it (%2). "
                                             "Nothing was installed.")
                                  .arg(frameVersion, offer->version));
        }
        if (const auto text = plan.downgradeRefusal(enablePreview))
            co_return refusal(*text);
        if (!allowDowngrade) {
            co_return refusal(QStringLiteral("This would install %1 over the newer %2 on your frame. Nothing was "
                                             "installed.")
                                  .arg(offer->version, frameVersion));
        }
        break;
    case FirmwareRelation::unknown:
        if (!force) {
            co_return refusal(QStringLiteral("Your frame did not report its version, so nothing was installed. "
                                             "Reconnect and try again, or use Force Re-Flash."));
        }
        // The frame may be at or above the floor: nothing below it goes on.
        if (const auto text = plan.downgradeRefusal(enablePreview))
            co_return refusal(*text);
        break;
    case FirmwareRelation::nothing: co_return refusal(firmware_texts::noUpdate);
    }

    auto bytes = cache->getFirmwareBytesForVersion(offer->version, model);
    if (!bytes) {
        if (onStatus)
            onStatus(QStringLiteral("Downloading version %1...").arg(offer->version));
        const auto downloaded = co_await cache->downloadFirmware(*offer, model);
        if (downloaded)
            bytes = cache->getFirmwareBytesForVersion(offer->version, model);
        if (!downloaded || !bytes)
            co_return refusal(firmware_texts::noUpdate);
    }
    // A mismatch message deletes the cached image at the end; other failures keep it, so a retry
    // needs no new download. The size is compared only for an offer without a checksum, as a
    // digest covers the length too.
    FirmwareUploadResult outcome;
    if (!offer->checksum && offer->binarySize > 0 && offer->binarySize != bytes->size()) {
        outcome = refusal(firmware_texts::mismatch);
    } else {
        std::optional<QString> refused;
        if (confirmTarget) {
            QCoro::Task<std::optional<QString>> confirming = confirmTarget();
            refused = co_await std::move(confirming);
        }
        // Leaves before the cleanup below, so the image stays cached when the target was not
        // confirmed.
        if (refused)
            co_return refusal(*refused);
        if (onStatus)
            onStatus(QStringLiteral("Sending version %1 to your frame...").arg(offer->version));
        outcome = co_await uploadFirmwareToFrame(model, offer->checksum, *bytes);
    }
    // A damaged image goes, so the next attempt downloads it again.
    if (!outcome.success && outcome.message == firmware_texts::mismatch)
        cache->deleteCachedVersion(offer->version, model);
    co_return outcome;
}

QCoro::Task<FirmwareUploadResult>
FirmwareInstallService::uploadFirmwareToFrame(QString model, std::optional<QString> expectedChecksum, QByteArray bytes)
{
    if (!isKnownPanelModel(model))
        co_return refusal(firmware_texts::noModel);
    if (bytes.isEmpty())
        co_return refusal(firmware_texts::mismatch);
    const QString digest = sha256Hex(bytes);
    // The published digest is trimmed and lowered before the plain text comparison, so spaces
    // around it or capitals in it do not matter. A release without one gives an empty string and
    // is refused.
    const QString expected = expectedChecksum.value_or(QString()).trimmed().toLower();
    // Code for the frame goes out only when it is exactly what was published.
    if (expected.isEmpty() || expected != digest)
        co_return refusal(firmware_texts::mismatch);

    if (!_frame)
        co_return FirmwareUploadResult{false, firmware_texts::notIntact, QStringLiteral("no frame to send to")};
    const std::shared_ptr<FrameApClient> frame = _frame;
    QCoro::Task<FirmwareAnswer> sending = frame->uploadFirmware(bytes, digest, model, _uploadTimeoutMs);
    const FirmwareAnswer sent = co_await std::move(sending);
    if (!sent.answered) {
        const auto error = static_cast<QNetworkReply::NetworkError>(sent.networkError);
        const QString text = sent.error;
        // Qt reports an expired transfer timeout as a cancelled operation, so both codes are read
        // as a timeout. This comes before the restart test: a timed-out upload counts as failed
        // even if all bytes had gone out.
        if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError)
            co_return FirmwareUploadResult{false, firmware_texts::notIntact, QStringLiteral("timed out")};
        // The frame restarts as soon as it has the image, dropping the connection.
        const bool restartedAfterImage =
            sent.fullySent
            && (error == QNetworkReply::ConnectionRefusedError || error == QNetworkReply::HostNotFoundError);
        // A refused connection or an unknown host counts as a restart only after the whole image
        // went out; before that, it means the frame was not reached. The text tells the user to
        // check the version, since no answer confirmed it.
        if (error == QNetworkReply::RemoteHostClosedError || text.contains(QLatin1String("Connection reset"))
            || text.contains(QLatin1String("Connection closed")) || restartedAfterImage)
            co_return FirmwareUploadResult{true, firmware_texts::sentThenSilent, text};
        co_return FirmwareUploadResult{false, firmware_texts::notIntact, text};
    }

    const int status = sent.status;
    const QByteArray body = sent.body;
    std::optional<QString> frameStatus;
    std::optional<QString> frameDetail;
    // A body that is not a JSON object leaves both values empty. A null field counts as absent,
    // and "error" is preferred to "message".
    if (const auto json = parseJson(body); json && json->is_object()) {
        if (auto it = json->find("status"); it != json->end() && !it->is_null())
            frameStatus = jsonAsText(*it).toLower();
        if (auto it = json->find("error"); it != json->end() && !it->is_null())
            frameDetail = jsonAsText(*it);
        else if (auto m = json->find("message"); m != json->end() && !m->is_null())
            frameDetail = jsonAsText(*m);
    }
    if (status != 200) {
        co_return FirmwareUploadResult{false, messageForFrameError(frameDetail),
                                       frameDetail ? frameDetail : QStringLiteral("HTTP %1").arg(status)};
    }
    // A 200 can still carry a refusal. With the status "Failed" and the message "Checksum error",
    // the status is lowered to failed and the message selects notIntact. An answer with no status
    // counts as accepted.
    if (frameStatus && *frameStatus != QLatin1String("ok") && *frameStatus != QLatin1String("success")) {
        co_return FirmwareUploadResult{false, messageForFrameError(frameDetail),
                                       frameDetail ? frameDetail : QString::fromUtf8(body)};
    }
    co_return FirmwareUploadResult{true, firmware_texts::sent, std::nullopt};
}

} // namespace tavelo
