// The serial preview pipeline: grid sizes, paint, orientation, the summary
// line with its stage timings, and the entry points.
#include "tests/support/preview_fixtures.h"

#include "tavelo_shared/processing/eink_processor_core.h"
#include "tavelo_shared/processing/image/eink_palette.h"
#include "tavelo_shared/processing/image/png_codec.h"
#include "tavelo_shared/processing/preview/eink_preview.h"
#include "tavelo_shared/processing/preview/eink_processor_basic.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace tavelo {
namespace {

// Runs the serial preview on synthetic photos and checks it from three sides: the returned pixels
// or PNG, the summary line in the log, and the small helpers for grid size, paint and core number.
// Log lines reach the tests through a sink that appends to the shared buffer below. A LogCapture
// therefore has to exist before the preview call, because its constructor empties that buffer and
// installs the sink. The tests then pick out the summary and cut it into stage names.
std::mutex gLinesMutex;
std::vector<std::string> gLines;
// The view does not own its text, so the line is copied into a string. The lock lets lines arrive
// from more than one thread.
void collect(std::string_view line)
{
    std::lock_guard lock(gLinesMutex);
    gLines.emplace_back(line);
}

// Captures the "[EinkCore] ..." lines of a test.
struct LogCapture {
    // Clearing comes first so that a summary left by an earlier test cannot be taken for this
    // one's.
    LogCapture()
    {
        gLines.clear();
        EinkProcessorCore::setLogSink(&collect);
    }
    ~LogCapture() { EinkProcessorCore::setLogSink(nullptr); }
    // Gives the first matching line, or an empty string when no preview was logged; the regex and
    // name checks then fail on the empty text.
    std::string summary() const
    {
        for (const std::string& line : gLines) {
            // Searching backwards from position 0 can match only at the very start, so this is a
            // plain prefix test.
            if (line.rfind("[EinkCore] ⚡ Preview complete in ", 0) == 0)
                return line;
        }
        return {};
    }
};

// The photo has the 3:4 shape of the 600x800 grid, turned to 4:3 for landscape.
EinkProcessParams recordWith(double scale, bool landscape = false)
{
    const test::SyntheticPhoto photo = test::syntheticPhoto(landscape ? 160 : 120, landscape ? 120 : 160);
    EinkProcessParamsFields f = test::defaultFields(photo);
    f.previewScale = scale;
    f.isLandscape = landscape;
    return EinkProcessParams(f);
}

// Keeps the names in log order. An entry is a name, a space, a whole number and the separator, so
// "resize 5 · " gives "resize", while "600x800 · " gives nothing because no space stands before
// its digits. The last stage is found only because the grid size follows it with a separator
// between.
std::vector<std::string> stageNames(const std::string& summary)
{
    std::vector<std::string> names;
    static const std::regex entry(R"(([a-zA-Z+]+) \d+ · )");
    for (auto it = std::sregex_iterator(summary.begin(), summary.end(), entry); it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    return names;
}

TEST(PreviewGrid, SizeFollowsPreviewScale)
{
    struct Case {
        double scale;
        bool landscape;
        PreviewGrid grid;
    };
    // 1.001 gives 600.6 by 800.8 and must become 601 by 801, so the fraction is not cut off.
    // Landscape swaps the sides after the same scaling: 1.25 makes 750 by 1000 into 1000 by 750.
    for (const Case& c : {Case{1.0, false, {600, 800}}, Case{2.0, false, {1200, 1600}}, Case{1.5, false, {900, 1200}},
                          Case{1.001, false, {601, 801}}, Case{1.25, true, {1000, 750}}, Case{1.0, true, {800, 600}}}) {
        EXPECT_EQ(previewGridFor(recordWith(c.scale, c.landscape)), c.grid)
            << c.scale << (c.landscape ? " landscape" : "");
    }
    // Just outside each end of the range; the ends themselves, 1.0 and 2.0, are among the cases
    // above.
    for (double bad : {0.99, 2.01}) {
        try {
            EinkProcessorCore::processPreviewSync(recordWith(bad));
            // Reached only if the call returned. It records a failure without leaving the loop, so
            // the second value is still tried.
            ADD_FAILURE() << bad << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "previewScale must be between 1 (600x800) and 2 (the full 1200x1600 panel grid)");
        }
    }
}

TEST(PreviewPaint, InkColoursOfBothPaintTables)
{
    // One pixel per ink in a single row, so the x coordinate below is the ink's index.
    const std::vector<int32_t> inks = {0, 1, 2, 3, 4, 5};
    const EinkImage plain = paintInks(inks, 6, 1, previewPaintTable(false));
    EXPECT_EQ(plain.rgb(3, 0), (Rgb{178, 19, 24}));
    EXPECT_EQ(plain.rgb(0, 0), (Rgb{25, 30, 33}));
    EXPECT_EQ(plain.rgb(5, 0), (Rgb{18, 95, 32}));

    // The Spectra palette paints the measured inks as the thread sees them.
    InkCalibration measured;
    measured.measuredInks[kInkRed] = {101, 22, 33};
    // The pin has to be in place before the next line builds its table, or red would come out
    // unmeasured.
    const PinnedInkCalibration pin(measured);
    EXPECT_EQ(paintInks(inks, 6, 1, previewPaintTable(true)).rgb(3, 0), (Rgb{101, 22, 33}));
    // Index 6 is the first one past the six inks and must throw instead of reading beyond the
    // table.
    EXPECT_THROW(paintInks(std::vector<int32_t>{6}, 1, 1, previewPaintTable(false)), std::out_of_range);
}

TEST(PreviewPipeline, PortraitPreviewIsPaintedInInksWithTheSummaryLine)
{
    const LogCapture log;
    const PreviewPixels pixels = EinkProcessorCore::processPreviewPixelsSync(recordWith(1.0));
    EXPECT_EQ(pixels.width, 600);
    EXPECT_EQ(pixels.height, 800);
    // Fatal on a mismatch, because the loop below reads four bytes at a time.
    ASSERT_EQ(pixels.rgba.size(), 600u * 800u * 4u);
    // Reduces 480,000 pixels to their distinct colours, so the palette check runs once per colour.
    std::set<std::array<uint8_t, 4>> colours;
    for (std::size_t i = 0; i < pixels.rgba.size(); i += 4)
        colours.insert({pixels.rgba[i], pixels.rgba[i + 1], pixels.rgba[i + 2], pixels.rgba[i + 3]});
    // Each colour must be exactly a palette row with full alpha. Any blending or resampling after
    // the paint stage would produce a colour that fails here.
    for (const auto& c : colours) {
        bool isInk = false;
        for (const InkRow& ink : kLumConservePalette)
            isInk = isInk || (ink[0] == c[0] && ink[1] == c[1] && ink[2] == c[2]);
        EXPECT_TRUE(isInk) << int(c[0]) << "," << int(c[1]) << "," << int(c[2]);
        EXPECT_EQ(c[3], 255);
    }
    EXPECT_GE(colours.size(), 4u) << "a colourful photo uses several inks";

    const std::string summary = log.summary();
    // Compares order as well as names, so moving, renaming or adding a timed stage means changing
    // this list.
    EXPECT_EQ(stageNames(summary),
              (std::vector<std::string>{"decode+crop", "resize", "fuzz+analyze", "wb+gamma+denoise+clarity", "enhance",
                                        "finalDenoise+lift+gate", "dither", "paint", "rotate"}));
    // The minus sign is optional because the core number may be -1. The end anchor makes the core
    // pair the last thing on the line.
    EXPECT_TRUE(std::regex_search(summary, std::regex(R"(ms · stages: .* · 600x800 · core -?\d+→-?\d+$)"))) << summary;
}

TEST(PreviewPipeline, LandscapeComesOutWideWhileTheSummaryNamesThePortraitGrid)
{
    const LogCapture log;
    const Bytes png = EinkProcessorCore::processPreviewSync(recordWith(1.0, true));
    const EinkImage decoded = decodePng(png);
    EXPECT_EQ(decoded.width(), 800);
    EXPECT_EQ(decoded.height(), 600);
    // The grid is logged as 600x800 although the picture is 800x600: the stages work upright and
    // the turn comes last.
    EXPECT_NE(log.summary().find(" · 600x800 · core "), std::string::npos) << log.summary();

    // The PNG and the raw pixels are the same picture.
    const PreviewPixels pixels = EinkProcessorCore::processPreviewPixelsSync(recordWith(1.0, true));
    EXPECT_TRUE(decoded.toRgbaBytes() == pixels.rgba);
}

TEST(PreviewPipeline, OstromoukhovSkipsLiftAndGate)
{
    const test::SyntheticPhoto photo = test::syntheticPhoto(120, 160);
    EinkProcessParamsFields f = test::portraitFields(photo);
    f.useOstro = true;
    const LogCapture log;
    const PreviewPixels pixels = EinkProcessorCore::processPreviewPixelsSync(EinkProcessParams(f));
    EXPECT_EQ(pixels.width, 600);
    const std::vector<std::string> names = stageNames(log.summary());
    // The nine stages of the usual run less the one that is skipped.
    EXPECT_EQ(names.size(), 8u);
    EXPECT_EQ(std::count(names.begin(), names.end(), "finalDenoise+lift+gate"), 0);
}

TEST(PreviewPipeline, BasicProcessorPreviewPassesThrough)
{
    const test::SyntheticPhoto photo = test::syntheticPhoto(120, 160);
    EinkProcessParamsFields f = test::defaultFields(photo);
    f.useBasicProcessor = true;
    const EinkProcessParams params(f);
    const Bytes basic = EinkProcessorBasic::processPreviewSync(params);
    // The core must hand back the basic processor's PNG byte for byte; the raw and the parallel
    // entry points must then give the same picture as that PNG decoded.
    EXPECT_EQ(EinkProcessorCore::processPreviewSync(params), basic);
    const PreviewPixels pixels = EinkProcessorCore::processPreviewPixelsSync(params);
    EXPECT_EQ(pixels.width, 600);
    EXPECT_EQ(pixels.height, 800);
    EXPECT_TRUE(pixels.rgba == decodePng(basic).toRgbaBytes());
    const PreviewPixels parallel = EinkProcessorCore::processPreviewPixelsParallel(params, 4);
    EXPECT_TRUE(parallel.rgba == pixels.rgba);
}

TEST(PreviewPipeline, ThreadCoreIsAProcessorNumberOrMinusOne)
{
    // The thread may move between cores at any moment, so only the range can be checked.
    const int core = threadCore();
    EXPECT_GE(core, -1);
    EXPECT_LT(core, 4096);
}

TEST(PreviewPipeline, ThreadCoreReadsField39AfterTheLastParenthesis)
{
    // Fields 3 onwards of a stat line, each its own number; field 39 is the processor.
    auto fieldsFrom3 = [](int count, const std::string& processor) {
        // Field n is written as n * 10, so a parser that is off by one reads 380 or 400 and not
        // the expected core. A count of 37 ends exactly at field 39, and 36 ends at field 38.
        std::string text;
        for (int field = 3; field < 3 + count; ++field) {
            if (!text.empty())
                text += ' ';
            text += field == 39 ? processor : std::to_string(field * 10);
        }
        return text;
    };
    struct Case {
        std::string text;
        int core;
    };
    // Counting has to start after the last closing parenthesis: in the second case the name itself
    // holds two, and starting at the first would shift every field. Anything that cannot be read
    // yields -1, down to the empty text.
    for (const Case& c : {Case{"4242 (tavelo) " + fieldsFrom3(50, "5") + "\n", 5},
                          Case{"17 (a) b) c) " + fieldsFrom3(50, "11") + "\n", 11}, // a name holding ") "
                          Case{"17 (x) " + fieldsFrom3(37, "3"), 3},                // field 39 is the last one
                          Case{"17 (x) " + fieldsFrom3(36, "3"), -1},               // too few fields
                          Case{"17 (x) " + fieldsFrom3(50, "3a"), -1},              // not an integer
                          Case{"no parenthesis " + fieldsFrom3(50, "3"), -1}, Case{"17 (x)", -1}, Case{"", -1}}) {
        EXPECT_EQ(threadCoreOf(c.text), c.core) << c.text;
    }
}

} // namespace
} // namespace tavelo
