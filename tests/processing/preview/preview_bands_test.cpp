// The band executor: band bounds, each banded stage against its serial form,
// failures, and the whole band-parallel preview against the serial one.
#include "tests/support/preview_fixtures.h"

#include "tavelo_shared/processing/eink_processor_core.h"
#include "tavelo_shared/processing/enhance/enhancement.h"
#include "tavelo_shared/processing/filters/clarity.h"
#include "tavelo_shared/processing/filters/denoise.h"
#include "tavelo_shared/processing/filters/sharpening.h"
#include "tavelo_shared/processing/image/crop_apply.h"
#include "tavelo_shared/processing/people/mouth_hold.h"
#include "tavelo_shared/processing/preview/eink_preview.h"
#include "tavelo_shared/processing/preview/preview_bands.h"
#include "tavelo_shared/processing/stage_inputs.h"
#include "tavelo_shared/processing/tone/gamma.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace tavelo {
namespace {

using test::syntheticPhoto;

// Holds the band-parallel preview to the serial one, byte for byte. The tests begin with the
// arithmetic of bands and halos, go on to single stages run both ways on the same synthetic photo,
// then to the worker threads and their failures, and end with the whole preview. The serial
// functions are the reference throughout, so a change to a stage has to show equally in both
// forms. Some tests force named stages to run whole through a set that belongs to the calling
// thread, so the names must be entered on the thread that starts the stage.
EinkImage imageOf(const test::SyntheticPhoto& p)
{
    return EinkImage::fromBytes(p.pixels, p.width, p.height, p.channels);
}

// Copies only width * channels bytes of a row, so padding at the row ends does not enter a
// comparison.
Bytes bytesOf(const EinkImage& image)
{
    Bytes out;
    for (int y = 0; y < image.height(); ++y) {
        const uint8_t* row = image.row(y);
        out.insert(out.end(), row, row + static_cast<std::size_t>(image.width()) * image.channels());
    }
    return out;
}

// The shape is checked first, since pictures of different shape can hold the same bytes. A fatal
// check leaves only this helper; the calling test goes on to its next comparison.
void expectSameImage(const EinkImage& a, const EinkImage& b, const std::string& what)
{
    ASSERT_EQ(a.width(), b.width()) << what;
    ASSERT_EQ(a.height(), b.height()) << what;
    ASSERT_EQ(a.channels(), b.channels()) << what;
    EXPECT_TRUE(bytesOf(a) == bytesOf(b)) << what;
}

// Keeps a thread's serial-stage set clean around a test.
struct SerialStages {
    explicit SerialStages(std::initializer_list<const char*> names)
    {
        for (const char* name : names)
            debugSerialStages().insert(name);
    }
    // Empties the whole set, not just the names this object added, so these objects must not be
    // nested: the end of the inner one would also drop the names of the outer one.
    ~SerialStages() { debugSerialStages().clear(); }
};

TEST(PreviewBands, BandCountsFollowHeightWorkersAndMinimumRows)
{
    struct Case {
        int height, workers, minRows, bands;
    };
    // The count is height / minRows rounded down, at most the number of workers and at least 1. So
    // 15 / 8 gives 1, 16 / 8 gives 2, 40 / 8 gives 5 although eight workers are there, and 1600 /
    // 8 = 200 is held to 6. Zero rows still make one band.
    for (const Case& c : {Case{15, 6, 8, 1}, Case{16, 6, 8, 2}, Case{1600, 6, 8, 6}, Case{1600, 3, 8, 3},
                          Case{40, 8, 8, 5}, Case{1600, 1, 8, 1}, Case{0, 4, 8, 1}}) {
        EXPECT_EQ(PreviewBands::bandsFor(c.height, c.workers, c.minRows), c.bands)
            << c.height << " rows, " << c.workers << " workers, " << c.minRows << " minimum";
    }
}

TEST(PreviewBands, BandBoundsAndHaloSlices)
{
    const auto gammaBands = PreviewBands::bandsOf(1600, 6, 0);
    // Bound i is i * 1600 / 6 rounded down: 266.67 becomes 266 and 533.33 becomes 533. Each band
    // ends where the next begins, so no row is lost or done twice, and heights differ by at most
    // one.
    const int bounds[] = {0, 266, 533, 800, 1066, 1333, 1600};
    ASSERT_EQ(gammaBands.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(gammaBands[i], (PreviewBands::Band{bounds[i], bounds[i + 1], bounds[i], bounds[i + 1]})) << i;
    }
    const auto sharpenBands = PreviewBands::bandsOf(1600, 6, 1);
    // The band answers for rows 266 to 532 but reads 265 to 533, one more on each side, since
    // sharpening a row needs its neighbours.
    EXPECT_EQ(sharpenBands[1], (PreviewBands::Band{266, 533, 265, 534}));
    // No halo beyond the picture at either end.
    EXPECT_EQ(sharpenBands.front().sliceFirst, 0);
    EXPECT_EQ(sharpenBands.back().sliceEnd, 1600);

    // The halo halves with the width, and at both widths the minimum band height is twice the halo
    // plus 2.
    EXPECT_EQ(PreviewBands::clarityHalo(1200), 8);
    EXPECT_EQ(PreviewBands::clarityMinRows(1200), 18);
    EXPECT_EQ(PreviewBands::clarityHalo(600), 4);
    EXPECT_EQ(PreviewBands::clarityMinRows(600), 10);
}

TEST(PreviewBands, EachBandedStageEqualsItsSerialForm)
{
    // An odd height so bands differ in size; RGBA to carry alpha through.
    const test::SyntheticPhoto photo = syntheticPhoto(96, 203, 4);
    const EinkImage image = imageOf(photo);
    const Bytes before = bytesOf(image);
    const std::optional<Bytes> mouth = mouthHoldWeights(photo.skin, photo.width, photo.height);
    // Fatal, because the weights are dereferenced below.
    ASSERT_TRUE(mouth.has_value());

    const EinkImage gammaSerial = applyGamma(image, &*mouth, 1.4);
    const EinkImage denoiseSerial = applyDenoise(image, 0.6, &photo.hair, 0.9);
    const EinkImage claritySerial = applyClarity(image, &photo.skin, 0.5);
    const EinkImage sharpenSerial = applySharpening(image, 1.3);
    // Starts at one worker so the unsplit path is covered too. The 203 rows divide evenly by 1 and
    // 7 only, so the other counts above 1 give bands of unequal height.
    for (int workers = 1; workers <= 8; ++workers) {
        const PreviewBands bands(workers);
        const std::string what = std::to_string(workers) + " workers";
        expectSameImage(bands.gamma(image, &*mouth, 1.4), gammaSerial, "gamma, " + what);
        expectSameImage(bands.denoise(image, 0.6, &photo.hair, 0.9), denoiseSerial, "denoise, " + what);
        expectSameImage(bands.clarity(image, &photo.skin, 0.5), claritySerial, "clarity, " + what);
        expectSameImage(bands.sharpen(image, 1.3), sharpenSerial, "sharpen, " + what);
    }
    EXPECT_TRUE(bytesOf(image) == before) << "the input image is not changed";
}

TEST(PreviewBands, BandedEnhancementEqualsSerialWithSnapshots)
{
    const test::SyntheticPhoto photo = syntheticPhoto(80, 150);
    const EinkImage image = imageOf(photo);
    const EinkProcessParams params(test::portraitFields(photo));
    const FaceRects faces = {{20, 30, 40, 50}};
    for (double mute : {0.0, 0.6}) {
        // The arguments are built anew for each mute value, and the serial picture and snapshot
        // made from them serve as reference for all three worker counts.
        EnhanceArgs args = enhanceArgsFrom(params, faces);
        args.darkFieldMute = mute;
        RgbPlanes serialSnapshot(photo.width, photo.height);
        const EinkImage serial = applyEnhancementsAdvanced(image, args, &photo.skin, &photo.hair, &serialSnapshot);
        for (int workers : {2, 3, 8}) {
            // A fresh snapshot for each run: one reused from the run before would already hold the
            // right values and hide rows that a band failed to write.
            RgbPlanes snapshot(photo.width, photo.height);
            const EinkImage banded = PreviewBands(workers).enhance(image, args, &photo.skin, &photo.hair, &snapshot);
            const std::string what = "mute " + std::to_string(mute) + ", " + std::to_string(workers) + " workers";
            expectSameImage(banded, serial, what);
            // The bands share one snapshot of full picture size, so a wrong row offset shows up in
            // the planes even when the picture itself is right.
            EXPECT_TRUE(snapshot.r == serialSnapshot.r && snapshot.g == serialSnapshot.g
                        && snapshot.b == serialSnapshot.b)
                << what;
        }
    }
}

TEST(PreviewBands, EnhancementRunsRowsUpToTheFirstFieldPixelFirst)
{
    const PreviewBands bands(6);
    const int width = 600;
    const int height = 100;
    EnhanceGlobals globals;
    globals.personPlane = Bytes(static_cast<std::size_t>(width) * height, 1);
    (*globals.personPlane)[1250] = 0; // row 2
    EXPECT_EQ(bands.enhancePlan(globals, width, height, 0.5), (PreviewBands::EnhancePlan{3, 6}));
    // With a strength of zero the field pixel does not matter and no row has to run ahead.
    EXPECT_EQ(bands.enhancePlan(globals, width, height, 0.0), (PreviewBands::EnhancePlan{0, 6}));

    EnhanceGlobals noPerson;
    // Without a person plane the very first pixel is a field pixel, so one serial row is enough. A
    // plane full of ones has no field pixel and needs no serial row at all.
    EXPECT_EQ(bands.enhancePlan(noPerson, width, height, 0.5).serialRows, 1);
    EnhanceGlobals allPerson;
    allPerson.personPlane = Bytes(static_cast<std::size_t>(width) * height, 1);
    EXPECT_EQ(bands.enhancePlan(allPerson, width, height, 0.5).serialRows, 0);

    // Fewer than 16 rows left: no bands.
    EXPECT_EQ(bands.enhancePlan(noPerson, width, 16, 0.5), (PreviewBands::EnhancePlan{1, 1}));
    // One serial row leaves 16, just enough for two bands of 8; the case above leaves 15.
    EXPECT_EQ(bands.enhancePlan(noPerson, width, 17, 0.5).bands, 2);
    {
        // The inner block limits the forced name to this one check.
        const SerialStages serial{"enhance"};
        EXPECT_EQ(bands.enhancePlan(noPerson, width, height, 0.5).bands, 1);
    }
}

TEST(PreviewBands, BandedResizeEqualsSerialResize)
{
    struct Case {
        int sw, sh, channels, tw, th, workers;
        const char* what;
    };
    // A target of another shape makes the resize crop, as with 400x300 to 90x120, while 300x400 to
    // 90x120 keeps the whole picture. Bands must agree with the serial path for both filters, and
    // also when the size does not change.
    for (const Case& c : {Case{400, 300, 3, 90, 120, 4, "area, cropped"}, Case{300, 400, 4, 90, 120, 3, "area, whole"},
                          Case{120, 90, 3, 150, 200, 4, "cubic, cropped"}, Case{61, 83, 4, 60, 81, 8, "cubic, whole"},
                          Case{300, 400, 3, 300, 400, 4, "same size"},
                          Case{4000, 3000, 3, 900, 1200, 4, "area, 4000 x 3000 in four bands of 300 rows"}}) {
        const test::SyntheticPhoto photo = syntheticPhoto(c.sw, c.sh, c.channels);
        const EinkImage image = imageOf(photo);
        expectSameImage(PreviewBands(c.workers).resizeAndCrop(image, c.tw, c.th), resizeAndCrop(image, c.tw, c.th),
                        c.what);
    }
    // A padded source (rows wider than the pixels) resizes like the serial path too.
    const test::SyntheticPhoto photo = syntheticPhoto(200, 300);
    // Each row takes 608 bytes, 600 of pixels and 8 of padding. Code that worked out a row's place
    // from the width alone would slip 8 bytes further with every row and shear the picture.
    Bytes padded(static_cast<std::size_t>(200 * 3 + 8) * 300, 0);
    for (int y = 0; y < 300; ++y)
        std::memcpy(padded.data() + static_cast<std::size_t>(y) * (200 * 3 + 8), photo.pixels.data() + y * 600, 600);
    const EinkImage paddedImage = EinkImage::fromBytes(padded, 200, 300, 3, 200 * 3 + 8);
    expectSameImage(PreviewBands(4).resizeAndCrop(paddedImage, 60, 90), resizeAndCrop(paddedImage, 60, 90), "padded");

    const PreviewBands four(4);
    EXPECT_EQ(four.resizeBandCount(1200), 4);
    // Seven rows are too few to split, whatever the number of workers.
    EXPECT_EQ(four.resizeBandCount(7), 1);
    const SerialStages serial{"resize"};
    EXPECT_EQ(four.resizeBandCount(1200), 1);
}

TEST(PreviewBands, SerialStageNamesRunWholeWithTheSameResult)
{
    const test::SyntheticPhoto photo = syntheticPhoto(64, 120);
    const EinkImage image = imageOf(photo);
    // Stays in force to the end of the test, for both stages below and while the other thread
    // looks at its own set.
    const SerialStages serial{"clarity", "gamma"};
    expectSameImage(PreviewBands(4).clarity(image, &photo.skin, 0.4), applyClarity(image, &photo.skin, 0.4), "clarity");
    expectSameImage(PreviewBands(4).gamma(image, nullptr, 1.3), applyGamma(image, nullptr, 1.3), "gamma");
    std::thread other([] { EXPECT_TRUE(debugSerialStages().empty()) << "each thread starts with its own set"; });
    // Joined while the names are still set on this thread, so the empty set seen over there proves
    // that the two are separate.
    other.join();
}

TEST(PreviewBands, AFailingBandFailsTheStageAfterAllBandsFinished)
{
    const test::SyntheticPhoto photo = syntheticPhoto(32, 64);
    const EinkImage image = imageOf(photo);
    const Bytes before = bytesOf(image);
    // Counts the bands that ran to their end; the failing ones throw before they reach it.
    std::atomic<int> finished{0};
    const PreviewBands bands(4);
    auto stage = [&finished](const EinkImage& slice, const std::vector<const Bytes*>&) -> EinkImage {
        // Bands of 16 rows with a halo of 1: the outer slices hold 17 rows, the inner ones 18.
        if (slice.height() == 17)
            throw std::runtime_error("band failed");
        // The delay makes the two outer bands fail long before the inner ones are done. A stage
        // that passed the error on at once would be caught with a count below 2.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ++finished;
        EinkImage out = slice.copy();
        // Blanks the output, so if it shared memory with the source picture, the comparison at the
        // end would notice.
        std::memset(out.mutableData(), 0, out.byteCount());
        return out;
    };
    EXPECT_THROW(
        {
            try {
                bands.map(image, 1, 8, stage);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "band failed");
                // Thrown again so that the surrounding check sees the exception; without this it
                // would report that nothing was thrown.
                throw;
            }
        },
        std::runtime_error);
    // Waiting matters for more than the count: the bands use the counter and the picture by
    // reference, and both live in the caller.
    EXPECT_EQ(finished.load(), 2) << "the stage waits for the slow bands before it fails";
    EXPECT_TRUE(bytesOf(image) == before);
}

