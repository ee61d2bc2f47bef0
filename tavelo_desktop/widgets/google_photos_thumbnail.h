#pragma once
// The thumbnail of a photo picked through the photo-library picker (no file
// on disk): fetched from the picker source once, when the view is first
// shown; the placeholder while it loads and whenever it cannot be had.
//     auto* tile = new GooglePhotosThumbnail(photo, pickerSource, nullptr, {}, parent);

#include "tavelo_desktop/models/tavelo_image_info.h"
#include "tavelo_desktop/widgets/thumbnail_view.h"

#include <QCoro/QCoroTask>

#include <memory>

namespace tavelo {

class GooglePhotosSource;

class GooglePhotosThumbnail : public ThumbnailView
{
    Q_OBJECT
public:
    // `placeholder` is taken over; none gives the usual dim image icon.
    GooglePhotosThumbnail(TaveloImageInfo image, std::shared_ptr<GooglePhotosSource> source, QWidget* placeholder,
                          Look look = {}, QWidget* parent = nullptr);

    const TaveloImageInfo& image() const { return _image; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QCoro::Task<> _loadThumbnail();

    TaveloImageInfo _image;
    std::shared_ptr<GooglePhotosSource> _source;
    bool _started = false;
};

} // namespace tavelo
