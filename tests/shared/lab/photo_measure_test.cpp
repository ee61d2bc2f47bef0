// Photo measurement on its coarse grid, and the measured tune built from it
// and the cloud analysis' classification.

#include "tavelo_shared/lab/photo_measure.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

using namespace tavelo;

namespace {

QImage flat(int w, int h, QColor colour)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// A measurement built field by field, for the tune's decisions.
PhotoMeasurement greyMidtones(double p50 = 118)
{
    // The neutral starting point: a median of 118 asks for no brightness change, so a test sees
    // only the effect of the fields it alters.
    PhotoMeasurement m;
    m.lumaP1 = 10;
    m.lumaP5 = 30;
    m.lumaP50 = p50;
    m.lumaP95 = 220; // range 190: no contrast change
    m.meanR = m.meanG = m.meanB = 120;
    m.meanSaturation = 0.35; // no saturation change
    m.sampleCount = 12000;
    m.colorfulShare = 0.5;
    return m;
}

} // namespace

TEST(MeasurePhoto, GridStepFollowsThePhotoSize)
{
    // 1200 x 1000: step round(sqrt(100)) = 10 -> 120 x 100 samples.
    EXPECT_EQ(measurePhoto(flat(1200, 1000, Qt::gray)).sampleCount, 12000);
    // 4000 x 3000: step round(sqrt(1000)) = 32 -> ceil(4000/32) x ceil(3000/32) = 125 x 94.
    EXPECT_EQ(measurePhoto(flat(4000, 3000, Qt::gray)).sampleCount, 125 * 94);
    // Small photos sample every pixel.
    EXPECT_EQ(measurePhoto(flat(50, 40, Qt::gray)).sampleCount, 2000);
    // The step comes from width x height / 12,000. Here its root rounds to 0, so the step has to
    // be held at 1 or more for the grid to advance.
    EXPECT_EQ(measurePhoto(flat(1, 1, Qt::gray)).sampleCount, 1);
}

TEST(MeasurePhoto, NoPixelsGiveTheEmptyMeasurement)
{
    // A null image and one without width take the same path. colorfulShare is the exception among
    // the checked fields: it starts at 1.0, not 0.
    for (const QImage& image : {QImage(), QImage(0, 10, QImage::Format_RGB32)}) {
        const PhotoMeasurement m = measurePhoto(image);
        EXPECT_EQ(m.sampleCount, 0);
        EXPECT_EQ(m.colorfulShare, 1.0);
        EXPECT_EQ(m.lumaP50, 0);
        EXPECT_EQ(m.meanG, 0);
    }
}

TEST(MeasurePhoto, SharesAndMeansOfAComposedScene)
{
    // Top third sky blue, the rest foliage green, a 2x2 skin plane marking the left column.
    QImage image = flat(300, 300, QColor(40, 140, 60));
    // The temporary painter ends with this statement, so the drawing is finished before the image
    // is measured.
    QPainter(&image).fillRect(0, 0, 300, 100, QColor(90, 150, 230));
    // The length is given because the plane contains zero bytes; without it the text would end
    // after the first one. The rows 1 0 and 1 0 stretch over the photo and mark x below 150.
    const QByteArray plane("\x01\x00\x01\x00", 4);
    const PhotoMeasurement m = measurePhoto(image, plane, 2, 2);
    EXPECT_EQ(m.sampleCount, 300 * 300 / (3 * 3)); // step round(sqrt(7.5)) = 3
    // Only the top third is blue and the share is still 1.0, so sky is judged against the upper
    // part of the photo. Foliage is a share of the whole, hence two thirds.
    EXPECT_DOUBLE_EQ(m.skyShare, 1.0);
    EXPECT_NEAR(m.foliageShare, 2.0 / 3, 0.01);
    EXPECT_DOUBLE_EQ(m.colorfulShare, 1.0);
    EXPECT_NEAR(m.maskSkinShare, 0.5, 0.01);
    // The exact mean is 116.7. On the grid 34 of the 100 sampled rows are sky, which gives (34 x
    // 230 + 66 x 60) / 100 = 117.8, so a tolerance is needed.
    EXPECT_NEAR(m.maskSkinB, (230 * 100 + 60 * 200) / 300.0, 3);
    EXPECT_EQ(m.greyShare, 0);

    // A plane of the wrong length is ignored.
    const PhotoMeasurement ignored = measurePhoto(image, QByteArray("\x01\x01\x01", 3), 2, 2);
    EXPECT_EQ(ignored.maskSkinShare, 0);
    EXPECT_EQ(ignored.maskSkinR, 0);
}

TEST(MeasurePhoto, ClippingAndPercentiles)
{
    // Half black, half white: clip shares split, P5 black, P95 white.
    QImage image = flat(200, 100, Qt::black);
    // 200 x 100 gives a step of 1, so every pixel counts and the shares are exactly one half.
    QPainter(&image).fillRect(100, 0, 100, 100, Qt::white);
    const PhotoMeasurement m = measurePhoto(image);
    EXPECT_DOUBLE_EQ(m.blackClipShare, 0.5);
    EXPECT_DOUBLE_EQ(m.whiteClipShare, 0.5);
    EXPECT_EQ(m.lumaP5, 0);
    EXPECT_EQ(m.lumaP95, 255);
    EXPECT_EQ(m.meanSaturation, 0);
}