TEST(PreviewBands, OneSetOfThreadsServesEveryStageOfARunEvenAfterAFailure)
{
    // Kept over all three rounds. Each round ends with a failing run, so the second and third show
    // that the workers still serve after an error.
    const PreviewBands bands(4);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::atomic<int>> runs(13);
        std::atomic<int> running{0};
        std::atomic<int> most{0};
        std::mutex idsMutex;
        std::set<std::thread::id> ids;
        bands.runBands(13, [&](int band) {
            const int now = ++running;
            // Raises the peak to the present count if that is higher. A failed exchange reloads
            // the stored peak, so the loop ends either when this thread's value is in or when
            // another thread has stored one at least as high.
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {}
            // Keeps bands running long enough to overlap, so too many at a time would show in the
            // peak.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ++runs[band];
            {
                const std::lock_guard lock(idsMutex);
                ids.insert(std::this_thread::get_id());
            }
            --running;
        });
        // Thirteen bands on four workers means that threads must come back for more; each band has
        // to run exactly once, neither skipped nor repeated.
        for (int band = 0; band < 13; ++band)
            EXPECT_EQ(runs[band].load(), 1) << "round " << round << ", band " << band;
        EXPECT_LE(most.load(), 4) << "never more bands at a time than workers";
        EXPECT_LE(ids.size(), 4u);
        // The error is thrown on whichever thread takes band 4 and must still come out of the call
        // itself.
        EXPECT_THROW(bands.runBands(6,
                                    [](int band) {
                                        if (band == 4)
                                            throw std::runtime_error("band failed");
                                    }),
                     std::runtime_error);
    }

    // Threads are started only as far as the bands need them.
    std::mutex idsMutex;
    std::set<std::thread::id> ids;
    // Sixteen workers are allowed but there are only three bands, so at most three different
    // threads may turn up.
    PreviewBands(16).runBands(3, [&](int) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const std::lock_guard lock(idsMutex);
        ids.insert(std::this_thread::get_id());
    });
    EXPECT_LE(ids.size(), 3u);
}

