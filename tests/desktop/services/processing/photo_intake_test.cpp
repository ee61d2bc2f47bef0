// The one intake step: how far a JPEG or a RAW file is reduced while it is
// decoded, and that the part asked for still lands where the photo has it.
#include "tavelo_desktop/services/processing/photo_intake.h"

#include "tests/support/oriented_photos.h"
#include "tests/support/photo_fixtures.h"

#include <gtest/gtest.h>

#include <QImage>

namespace tavelo {
namespace {

TEST(PhotoIntake, JpegReductionKeepsThePartAtLeastAsLargeAsItIsDrawn)
{
    struct Case {
        QSizeF part;
        QSize drawn;
        int reduction;
    };
    const Case cases[] = {
        {{2160, 2880}, {1200, 1600}, 1}, // the centre of a 5120 x 2880 photo on a portrait panel
        {{3840, 2880}, {1600, 1200}, 2}, // the same photo on a landscape panel
        {{9600, 12800}, {1200, 1600}, 8},
        {{4800, 6400}, {1200, 1600}, 4},
        {{4799, 6400}, {1200, 1600}, 2}, // a quarter would leave it a column short
        {{1000, 1000}, {1200, 1600}, 1}, // enlarged: nothing to save
        {{4000, 3000}, {}, 1},           // no drawn size: full resolution
    };
    for (const Case& c : cases)
        EXPECT_EQ(PhotoIntake::jpegReduction(c.part, c.drawn), c.reduction) << c.part.width() << "x" << c.part.height();
}

TEST(PhotoIntake, LargeJpegComesBackReducedWithThePartWhereThePhotoHasIt)
{
    // Left quarter red, the middle green, right quarter blue.
    const QImage photo = test::makeImage(4000, 3000, [](int x, int) {
        return x < 1000 ? QColor(255, 0, 0) : x < 3000 ? QColor(0, 255, 0) : QColor(0, 0, 255);
    });
    const QByteArray jpeg = test::encode(photo, "jpeg", 95);

    const IntakePicture whole = PhotoIntake::read(jpeg, {.region = {}, .drawnSize = QSize(1000, 750)});
    EXPECT_EQ(whole.fullSize, QSize(4000, 3000));
    EXPECT_EQ(whole.image.size(), QSize(1000, 750));
    EXPECT_EQ(whole.region, QRectF(0, 0, 1000, 750));

    // Only the middle half, drawn at 500 x 750: decoded at a quarter, the
    // part is the green middle and lies inside the decoded picture.
    const auto middle = [](QSize upright) { return QRectF(upright.width() / 4.0, 0, upright.width() / 2.0, upright.height()); };
    const IntakePicture part = PhotoIntake::read(jpeg, {.region = middle, .drawnSize = QSize(500, 750)});
    EXPECT_EQ(part.fullSize, QSize(4000, 3000));
    EXPECT_LE(part.image.width(), 1000 / 2 + 1) << "only the columns of the part are decoded";
    EXPECT_NEAR(part.region.width(), 500, 1e-9);
    EXPECT_NEAR(part.region.height(), 750, 1e-9);
    ASSERT_TRUE(QRectF(0, 0, part.image.width(), part.image.height()).contains(part.region));
    const QImage shown = part.image.copy(part.region.toAlignedRect());
    for (const QPoint p : {QPoint(5, 5), QPoint(250, 375), QPoint(494, 744)})
        EXPECT_GT(shown.pixelColor(p).green(), 200) << p.x() << "," << p.y();
    EXPECT_LT(shown.pixelColor(2, 375).red(), 60);
    EXPECT_LT(shown.pixelColor(shown.width() - 3, 375).blue(), 60);

    // Without a drawn size nothing is reduced.
    EXPECT_EQ(PhotoIntake::read(jpeg).image.size(), QSize(4000, 3000));
}

TEST(PhotoIntake, RawDevelopsAtHalfSizeWhenThatCoversTheDrawnSize)
{
    const QByteArray dng = test::tinyDng();
    const IntakePicture full = PhotoIntake::read(dng);
    ASSERT_FALSE(full.image.isNull());
    EXPECT_EQ(full.fullSize, full.image.size());

    const QSize small(full.image.width() / 4, full.image.height() / 4);
    const IntakePicture half = PhotoIntake::read(dng, {.region = {}, .drawnSize = small});
    EXPECT_LE(std::abs(half.image.width() - full.image.width() / 2), 1);
    EXPECT_LE(std::abs(half.fullSize.width() - full.fullSize.width()), 1);
    EXPECT_NEAR(half.region.width(), half.image.width(), 1.0);
    // Bright on the left, dark on the right at either size.
    const int w = half.image.width(), h = half.image.height();
    EXPECT_GT(test::meanChannel(half.image, QRect(2, 2, w / 2 - 4, h - 4), 1),
              test::meanChannel(half.image, QRect(w / 2 + 2, 2, w / 2 - 4, h - 4), 1) + 50);

    // Drawn larger than half: developed whole.
    EXPECT_EQ(PhotoIntake::read(dng, {.region = {}, .drawnSize = full.image.size()}).image.size(), full.image.size());
}

TEST(PhotoIntake, JpegClaimingTooManyPixelsIsRefusedBeforeDecoding)
{
    QByteArray jpeg = test::encode(test::makeImage(16, 16, [](int, int) { return Qt::gray; }), "jpeg", 90);
    // The frame header (SOF0, FFC0) holds the height and width after its length and precision.
    const qsizetype sof = jpeg.indexOf(QByteArray("\xFF\xC0", 2));
    ASSERT_GT(sof, 0);
    for (const qsizetype at : {sof + 5, sof + 7}) {
        jpeg[at] = static_cast<char>(0xEA); // 60000
        jpeg[at + 1] = static_cast<char>(0x60);
    }
    try {
        PhotoIntake::read(jpeg, {.region = {}, .drawnSize = QSize(1200, 1600)});
        FAIL() << "decoded";
    } catch (const ImageDecodeError& e) {
        EXPECT_NE(std::string(e.what()).find("Image too large: 60000x60000"), std::string::npos) << e.what();
    }
}

} // namespace
} // namespace tavelo
