#pragma once
// A local photo file drawn through the photo's saved crop for the frame's
// orientation, so a tile shows what the frame will show. The whole image is
// decoded at the size it is drawn (never at full size), off the UI thread,
// and shifted so the crop rectangle fills the box.

#include "tavelo_shared/models/crop_parameters.h"

#include <QImage>
#include <QRectF>
#include <QSize>
#include <QWidget>

#include <functional>
#include <optional>

namespace tavelo {

struct ImageEnhancementSettings;

// The crop for the frame's orientation, else the other orientation's, else none.
std::optional<CropParameters> pickThumbnailCrop(const ImageEnhancementSettings& settings, bool isLandscape);

// Whether drawing through the crop differs from drawing the plain file: a
// usable crop that is not the whole image unrotated.
bool thumbnailCropApplies(const std::optional<CropParameters>& crop);

// Where the whole image lies in a box so that the crop rectangle covers it,
// centred, and how wide to decode it for that.
struct CroppedThumbnailLayout {
    QSizeF box;   // the box, 200 wherever the offered size is unusable
    QRectF drawn; // the whole image in box coordinates
    int decodeWidth = 0;
};
CroppedThumbnailLayout croppedThumbnailLayout(const CropParameters& crop, QSizeF offered);

// The picture a box of `box` shows: through the crop when it applies, else
// the file decoded at `cacheWidth` and cover-fitted. A null image when the
// file cannot be decoded. Safe on any thread.
QImage renderCroppedThumbnail(const QString& path, const std::optional<CropParameters>& crop, QSize box,
                              int cacheWidth);

class CroppedFileThumbnail : public QWidget
{
    Q_OBJECT
public:
    // Made when the file cannot be decoded; fills the thumbnail.
    using PlaceholderBuilder = std::function<QWidget*(QWidget* parent)>;

    CroppedFileThumbnail(QString file, std::optional<CropParameters> crop, int cacheWidth,
                         PlaceholderBuilder placeholderBuilder, QWidget* parent = nullptr);
    ~CroppedFileThumbnail() override;

    bool usesCrop() const { return _usesCrop; }
    // The layout for the current size (crop path only).
    CroppedThumbnailLayout cropLayout() const;
    // The width the file is (or was last) decoded at.
    int decodeWidth() const { return _decodeWidth; }
    bool isLoaded() const { return !_picture.isNull(); }
    bool showsPlaceholder() const { return _placeholder != nullptr; }
    // Rounded corners the picture is cut to; square by default.
    void setCornerRadius(qreal radius);

signals:
    // A decode finished, with a picture or with the placeholder.
    void loaded();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void _load();
    void _finish(QImage image, int generation);

    QString _file;
    std::optional<CropParameters> _crop;
    int _cacheWidth;
    PlaceholderBuilder _placeholderBuilder;
    bool _usesCrop = false;
    int _decodeWidth = 0;
    int _generation = 0;
    QImage _picture; // decoded, not yet scaled to the box
    qreal _cornerRadius = 0;
    QWidget* _placeholder = nullptr;
};

} // namespace tavelo
