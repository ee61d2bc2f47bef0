/*
 * Carries one library photo through the steps of a send. loadLibraryPhoto gets the bytes,
 * processingInput may swap in the AI copy, libraryProcessingArguments turns the settings into
 * values, and processLibraryPhoto runs the processor with them or, when there are none, with its
 * defaults. The thumbnail functions work from encoded bytes on their own. PollingPause is held
 * around a send to keep the connection detector quiet.
 */
#include "tavelo_desktop/screens/frame_detail/frame_photo_sender.h"

#include "tavelo_desktop/models/prepared_photo.h"
#include "tavelo_desktop/services/frames_link/connection_detector.h"
#include "tavelo_desktop/services/image_sources/image_source.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/processing/eink_app_processor.h"
#include "tavelo_desktop/services/processing/photo_file.h"
#include "tavelo_desktop/widgets/thumbnail_loader.h"

#include <QBuffer>
#include <QCoroFuture>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QImage>
#include <QtConcurrent/QtConcurrentRun>

#include <stdexcept>

namespace tavelo {

QCoro::Task<LoadedPhoto> loadLibraryPhoto(TaveloImageInfo photo, ImageSourceManager& sources)
{
    if (photo.localPath) {
        const QString path = *photo.localPath;
        QFuture<QByteArray> reading = QtConcurrent::run([path] {
            PhotoFileRead read = readPhotoFile(path);
            // Thrown in the worker and raised again at the co_await, so an unreadable file reaches
            // the caller as an exception, just as a missing source does.
            if (read.error)
                throw std::runtime_error(read.error->toStdString());
            return std::move(read.bytes);
        });
        QByteArray bytes = co_await std::move(reading);
        co_return LoadedPhoto{std::move(bytes), path};
    }
    // A shared copy keeps the source alive during the fetch, even if the manager's list changes
    // meanwhile.
    std::shared_ptr<ImageSource> source;
    for (const auto& candidate : sources.sources()) {
        if (candidate->sourceType() == photo.source) {
            source = candidate;
            break;
        }
    }
    if (!source)
        throw std::runtime_error("Source not found");
    QCoro::Task<QByteArray> fetching = source->fetchImageBytes(photo);
    QByteArray bytes = co_await std::move(fetching);
    co_return LoadedPhoto{std::move(bytes), photo.id};
}

std::optional<EnhancementProcessingArguments> libraryProcessingArguments(const ImageEnhancementSettings& settings,
                                                                         bool hasCustomSettings, bool isLandscape,
                                                                         const DefaultEnhancements& defaults,
                                                                         bool usingAiCopy)
{
    if (!hasCustomSettings)
        return std::nullopt;
    EnhancementProcessingArguments arguments = settings.processingArguments(isLandscape, defaults);
    if (usingAiCopy)
        arguments.customCrop.reset();
    // A direct send carries no colour mix.
    arguments.colorMixerHues.clear();
    arguments.colorMixerSaturations.clear();
    arguments.colorMixerLuminances.clear();
    return arguments;
}

ProcessingInput processingInput(const QByteArray& loaded, const ImageEnhancementSettings& settings)
{
    // Three outcomes: a named copy that opens is used; a named copy that does not open gives the
    // loaded bytes with aiCopyMissing set, so the caller can tell; no name, or an empty one, gives
    // the loaded bytes with both flags false.
    if (settings.aiEnhancedPath && !settings.aiEnhancedPath->isEmpty()) {
        QFile file(*settings.aiEnhancedPath);
        if (file.open(QIODevice::ReadOnly))
            return {file.readAll(), true, false};
        return {loaded, false, true};
    }
    return {loaded, false, false};
}

QCoro::Task<QByteArray> processLibraryPhoto(QByteArray bytes, bool isLandscape,
                                            std::optional<EnhancementProcessingArguments> arguments)
{
    if (arguments) {
        QCoro::Task<QByteArray> running =
            EinkAppProcessor::processWithSettings(std::move(bytes), isLandscape, *arguments, false);
        co_return co_await std::move(running);
    }
    QCoro::Task<QByteArray> running = EinkAppProcessor::process(std::move(bytes), isLandscape);
    co_return co_await std::move(running);
}

namespace {

// Decoded no larger than needed: the width bounded, the orientation applied.
QImage decodedForThumbnail(const QByteArray& bytes, int longerSide)
{
    // Twice the wanted side, so 400 for a thumbnail of 200 and 800 for one of 400, which leaves
    // the final smooth scaling some detail to work with.
    return ThumbnailLoader::decodeBytes(bytes, longerSide * 2);
}

} // namespace

std::optional<QString> thumbnailBase64Now(const QByteArray& bytes)
{
    return PreparedPhoto::thumbnailFrom(decodedForThumbnail(bytes, 200));
}

QCoro::Task<std::optional<QString>> thumbnailBase64(QByteArray bytes)
{
    QFuture<std::optional<QString>> making = QtConcurrent::run([bytes] { return thumbnailBase64Now(bytes); });
    co_return co_await std::move(making);
}

QByteArray localThumbnailJpeg(const QByteArray& bytes)
{
    const QImage image = decodedForThumbnail(bytes, 400);
    if (image.isNull())
        return {};
    // Keeps the proportions within a 400 square: 800 x 600 becomes 400 x 300. It enlarges too, so
    // 200 x 100 becomes 400 x 200.
    const QImage small = image.scaled(400, 400, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    // RGB888 has no alpha channel, which JPEG could not store. A failed write gives the same empty
    // result as undecodable bytes.
    if (!small.convertToFormat(QImage::Format_RGB888).save(&buffer, "JPEG", 85))
        return {};
    return jpeg;
}

PollingPause::PollingPause(std::shared_ptr<ConnectionDetector> detector) : _detector(std::move(detector))
{
    // A null detector is allowed; the pause then does nothing from start to end.
    if (_detector)
        _detector->pausePolling();
}

PollingPause::~PollingPause() { resume(); }

void PollingPause::resume()
{
    // The member is emptied before the call, so the destructor after an explicit resume(), or a
    // second resume(), does nothing. Each pause is matched by one resume.
    if (auto detector = std::exchange(_detector, nullptr))
        detector->resumePolling();
}

} // namespace tavelo
