#pragma once
// Installs a cached firmware release on a frame over the frame's own access
// point: asks the frame its panel and version, plans what could be installed,
// refuses what must not be, and uploads the image to "/upload_firmware".
// Create one where it is needed, with the frame client FrameGate gave for the
// frame's firmware; without one it asks the frame nothing and sends nothing.

#include "tavelo_shared/services/firmware_version.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tavelo {

class FrameApClient;
class SharedFirmwareCache;

// Versions below this cannot be installed over a frame at or above it.
inline const QString kFirmwareDowngradeFloor = QStringLiteral("2.9.1");

// The offer against the frame's version.
enum class FirmwareRelation { newer, same, older, unknown, nothing };
QString firmwareRelationText(FirmwareRelation relation); // "FirmwareRelation.newer"

// What could be installed on a frame.
struct FirmwarePlan {
    std::optional<QString> recordedDisplayModel;
    bool frameAnswered = false;
    std::optional<QString> recordedFrameVersion;
    std::optional<FirmwareVersion> stable;
    std::optional<FirmwareVersion> preview;
    bool stableCached = false;
    bool previewCached = false;
    std::optional<QString> releaseListError; // the release list could not be fetched, and why

    bool previewIsNewer() const;
    std::optional<FirmwareVersion> offer(bool enablePreview) const;
    FirmwareRelation relation(bool enablePreview) const;
    bool offerCached(bool enablePreview) const;
    std::optional<QString> forceReflashLine(bool enablePreview) const;
    std::optional<QString> downgradeRefusal(bool enablePreview) const;
    // Reads again whether the releases' images are in the cache (an install downloads what it sends).
    void readCachedImages(const SharedFirmwareCache& cache);
};

struct FirmwareUploadResult {
    bool success = false;
    QString message;
    std::optional<QString> detail; // the frame's or the connection's words, for the log
};

// The user texts of the install.
namespace firmware_texts {
inline const QString noModel = QStringLiteral(
    "Your frame did not say which size it is, so nothing was installed. Connect to the frame and try again.");
inline const QString noUpdate = QStringLiteral(
    "No update is ready on this computer. Connect to the internet so the app can download it, then connect to the "
    "frame and try again.");
inline const QString mismatch = QStringLiteral(
    "The update file on this computer does not match the released one, so nothing was installed. Connect to the "
    "internet, then try again.");
inline const QString notIntact = QStringLiteral(
    "The update did not reach the frame intact, so nothing was installed. Keep the computer close to the frame and "
    "try again.");
inline const QString otherSize =
    QStringLiteral("That firmware is for the other Tavelo size, so nothing was installed.");
inline const QString couldNotInstall = QStringLiteral(
    "Your frame could not install the update, and nothing was changed. Try again; if it keeps happening, contact "
    "Tavelo support.");
inline const QString sent = QStringLiteral("Update sent. Your frame is restarting.");
inline const QString sentThenSilent = QStringLiteral(
    "Update sent. The frame stopped answering, which usually means it is restarting. Reconnect in a minute to check "
    "its version.");
} // namespace firmware_texts

// The panel model named by a "/transfer_info" answer: its "display_model",
// else the panel image size under "binary_size".
std::optional<QString> frameDisplayModelFromTransferInfo(const QByteArray& body);

// Refusal text when the offer would take a frame at or above the floor below
// it. A frame that did not report its version is refused any offer below the
// floor too: it may well be above it.
std::optional<QString> firmwareDowngradeRefusal(const std::optional<QString>& frameVersion,
                                                const QString& offerVersion);

// The user text for what a frame said when it refused an upload.
QString messageForFrameError(const std::optional<QString>& detail);

class FirmwareInstallService
{
public:
    explicit FirmwareInstallService(std::shared_ptr<FrameApClient> frame);
    ~FirmwareInstallService();

    void setQuestionTimeoutMs(int ms) { _questionTimeoutMs = ms; }
    void setUploadTimeoutMs(int ms) { _uploadTimeoutMs = ms; }
    // Asked by updateFrameFirmware right before the image goes out (a download
    // may have taken a while): a reason not to send it, none to go on.
    std::function<QCoro::Task<std::optional<QString>>()> confirmTarget;

    QCoro::Task<std::optional<QString>> fetchFrameDisplayModel();
    QCoro::Task<std::optional<QString>> fetchFrameFirmwareVersion();

    QCoro::Task<FirmwarePlan> planFrameFirmware(SharedFirmwareCache* cache, bool askFrame = true,
                                                std::optional<QString> recordedDisplayModel = std::nullopt,
                                                std::optional<QString> recordedFrameVersion = std::nullopt);

    QCoro::Task<FirmwareUploadResult> updateFrameFirmware(SharedFirmwareCache* cache, bool enablePreview, bool force,
                                                          bool allowDowngrade,
                                                          std::function<void(const QString&)> onModel,
                                                          std::function<void(const FirmwareVersion&)> onOffer,
                                                          std::function<void(const QString&)> onStatus);

    // Uploads an image whose SHA-256 matches the published digest; without a
    // digest nothing is sent.
    QCoro::Task<FirmwareUploadResult> uploadFirmwareToFrame(QString model, std::optional<QString> expectedChecksum,
                                                            QByteArray bytes);

private:
    std::shared_ptr<FrameApClient> _frame;
    int _questionTimeoutMs = 5'000;
    int _uploadTimeoutMs = 300'000;
};

} // namespace tavelo
