/*
 * Checks the rules smart import applies to single photos and to the set of records: scoring
 * sharpness, preparing the JPEG for the vision service, reading its answer, grouping photos into
 * albums and shortening names for display. These are plain function calls on generated images,
 * short texts and hand-built records, with no service object involved. The groups can be read
 * separately, but they meet in the record: the scene and scores that an answer fills in are what
 * the album rules read. Building albums also writes album keys back into the records.
 */
#include "smart_import_test_support.h"

#include "tavelo_desktop/models/json_fields.h"
#include "tavelo_desktop/services/smart_import/smart_import_rules.h"

#include <QImage>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

using testing::encodedBytes;
using testing::flatImage;
using testing::noiseImage;

TEST(BlurScore, MeanSquaredLaplacianOfTheResizedLuminance)
{
    // 1000 x 6 becomes 500 x 3 (every other column and row): one white pixel
    // on the middle row lands at x = 250, with 498 interior pixels around it.
    QImage image = flatImage(1000, 6, 0);
    // Rows 2 and 3 of the six both fall on the middle one of the three resized rows. Painting both
    // keeps the white pixel there whichever of them is sampled.
    image.setPixel(500, 2, qRgb(255, 255, 255));
    image.setPixel(500, 3, qRgb(255, 255, 255));
    // Luminance from 0 to 1: the Laplacian is 4 at the pixel and -1 beside it.
    const double expected = (4.0 * 4.0 + 2 * 1.0) / 498 * 10000;
    // The expected score is 18 / 498 * 10000, about 361.4. The 498 are the 500 columns less the
    // two at the edges, on the single interior row. Only the left and right neighbours add their
    // 1, since those above and below lie on the border rows, where no Laplacian is taken.
    EXPECT_NEAR(blurScore(image), expected, 1e-9);
    // The same through encoded bytes.
    EXPECT_NEAR(blurScore(encodedBytes(image)), expected, 1e-9);
}

