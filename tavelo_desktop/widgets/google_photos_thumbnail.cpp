#include "tavelo_desktop/widgets/google_photos_thumbnail.h"

#include "tavelo_desktop/services/image_sources/google_photos_source.h"

#include <QPointer>

#include <exception>

namespace tavelo {

GooglePhotosThumbnail::GooglePhotosThumbnail(TaveloImageInfo image, std::shared_ptr<GooglePhotosSource> source,
                                             QWidget* placeholder, Look look, QWidget* parent)
    : ThumbnailView(placeholder, look, parent), _image(std::move(image)), _source(std::move(source))
{
}

void GooglePhotosThumbnail::showEvent(QShowEvent* event)
{
    ThumbnailView::showEvent(event);
    if (_started)
        return;
    // One load per view, never retried: a new view loads again.
    _started = true;
    _loadThumbnail();
}

QCoro::Task<> GooglePhotosThumbnail::_loadThumbnail()
{
    QPointer<GooglePhotosThumbnail> self(this);
    // Held here, so a source dropped meanwhile still answers.
    std::shared_ptr<GooglePhotosSource> source = _source;
    std::optional<QByteArray> bytes;
    bool failed = !source;
    if (source) {
        try {
            QCoro::Task<std::optional<QByteArray>> fetching = source->fetchThumbnailBytes(_image);
            bytes = co_await std::move(fetching);
        } catch (const std::exception&) {
            failed = true; // the source logs its own download errors
        } catch (...) {
            failed = true;
        }
    }
    if (!self)
        co_return;
    if (failed || !bytes)
        showFailure();
    else
        showBytes(*bytes);
}

} // namespace tavelo