TEST(MeasurePhoto, BytesThatDoNotDecodeGiveNothing)
{
    EXPECT_FALSE(measurePhotoBytes(QByteArray("not a photo")));
    QByteArray png;
    // The buffer writes into png, so the encoded photo never touches the disk.
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    flat(20, 10, QColor(118, 118, 118)).save(&buffer, "PNG");
    const auto m = measurePhotoBytes(png);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->sampleCount, 200);
}

TEST(TuneForPhoto, UniformMidGrey)
{
    const PhotoMeasurement m = measurePhoto(flat(120, 100, QColor(118, 118, 118)));
    // Checked first because the brightness result of 0 depends on this median.
    ASSERT_EQ(m.lumaP50, 118);
    // The empty braces are a default PhotoClass: no scene, no lighting issue, no colour cast.
    const MeasuredTune tune = tuneForPhoto(m, {});
    EXPECT_EQ(tune.brightnessPercent, 0);
    EXPECT_EQ(tune.contrastPercent, 30); // 50, clamped
    EXPECT_EQ(tune.saturationPercent, 40);
    EXPECT_EQ(tune.summary, QStringLiteral("Flat"));
    EXPECT_EQ(tune.notes, QStringList({QStringLiteral("Opened up a flat range"),
                                       QStringLiteral("A little more colour for the panel")}));
    EXPECT_EQ(tune.whiteBalanceR, 1.0);
    EXPECT_EQ(tune.whiteBalanceB, 1.0);
    EXPECT_EQ(tune.clarityPercent, 20);
    EXPECT_EQ(tune.denoisePercent, 0);
}

TEST(TuneForPhoto, LightingIssues)
{
    PhotoClass backlit;
    backlit.lightingIssue = QStringLiteral("backlit");
    // The base measurement triggers no step of its own, so the single note comes from the lighting
    // issue.
    const MeasuredTune b = tuneForPhoto(greyMidtones(), backlit);
    EXPECT_EQ(b.shadowsPercent, 25);
    EXPECT_EQ(b.highlightsPercent, -15);
    EXPECT_EQ(b.notes, QStringList{QStringLiteral("Backlit: brought the subject forward")});

    PhotoClass under;
    under.lightingIssue = QStringLiteral("underexposed");
    // Measurement and classification disagree here: the median of 130 asks for less brightness,
    // the class says underexposed. The class wins for the value.
    const MeasuredTune u = tuneForPhoto(greyMidtones(130), under);
    EXPECT_EQ(u.brightnessPercent, 15); // raised from -6
    EXPECT_EQ(u.denoisePercent, 20);
    EXPECT_EQ(u.notes.value(0), QStringLiteral("Eased a bright exposure")); // the note follows the median

    // No class is given, so the median of 40 alone brings both the lift and the noise reduction.
    const MeasuredTune dark = tuneForPhoto(greyMidtones(40), {});
    EXPECT_EQ(dark.brightnessPercent, 40);
    EXPECT_EQ(dark.summary, QStringLiteral("Dark"));
    EXPECT_EQ(dark.denoisePercent, 20);
}

TEST(TuneForPhoto, WhiteBalanceHeldWhenTheGreysAreGrey)
{
    PhotoMeasurement m = greyMidtones();
    m.midShare = 0.5;
    m.midR = 130;
    m.midG = 120;
    m.midB = 118; // cast (130 - 118) / 120 = 0.1
    // Nearly a third of the samples are grey and exactly neutral. That outweighs the yellow class:
    // the gains stay at 1.0, although the note about the cast is still written.
    m.greyShare = 0.3;
    m.greyR = m.greyG = m.greyB = 128;
    ASSERT_NEAR(m.castForWhiteBalance(), 0.1, 1e-12);
    PhotoClass yellow;
    yellow.colorCast = QStringLiteral("yellow");
    const MeasuredTune tune = tuneForPhoto(m, yellow);
    EXPECT_EQ(tune.whiteBalanceR, 1.0);
    EXPECT_EQ(tune.whiteBalanceB, 1.0);
    EXPECT_EQ(tune.notes, QStringList({QStringLiteral("Cooled a yellow cast"),
                                       QStringLiteral("white balance held: the greys are already grey")}));
    // The face still gets its own balance (cast between 0.1 and 0.5 is not met: 0.1 is not above 0.1).
    EXPECT_EQ(tune.faceWhiteBalanceR, 1.0);
}