// Pictures that give nothing to measure score 0.0 and raise no error, whether they are too thin,
// empty or undecodable.
TEST(BlurScore, FlatThinBrokenAndBlurredPictures)
{
    EXPECT_EQ(blurScore(flatImage(800, 600)), 0.0);         // flat grey: nothing to detect
    EXPECT_EQ(blurScore(noiseImage(600, 2, 1)), 0.0);       // 2 rows high: no interior pixels
    EXPECT_EQ(blurScore(QByteArray("not a picture")), 0.0); // undecodable
    EXPECT_EQ(blurScore(QImage()), 0.0);

    const QImage sharp = noiseImage(400, 300, 7);
    // Scaling down and back up smears the detail.
    const QImage soft = sharp.scaled(50, 38, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                            .scaled(400, 300, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // The ratio and the threshold guard different things: a change in the scale of the score would
    // keep the ratio but move both pictures relative to 100.
    EXPECT_GT(blurScore(sharp), 10 * blurScore(soft));
    EXPECT_GT(blurScore(soft), 0.0);
    // The default threshold of 100 parts them.
    EXPECT_GT(blurScore(sharp), 100.0);
    EXPECT_LT(blurScore(soft), 100.0);
}

// The longer side is brought to 1024 and the other follows in proportion. For 300 x 600 the factor
// is 1024 / 600, which turns the width of 300 into 512.
TEST(VisionJpeg, LongerSideBecomes1024)
{
    struct Case {
        int width, height, outWidth, outHeight;
    };
    const Case cases[] = {
        {2000, 1000, 1024, 512},
        {300, 600, 512, 1024},  // small photos are scaled up
        {500, 500, 1024, 1024}, // square: by height
    };
    for (const Case& c : cases) {
        const QImage out = QImage::fromData(visionJpeg(encodedBytes(flatImage(c.width, c.height))), "JPG");
        EXPECT_EQ(out.size(), QSize(c.outWidth, c.outHeight)) << c.width << "x" << c.height;
    }
    // Bytes that cannot be decoded give an empty array, which callers can test for.
    EXPECT_TRUE(visionJpeg(QByteArray("broken")).isEmpty());
}

// The answer may come bare or inside a code fence, with outer spaces, with a full, cut or missing
// language tag, and with the closing fence on the same line as the object. All forms must give the
// same object.
TEST(VisionAnswer, FencedAndPlainContentIsParsed)
{
    const char* answer = R"({"scene_type":"pet"})";
    const QString inputs[] = {
        QString::fromLatin1(answer),
        QStringLiteral("  ```json\n") + answer + QStringLiteral("\n```  "),
        QStringLiteral("```jso\n") + answer + QStringLiteral("```"),
        QStringLiteral("```\n") + answer + QStringLiteral("\n```"),
    };
    for (const QString& input : inputs)
        EXPECT_EQ(parseVisionContent(input), Json::parse(answer)) << input.toStdString();

    // An array is valid JSON but still refused, because the answer has to be an object. Prose and
    // an empty fence fail with the same exception type.
    EXPECT_THROW(parseVisionContent(QStringLiteral("[1, 2]")), std::runtime_error);
    EXPECT_THROW(parseVisionContent(QStringLiteral("I cannot see a photo")), std::runtime_error);
    EXPECT_THROW(parseVisionContent(QStringLiteral("```json\n```")), std::runtime_error);
}

TEST(VisionAnswer, MissingScoresTakeDefaultsAndWrongTypesLeaveTheRecord)
{
    PhotoAnalysisData record("/p/a.jpg", "h", 1);
    applyVisionAnswer(record, Json{{"scene_type", "food"}});
    EXPECT_TRUE(record.aiAnalysisDone);
    EXPECT_EQ(record.sceneType, QStringLiteral("food"));
    EXPECT_EQ(record.description, std::nullopt);
    EXPECT_EQ(record.hasFaces, false);
    // The defaults of 50 and 5 lie below the frame worthy limits of 80 and 7, so a photo whose
    // scores are missing does not get into that album.
    EXPECT_EQ(record.qualityScore, 50);
    EXPECT_EQ(record.einkSuitability, 5);
    EXPECT_EQ(record.embeddingModel, QStringLiteral("text-embedding-3-small"));

    PhotoAnalysisData untouched("/p/b.jpg", "h", 1);
    // The scene here is valid and only the score is wrong. That sceneType is still empty
    // afterwards shows that nothing is stored until the whole answer has been read.
    EXPECT_THROW(applyVisionAnswer(untouched, Json{{"scene_type", "pet"}, {"quality_score", "high"}}), JsonFieldError);
    EXPECT_THROW(applyVisionAnswer(untouched, Json{{"has_faces", "yes"}}), JsonFieldError);
    EXPECT_FALSE(untouched.aiAnalysisDone);
    EXPECT_EQ(untouched.sceneType, std::nullopt);
}

// Builds a record that the album rules will consider, since they ignore photos whose analysis is
// not done. An empty optional stands for a value the analysis did not supply.
PhotoAnalysisData analysed(const QString& key, std::optional<QString> scene, std::optional<int> quality,
                           std::optional<int> suitability)
{
    PhotoAnalysisData record(key, "h", 1);
    record.aiAnalysisDone = true;
    record.sceneType = std::move(scene);
    record.qualityScore = quality;
    record.einkSuitability = suitability;
    return record;
}

// A photo is frame worthy from quality 80 and suitability 7 upwards, and both must hold. A scene
// needs at least three photos to become an album.
TEST(SmartAlbums, FrameWorthyAndScenesOfThreeOrMore)
{
    PhotoRecords records;
    records.put("l1", analysed("l1", "landscape", 80, 7));  // frame worthy at both limits
    records.put("l2", analysed("l2", "landscape", 79, 9));  // quality one short
    records.put("p1", analysed("p1", "pet", 95, 6));        // suitability one short
    records.put("o1", analysed("o1", std::nullopt, 90, 9)); // no scene: "other", still frame worthy
    records.put("o2", analysed("o2", "other", 1, 1));
    records.put("o3", analysed("o3", "other", 1, 1));
    records.put("p2", analysed("p2", "pet", std::nullopt, std::nullopt));
    records.put("u1", PhotoAnalysisData("u1", "h", 1)); // not analysed: ignored
    records.put("p3", analysed("p3", "pet", 50, 5));

    // Frame Worthy holds l1 and o1, so the minimum of three does not apply to it. Pets reaches
    // three through p1, p2 and p3, where p2 counts although it has no scores.
    const QList<SmartAlbumData> two = buildSmartAlbums(records);
    EXPECT_EQ(two, (QList<SmartAlbumData>{
                       {"⭐", "Frame Worthy", "Best photos for your frames", 2},
                       {"🐕", "Pets", "Your furry friends", 3},
                   })); // two landscapes and three "other" make no album

    // The third landscape completes that album, while its scores of 10 and 1 keep it out of Frame
    // Worthy. Scene albums follow the order in which their scenes first appear in the records, so
    // Landscapes moves in ahead of Pets.
    records.put("l3", analysed("l3", "landscape", 10, 1));
    const QList<SmartAlbumData> three = buildSmartAlbums(records);
    ASSERT_EQ(three.size(), 3);
    EXPECT_EQ(three[1], (SmartAlbumData{"🌅", "Landscapes", "Nature & scenery", 3})); // landscapes appeared first
    EXPECT_EQ(three[2].name, "Pets");

    // Album keys are listed once, however often albums are built.
    EXPECT_EQ(records.find("l1")->albums, (QStringList{"frame_worthy", "landscape"}));
    // The scene key is noted on the record even when the scene forms no album, as with "other"
    // here.
    EXPECT_EQ(records.find("o1")->albums, (QStringList{"frame_worthy", "other"}));
    EXPECT_EQ(records.find("p1")->albums, (QStringList{"pet"}));
    EXPECT_TRUE(records.find("u1")->albums.isEmpty());
}

TEST(SmartAlbums, EverySceneOfTheTable)
{
    struct Case {
        const char* scene;
        const char* emoji;
        const char* name;
        const char* description;
    };
    const Case cases[] = {
        {"portrait", "👨👩👧👦", "People", "Photos with people"},  {"group", "👨👩👧👦", "Family & Groups", "Group photos"},
        {"food", "🍽️", "Food", "Culinary moments"},       {"object", "📦", "Objects", "Product and object photos"},
        {"text", "📝", "Documents", "Screenshots & documents"}, {"art", "🎨", "Art", "Artistic photos"},
    };
    for (const Case& c : cases) {
        PhotoRecords records;
        for (int i = 0; i < 3; ++i)
            records.put(QString::number(i), analysed(QString::number(i), QString::fromUtf8(c.scene), 1, 1));
        // Three photos are just enough for the scene album, and scores of 1 rule out Frame Worthy,
        // so the list must hold exactly one album.
        EXPECT_EQ(buildSmartAlbums(records),
                  (QList<SmartAlbumData>{
                      {QString::fromUtf8(c.emoji), QString::fromUtf8(c.name), QString::fromUtf8(c.description), 3}}))
            << c.scene;
    }
}

// Forty characters is the longest key shown whole. One of 43 loses its first three, "xyz", and
// gets three dots in their place.
TEST(SmartImportNames, LongKeysShowTheirLastFortyCharacters)
{
    const QString forty(40, QLatin1Char('a'));
    EXPECT_EQ(shortImageName(forty), forty);
    EXPECT_EQ(shortImageName(QStringLiteral("xyz") + forty), QStringLiteral("...") + forty);
}

} // namespace
} // namespace tavelo
