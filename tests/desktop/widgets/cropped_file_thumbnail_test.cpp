// A photo file drawn through its saved crop: which crop is chosen, where the
// whole image lies so the crop fills the box, how wide it is decoded, and
// when the plain file is drawn instead.
#include "tavelo_desktop/widgets/cropped_file_thumbnail.h"

#include "tavelo_shared/models/image_enhancement_settings.h"
#include "tests/support/app_services_fixture.h"

#include <QLabel>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tavelo;

namespace {

CropParameters crop(double x, double y, double w, double h, double ow, double oh, double rotation = 0)
{
    CropParameters c;
    c.x = x;
    c.y = y;
    c.width = w;
    c.height = h;
    c.originalWidth = ow;
    c.originalHeight = oh;
    c.rotationDegrees = rotation;
    return c;
}

TEST(CroppedFileThumbnail, TheFramesOrientationFirstThenTheOther)
{
    ImageEnhancementSettings settings;
    EXPECT_FALSE(pickThumbnailCrop(settings, true).has_value());
    settings.portraitCrop = crop(1, 2, 30, 40, 100, 100);
    EXPECT_EQ(pickThumbnailCrop(settings, true), settings.portraitCrop);
    settings.landscapeCrop = crop(5, 5, 40, 30, 100, 100);
    EXPECT_EQ(pickThumbnailCrop(settings, true), settings.landscapeCrop);
    EXPECT_EQ(pickThumbnailCrop(settings, false), settings.portraitCrop);
}

TEST(CroppedFileThumbnail, TheCropRectangleCoversTheBoxCentred)
{
    // The left half of a 4000 x 3000 photo in a 200 x 200 box.
    const CroppedThumbnailLayout layout = croppedThumbnailLayout(crop(0, 0, 2000, 3000, 4000, 3000), QSizeF(200, 200));
    EXPECT_EQ(layout.drawn, QRectF(0, -50, 400, 300));
    EXPECT_EQ(layout.decodeWidth, 400);
    // An unusable box counts as 200 on that side; the decode width stays within 64..1600.
    EXPECT_EQ(croppedThumbnailLayout(crop(0, 0, 2000, 3000, 4000, 3000), QSizeF(-1, qQNaN())).box, QSizeF(200, 200));
    EXPECT_EQ(croppedThumbnailLayout(crop(0, 0, 10, 10, 4000, 3000), QSizeF(200, 200)).decodeWidth, 1600);
    EXPECT_EQ(croppedThumbnailLayout(crop(0, 0, 4000, 3000, 4000, 3000), QSizeF(4, 3)).decodeWidth, 64);
}

TEST(CroppedFileThumbnail, OnlyACropThatChangesThePictureApplies)
{
    EXPECT_FALSE(thumbnailCropApplies(std::nullopt));
    EXPECT_FALSE(thumbnailCropApplies(crop(0, 0, 4000, 3000, 4000, 3000)));
    EXPECT_TRUE(thumbnailCropApplies(crop(0, 0, 4000, 3000, 4000, 3000, 90)));
    EXPECT_TRUE(thumbnailCropApplies(crop(10, 0, 3990, 3000, 4000, 3000)));
    EXPECT_FALSE(thumbnailCropApplies(crop(10, 0, 0, 3000, 4000, 3000)));
}

TEST(CroppedFileThumbnail, TheWidgetDecodesAtTheDrawnWidthAndFallsBackOnThePlaceholder)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("wide.png");
    QImage image(800, 600, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(file));

    CroppedFileThumbnail cropped(file, crop(0, 0, 400, 600, 800, 600), 400, nullptr);
    cropped.resize(200, 200);
    cropped.show();
    ASSERT_TRUE(tavelo::testing::waitFor([&] { return cropped.isLoaded() && cropped.decodeWidth() == 400; }));
    EXPECT_TRUE(cropped.usesCrop());
    EXPECT_EQ(cropped.cropLayout().drawn, QRectF(0, -50, 400, 300));
    EXPECT_EQ(cropped.grab().toImage().pixelColor(100, 100), QColor(Qt::red));

    // The whole image unrotated: the plain file at the caller's width.
    CroppedFileThumbnail plain(file, crop(0, 0, 800, 600, 800, 600), 400, nullptr);
    EXPECT_FALSE(plain.usesCrop());
    EXPECT_EQ(plain.decodeWidth(), 400);

    CroppedFileThumbnail broken(dir.filePath("missing.png"), std::nullopt, 400,
                                [](QWidget* parent) { return new QLabel(QStringLiteral("none"), parent); });
    broken.show();
    ASSERT_TRUE(tavelo::testing::waitFor([&] { return broken.showsPlaceholder(); }));
    EXPECT_FALSE(broken.isLoaded());

    // Drawn for a grid tile: the crop fills the tile.
    const QImage tile = renderCroppedThumbnail(file, crop(0, 0, 400, 600, 800, 600), QSize(150, 200), 400);
    EXPECT_EQ(tile.size(), QSize(150, 200));
    EXPECT_TRUE(renderCroppedThumbnail(dir.filePath("missing.png"), std::nullopt, QSize(150, 200), 400).isNull());
}

} // namespace
