#pragma once
// Turning one library photo into a frame's panel image on this computer:
// its bytes from the file or its source, its saved settings (AI copy, crop,
// photo or graphic values), and the small preview the frame keeps with it.
// Shared by a frame screen's single send and its batch.

#include "tavelo_desktop/models/tavelo_image_info.h"
#include "tavelo_shared/models/image_enhancement_settings.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace tavelo {

class ConnectionDetector;
class ImageSourceManager;
struct DefaultEnhancements;

struct LoadedPhoto {
    QByteArray bytes;
    QString keyText; // the local path, else the identifier
};

// A file by its path; otherwise the bytes from the first source of the
// photo's type ("Source not found" without one).
QCoro::Task<LoadedPhoto> loadLibraryPhoto(TaveloImageInfo photo, ImageSourceManager& sources);

// The values a photo with custom settings is processed with; none means the
// processor's own defaults. An AI copy is processed uncropped.
std::optional<EnhancementProcessingArguments> libraryProcessingArguments(const ImageEnhancementSettings& settings,
                                                                         bool hasCustomSettings, bool isLandscape,
                                                                         const DefaultEnhancements& defaults,
                                                                         bool usingAiCopy);

// What a library photo is processed from: its AI copy when the settings name
// one that exists, else the loaded bytes.
struct ProcessingInput {
    QByteArray bytes;
    bool usingAiCopy = false;
    bool aiCopyMissing = false; // named but not there
};
ProcessingInput processingInput(const QByteArray& loaded, const ImageEnhancementSettings& settings);

// The frame's panel image (960,000 bytes), processed in a worker.
QCoro::Task<QByteArray> processLibraryPhoto(QByteArray bytes, bool isLandscape,
                                            std::optional<EnhancementProcessingArguments> arguments);

// A JPEG 200 px on its longer side (quality 70) as Base64; none when the
// bytes cannot be decoded. The task makes it in a worker.
std::optional<QString> thumbnailBase64Now(const QByteArray& bytes);
QCoro::Task<std::optional<QString>> thumbnailBase64(QByteArray bytes);

// A JPEG 400 px on its longer side (quality 85), the photo's picture on this
// computer once it is on the frame; empty when the bytes cannot be decoded.
QByteArray localThumbnailJpeg(const QByteArray& bytes);

// Keeps the connection detector's polling paused until resume() or the end
// of the scope, whichever comes first, so no way out of a send leaves it off.
class PollingPause
{
public:
    explicit PollingPause(std::shared_ptr<ConnectionDetector> detector);
    ~PollingPause();
    PollingPause(const PollingPause&) = delete;
    PollingPause& operator=(const PollingPause&) = delete;
    void resume();

private:
    std::shared_ptr<ConnectionDetector> _detector;
};

} // namespace tavelo