TEST(PreviewBands, APlaneShorterThanThePictureFailsWhileCutting)
{
    const test::SyntheticPhoto photo = syntheticPhoto(32, 64);
    // One row short of the 64 in the picture. The band at the bottom would need the absent row,
    // and the call must throw instead of reading past the end of the plane.
    const Bytes shortPlane(32 * 63, 1);
    EXPECT_THROW(PreviewBands(4).denoise(imageOf(photo), 0.5, &shortPlane, 0.8), std::out_of_range);
}

TEST(PreviewBands, ParallelPreviewEqualsSerialForAnyWorkerCount)
{
    EinkProcessorCore::setLogSink(nullptr);
    const test::SyntheticPhoto portrait = syntheticPhoto(300, 400);
    const test::SyntheticPhoto large = syntheticPhoto(1000, 1400, 4);
    const test::SyntheticPhoto landscape = syntheticPhoto(400, 300);

    EinkProcessParamsFields withPortrait = test::portraitFields(portrait);
    withPortrait.previewScale = 1.0;
    EinkProcessParamsFields plainLarge = test::defaultFields(large);
    // Gives a grid of 780x1040, so the bands are also tried away from the base size, here with an
    // RGBA source.
    plainLarge.previewScale = 1.3;
    // A landscape run with tone, white balance, levels and field muting all on, so these steps are
    // compared in banded form together with the final turn.
    EinkProcessParamsFields turned = test::defaultFields(landscape);
    turned.isLandscape = true;
    turned.warmToneV2 = true;
    turned.darkFieldMute = 0.4;
    turned.autoWhiteBalance = true;
    turned.applyAutoLevels = true;
    // Linear light: the ditherer's pre-pass is shared out over the workers.
    EinkProcessParamsFields linear = test::defaultFields(portrait);
    linear.linearizeDither = true;
    // The Ostromoukhov ditherer after banded stages, in black and white.
    EinkProcessParamsFields ostroGrey = test::portraitFields(portrait);
    ostroGrey.useOstro = true;
    ostroGrey.blackAndWhite = true;
    ostroGrey.denoise = 0.5;

    struct Run {
        EinkProcessParamsFields fields;
        std::vector<int> workerCounts;
    };
    // The portrait run goes through every count from 1 to 8, and the others take a few counts
    // each, most of which do not divide the height evenly.
    for (const Run& run : {Run{withPortrait, {1, 2, 3, 4, 5, 6, 7, 8}}, Run{plainLarge, {2, 5, 8}}, Run{turned, {3, 8}},
                           Run{linear, {2, 7}}, Run{ostroGrey, {4}}}) {
        const EinkProcessParams params(run.fields);
        // Worked out once per set of fields and then held against each worker count, so the result
        // may depend on the parameters but not on how the work was shared.
        const PreviewPixels serial = processPreviewPixelsSync(params);
        for (int workers : run.workerCounts) {
            const PreviewPixels banded = processPreviewPixelsParallel(params, workers);
            EXPECT_EQ(banded.width, serial.width);
            EXPECT_EQ(banded.height, serial.height);
            EXPECT_TRUE(banded.rgba == serial.rgba) << workers << " workers, " << serial.width << "x" << serial.height;
        }
    }
    EinkProcessorCore::setLogSink(nullptr);
}

} // namespace
} // namespace tavelo