TEST(TuneForPhoto, StrongCastCorrectedWithoutTheModelExceptAtGoldenHour)
{
    PhotoMeasurement m = greyMidtones();
    m.midShare = 0.5;
    m.midR = 150;
    m.midG = 120;
    m.midB = 100; // cast 0.4167
    const MeasuredTune plain = tuneForPhoto(m, {});
    // The gains 0.9 and 1.1 stop halfway to the full grey ratios 120/150 = 0.8 and 120/100 = 1.2.
    // The face gains go further, to 0.85 and 1.15.
    EXPECT_NEAR(plain.whiteBalanceR, 0.9, 1e-12);
    EXPECT_NEAR(plain.whiteBalanceB, 1.1, 1e-12);
    EXPECT_TRUE(plain.notes.contains(QStringLiteral("strong cast, corrected without the model")));
    EXPECT_NEAR(plain.faceWhiteBalanceR, 0.85, 1e-12); // 120/150 clamped
    EXPECT_NEAR(plain.faceWhiteBalanceB, 1.15, 1e-12);

    PhotoClass sunset;
    sunset.sceneType = QStringLiteral("Beach Sunset");
    // The same measurement with a sunset scene: the warm light is kept, so neither balance moves
    // and no note is written.
    const MeasuredTune golden = tuneForPhoto(m, sunset);
    EXPECT_EQ(golden.whiteBalanceR, 1.0);
    EXPECT_EQ(golden.whiteBalanceB, 1.0);
    EXPECT_EQ(golden.faceWhiteBalanceR, 1.0);
    EXPECT_EQ(golden.faceWhiteBalanceB, 1.0);
    EXPECT_TRUE(golden.notes.isEmpty());
}

TEST(TuneForPhoto, FaceWhiteBalanceFollowsTheSkinMask)
{
    PhotoMeasurement m = greyMidtones();
    m.midShare = 0.5;
    m.midR = 150;
    m.midG = 120;
    m.midB = 100;
    // A measured skin area is what changes the face result: the same cast without one gives the
    // face the full 0.85 in the test above.
    m.maskSkinShare = 0.1;
    // Skin well inside the locus: warm light is a colour, the face is left alone.
    m.maskSkinR = 180;
    m.maskSkinG = 120;
    m.maskSkinB = 108; // rg 1.5 -> kR 0.35; bg 0.9 -> kB 0
    PhotoClass faces;
    faces.hasFaces = true;
    faces.colorCast = QStringLiteral("yellow");
    const MeasuredTune scaled = tuneForPhoto(m, faces);
    EXPECT_EQ(scaled.faceWhiteBalanceB, 1.0);
    // The full correction of -0.15 is weighted by (1.5 - 1.42) / 0.23 = 0.348, so the gain is
    // about 0.948. The blue weight is 0, which leaves that gain at exactly 1.0.
    EXPECT_NEAR(scaled.faceWhiteBalanceR, (0.85 - 1) * (1.5 - 1.42) / 0.23 + 1, 1e-9);
    EXPECT_TRUE(scaled.notes.contains(QStringLiteral("face white balance scaled to the face's own warmth")));

    m.maskSkinR = 160;
    m.maskSkinB = 110; // rg 1.33, bg 0.92: both factors 0
    // With both weights at 0 there is nothing left to scale, so a different note replaces the one
    // about scaling.
    const MeasuredTune locus = tuneForPhoto(m, faces);
    EXPECT_TRUE(locus.notes.contains(
        QStringLiteral("face already in the skin locus — the warm lights are a colour, not a cast")));
    EXPECT_EQ(locus.faceWhiteBalanceR, 1.0);
    EXPECT_EQ(locus.faceWhiteBalanceB, 1.0);
}

TEST(TuneForPhoto, NotesComeInStepOrder)
{
    // Each field below trips one step, so that all the notes appear in a single tune.
    PhotoMeasurement m = greyMidtones(60);
    m.lumaP5 = 0;
    m.lumaP95 = 250; // range 250: harsh
    m.whiteClipShare = 0.05;
    m.blackClipShare = 0.03;
    m.meanSaturation = 0.1;
    m.midShare = 0.5;
    // The cast is (100 - 150) / 120 = -0.42. Because the class names it blue, the note is the
    // ordinary one and not "corrected without the model".
    m.midR = 100;
    m.midG = 120;
    m.midB = 150; // blue
    PhotoClass c;
    c.lightingIssue = QStringLiteral("harsh_shadows");
    c.colorCast = QStringLiteral("blue");
    const MeasuredTune tune = tuneForPhoto(m, c);
    // The comparison is ordered: exposure, range, highlights, shadows, lighting issue, saturation,
    // then white balance. Moving a step in the tune changes this list.
    EXPECT_EQ(tune.notes, QStringList({
                              QStringLiteral("Lifted a dark exposure"),
                              QStringLiteral("Softened a harsh range"),
                              QStringLiteral("Pulled blown highlights back"),
                              QStringLiteral("Opened blocked shadows"),
                              QStringLiteral("Harsh shadows softened"),
                              QStringLiteral("A little more colour for the panel"),
                              QStringLiteral("Warmed a blue cast"),
                          }));
    EXPECT_EQ(tune.summary, QStringLiteral("Dark, Punchy"));
    EXPECT_EQ(tune.highlightsPercent, -40);
    EXPECT_EQ(tune.shadowsPercent, 24);
    // A range of 250 lowers the contrast, where the flat grey photo with a range of 0 had it
    // raised to the limit of 30.
    EXPECT_EQ(tune.contrastPercent, -16);
}
