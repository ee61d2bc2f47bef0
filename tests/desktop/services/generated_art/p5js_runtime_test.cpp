// The generated-art runtime: the script it builds around a sketch, what the
// prelude records and computes (checked against plain C++ versions of the
// generator, the noise and the dither), and how runs succeed, fail, time out
// and share the one engine.
#include "tavelo_desktop/services/generated_art/art_run_stop.h"
#include "tavelo_desktop/services/generated_art/canvas_render.h"
#include "tavelo_desktop/services/generated_art/eink_canvas.h"
#include "tavelo_desktop/services/generated_art/p5js_runtime.h"
#include "tavelo_shared/util/log.h"

#include "tests/support/run_task.h"

#include <QJSEngine>
#include <QTimer>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>

using namespace tavelo;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Evaluates the full script on a plain engine: the command list, or whatever
// a sketch that returns early hands back.
json evaluateScript(const QString& sketch, int frameId = 0, int width = 600, int height = 800)
{
    // A new engine for each call, so globals and generator state do not carry over from one
    // evaluation to the next.
    QJSEngine engine;
    // The script's value is JSON text rather than an object, which is why it is parsed again
    // below.
    const QJSValue value = engine.evaluate(P5JsRuntime::_buildFullScript(sketch, frameId, width, height));
    EXPECT_FALSE(value.isError()) << value.toString().toStdString();
    return json::parse(value.toString().toStdString());
}

// The sketch sits inside the script's one function, so its return leaves before setup, draw and
// the command list. What comes back is the expression's value, worked out with the prelude's
// functions in scope.
json valueOf(const QString& expression, int frameId = 0)
{
    return evaluateScript(QStringLiteral("return JSON.stringify(%1);").arg(expression), frameId);
}

// Published Mulberry32, on a 32-bit state.
struct Mulberry32 {
    std::uint32_t state;
    double next()
    {
        // Unsigned arithmetic wraps at 32 bits, which the generator depends on in this sum and in
        // the products below.
        state += 0x6D2B79F5u;
        std::uint32_t t = state;
        t = (t ^ (t >> 15)) * (t | 1u);
        t ^= t + (t ^ (t >> 7)) * (t | 61u);
        // Dividing by 2^32 gives a value from 0 up to but not including 1.
        return double(t ^ (t >> 14)) / 4294967296.0;
    }
};

// The language's conversion of a number to a 32-bit integer.
std::int32_t toInt32(double v)
{
    // NaN and the infinities convert to 0; casting them to an integer would be undefined in C++.
    if (!std::isfinite(v))
        return 0;
    // fmod keeps the sign of its input, so a negative remainder is moved up by 2^32 before the
    // cast. For example, -1 becomes 4294967295 and then -1 again as a signed value, and 4294967297
    // becomes 1.
    const double m = std::fmod(std::trunc(v), 4294967296.0);
    const auto u = static_cast<std::uint32_t>(static_cast<std::int64_t>(m < 0 ? m + 4294967296.0 : m));
    return static_cast<std::int32_t>(u);
}

// Value noise in plain C++: a hash gives each lattice corner a height, four corners are blended
// for a point, and several finer layers are added up. The seed is a double because it enters the
// sum in hash, where script numbers are doubles too.
struct ValueNoise {
    double seed;
    int octaves = 4;

    double hash(double x, double y) const
    {
        std::int32_t h = toInt32(x * 374761393.0 + y * 668265263.0 + seed) & 0x7FFFFFFF;
        // The product can pass 2^53, where a double drops its low bits. That rounding is part of
        // the result, so exact integer arithmetic here would give other values.
        h = toInt32(double(h ^ (h >> 13)) * 1274126177.0) & 0x7FFFFFFF;
        return double(h) / double(0x7FFFFFFF);
    }
    // Eases the blend near the corners: 0, 0.5 and 1 stay as they are, while 0.25 becomes 0.0625 ×
    // 2.5 = 0.15625.
    static double smooth(double t) { return t * t * (3 - 2 * t); }
    double at2(double x, double y) const
    {
        // Floor and not truncation, so the fraction stays between 0 and 1 for negative input: -3.3
        // lies in cell -4 with fraction 0.7.
        const double xi = std::floor(x), yi = std::floor(y);
        const double u = smooth(x - xi), v = smooth(y - yi);
        const double a = hash(xi, yi), b = hash(xi + 1, yi), c = hash(xi, yi + 1), d = hash(xi + 1, yi + 1);
        const double top = a + (b - a) * u;
        const double bottom = c + (d - c) * u;
        return top + (bottom - top) * v;
    }
    double operator()(double x, double y) const
    {
        double sum = 0, amplitude = 0.5, frequency = 1;
        // Each layer has half the weight and twice the frequency of the one before. Four layers
        // weigh 0.5, 0.25, 0.125 and 0.0625, so the sum reaches 0.9375 at most; two reach 0.75.
        for (int o = 0; o < octaves; ++o) {
            sum += amplitude * at2(x * frequency, y * frequency);
            amplitude *= 0.5;
            frequency *= 2;
        }
        return std::min(std::max(sum, 0.0), 1.0);
    }
};

// Chooses between a and b by position. Frequency 2, also used for 0, is a checkerboard that starts
// with a. Frequency 1 gives b to the first row of every four, a quarter of the pixels. Other
// values give b to the first three rows of every four. The remainders assume coordinates that are
// not negative.
int ditherRef(int x, int y, int a, int b, int freq)
{
    if (freq == 0)
        freq = 2;
    if (freq == 1)
        return ((x % 4) + (y % 4) * 4) % 16 < 4 ? b : a;
    if (freq == 2)
        return (x + y) % 2 == 0 ? a : b;
    return ((x % 4) + (y % 4) * 4) % 16 < 12 ? b : a;
}

JsArtResult run(const QString& sketch, int frameId = 0, int width = 60, int height = 80)
{
    return runTask(P5JsRuntime().executeAsync(sketch, frameId, width, height), 30000);
}

// The engine and the time limit are static and outlive a test. Both are reset before and after
// each one, so that a sketch's globals, a short limit or a test's own engine factory do not reach
// the next.
class P5JsRuntimeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        P5JsRuntime::resetForTesting();
        P5JsRuntime::setTimeLimit(P5JsRuntime::kDefaultTimeLimit);
    }
    void TearDown() override
    {
        P5JsRuntime::resetForTesting();
        P5JsRuntime::setTimeLimit(P5JsRuntime::kDefaultTimeLimit);
    }
};

} // namespace

TEST(ArtScript, IsOneFunctionWithTheConstantsTheSketchAndTheCalls)
{
    // The sketch is a comment that can be found by its text, so its place in the script can be
    // compared with the other parts.
    const QString script = P5JsRuntime::_buildFullScript(QStringLiteral("/* SKETCH */"), 17, 600, 800);
    EXPECT_TRUE(script.startsWith(QStringLiteral("(function () {")));
    EXPECT_TRUE(script.endsWith(QStringLiteral("})()")));
    EXPECT_EQ(script.count(QStringLiteral("(function () {")), 1);
    for (const char* part : {"const BLACK = 0, WHITE = 1, YELLOW = 2, RED = 3, BLUE = 4, GREEN = 5;",
                             "const COLORS = [BLACK, WHITE, YELLOW, RED, BLUE, GREEN];", "const width = 600;",
                             "const height = 800;", "const frameId = 17;"}) {
        EXPECT_TRUE(script.contains(QString::fromUtf8(part))) << part;
    }
    const qsizetype sketch = script.indexOf(QStringLiteral("/* SKETCH */"));
    const qsizetype setupCall = script.indexOf(QStringLiteral("if (typeof setup === \"function\") setup();"));
    const qsizetype drawCall = script.indexOf(QStringLiteral("if (typeof draw === \"function\") draw();"));
    const qsizetype ret = script.indexOf(QStringLiteral("return JSON.stringify(__commands);"));
    // The order matters: the helpers come before the sketch that uses them, setup runs before
    // draw, and the list is returned after both have added to it.
    EXPECT_LT(script.indexOf(QStringLiteral("function dither(")), sketch);
    EXPECT_LT(sketch, setupCall);
    EXPECT_LT(setupCall, drawCall);
    EXPECT_LT(drawCall, ret);

    // The value is the command list; a closing line comment in a sketch ends on its line.
    EXPECT_EQ(evaluateScript(QStringLiteral("// only a comment")), json::array());
    EXPECT_EQ(valueOf(QStringLiteral("[width, height, frameId, COLORS]"), 17),
              json::parse("[600, 800, 17, [0, 1, 2, 3, 4, 5]]"));
}

TEST(ArtScript, DrawingFunctionsRecordFlooredCommands)
{
    // Coordinates with fractions show that values are rounded down: y -0.2 is recorded as -1,
    // where truncation would give 0. createCanvas and noLoop are accepted but leave no command.
    const json commands = evaluateScript(
        QStringLiteral("function setup() { createCanvas(10, 10); noLoop(); background(RED); }\n"
                       "function draw() {\n"
                       "  fill(2); noFill(); stroke(BLUE); noStroke(); strokeWeight(2.9);\n"
                       "  setPixel(1.7, -0.2, GREEN); line(0.5, 1.5, 2.5, 3.99); rect(1.1, 2.2, 3.3, 4.4);\n"
                       "  ellipse(10, 10, 8); circle(5.5, 6.5, 7.5); triangle(0.1, 1.1, 2.1, 3.1, 4.1, 5.1);\n"
                       "}\n"));
    // An ellipse with three arguments uses its width as its height too, and a circle is recorded
    // as an ellipse with its diameter for both sides, 7.5 becoming 7.
    const json expected = json::parse(R"([
        {"cmd":"background","c":3},
        {"cmd":"fill","c":2}, {"cmd":"noFill"}, {"cmd":"stroke","c":4}, {"cmd":"noStroke"},
        {"cmd":"strokeWeight","w":2},
        {"cmd":"setPixel","x":1,"y":-1,"c":5},
        {"cmd":"line","x1":0,"y1":1,"x2":2,"y2":3},
        {"cmd":"rect","x":1,"y":2,"w":3,"h":4},
        {"cmd":"ellipse","x":10,"y":10,"w":8,"h":8},
        {"cmd":"ellipse","x":5,"y":6,"w":7,"h":7},
        {"cmd":"triangle","x1":0,"y1":1,"x2":2,"y2":3,"x3":4,"y3":5}
    ])");
    EXPECT_EQ(commands, expected);
}

TEST(ArtScript, DitherAndItsColourHelpers)
{
    // A frequency of 0 is taken as 2, and 5 + 4 is odd, so the checkerboard gives the second
    // colour.
    EXPECT_EQ(valueOf(QStringLiteral("dither(5, 4, RED, YELLOW, 0)")), ink::yellow);

    struct Helper {
        const char* name;
        int a, b, defaultFreq;
        // Set for coral, which keeps its own frequency even when the caller passes another one.
        bool fixedFreq;
    };
    const Helper helpers[] = {
        {"orange", ink::red, ink::yellow, 2, false},    {"pink", ink::red, ink::yellow, 1, false},
        {"lightBlue", ink::blue, ink::white, 2, false}, {"lightGreen", ink::green, ink::white, 2, false},
        {"teal", ink::blue, ink::green, 2, false},      {"lime", ink::yellow, ink::green, 2, false},
        {"purple", ink::red, ink::blue, 2, false},      {"gray", ink::black, ink::white, 2, false},
        {"cream", ink::white, ink::yellow, 1, false},   {"coral", ink::red, ink::yellow, 1, true},
    };
    // Every helper over a 5 × 5 patch, with no freq and with freq 1, 2 and 3.
    QString expression = QStringLiteral("(function () { const out = []; for (let y = 0; y < 5; y++) "
                                        "for (let x = 0; x < 5; x++) out.push([");
    // Adds four calls for each helper, so each pixel yields a row of 40 values in the order of the
    // table. The last call uses x + 0.9 and must give the colour of x, so the fraction is expected
    // to be dropped.
    for (const Helper& h : helpers) {
        expression +=
            QStringLiteral("%1(x, y), %1(x, y, 1), %1(x, y, 2), %1(x + 0.9, y, 3),").arg(QString::fromLatin1(h.name));
    }
    expression += QStringLiteral("]); return out; })()");
    const json got = valueOf(expression);
    ASSERT_EQ(got.size(), 25u);
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 5; ++x) {
            // The script loops over y outside and x inside, so pixel (x, y) is at y * 5 + x. Five
            // columns and rows go one past the 4 × 4 pattern and show that it repeats.
            const json& row = got[static_cast<std::size_t>(y * 5 + x)];
            std::size_t i = 0;
            for (const Helper& h : helpers) {
                SCOPED_TRACE(std::string(h.name) + " at " + std::to_string(x) + "," + std::to_string(y));
                const int freqs[] = {0, 1, 2, 3};
                for (int f : freqs) {
                    // Here 0 stands for the call without a frequency, which falls back to the
                    // helper's default. So pink without one is checked as 1, orange as 2, and
                    // coral as 1 all four times.
                    const int freq = h.fixedFreq ? h.defaultFreq : (f == 0 ? h.defaultFreq : f);
                    EXPECT_EQ(row[i++].get<int>(), ditherRef(x, y, h.a, h.b, freq)) << "freq " << f;
                }
            }
        }
    }
}

TEST(ArtScript, RandomIsMulberry32SeededByFrameId)
{
    for (int frameId : {0, 1, 42, 987654}) {
        SCOPED_TRACE(frameId);
        const json got = valueOf(QStringLiteral("[random(), random(), random(10), random(5, 7), random()]"), frameId);
        Mulberry32 ref{static_cast<std::uint32_t>(frameId)};
        // One number is drawn for each call, whatever its arguments, so the five values must be
        // taken in the same order as in the script.
        const double r0 = ref.next(), r1 = ref.next(), r2 = ref.next(), r3 = ref.next(), r4 = ref.next();
        // Compared exactly: JSON text written by the script brings a double back unchanged, so
        // there is no rounding to allow for.
        EXPECT_EQ(got[0].get<double>(), r0);
        EXPECT_EQ(got[1].get<double>(), r1);
        EXPECT_EQ(got[2].get<double>(), r2 * 10);
        // random(5, 7) stretches the draw over the range, so 0.25 would give 5.5.
        EXPECT_EQ(got[3].get<double>(), 5 + r3 * (7 - 5));
        EXPECT_EQ(got[4].get<double>(), r4);
    }
    // randomSeed restarts the sequence.
    EXPECT_EQ(valueOf(QStringLiteral("(function () { randomSeed(9); const a = random(); randomSeed(9); "
                                     "return [a, random()]; })()"),
                      3),
              json::array({Mulberry32{9}.next(), Mulberry32{9}.next()}));
}

TEST(ArtScript, NoiseFollowsTheLatticeHashAndOctaves)
{
    // A corner, points inside cells, negative input, and large values where the finer layers
    // multiply the coordinates further.
    const double points[][2] = {{0, 0}, {0.5, 0.25}, {3.7, 11.2}, {1234.56, 789.01}, {-3.3, 2.2}, {10000.4, 9999.9}};
    QString expression = QStringLiteral("[");
    // Seventeen significant digits are enough to carry a double through text without loss, so
    // script and reference start from the same numbers.
    for (const auto& p : points)
        expression += QStringLiteral("noise(%1, %2),").arg(p[0], 0, 'g', 17).arg(p[1], 0, 'g', 17);
    // The single-argument form is checked as y = 0. The call that changes seed and detail has to
    // come last, as it would alter the values of calls after it.
    expression +=
        QStringLiteral("noise(2.5), (function () { noiseSeed(77); noiseDetail(2); return noise(4.2, 1.3); })()]");
    for (int frameId : {0, 5}) {
        SCOPED_TRACE(frameId);
        const json got = valueOf(expression, frameId);
        const ValueNoise noise{double(frameId)};
        std::size_t i = 0;
        for (const auto& p : points)
            EXPECT_DOUBLE_EQ(got[i++].get<double>(), noise(p[0], p[1]));
        EXPECT_DOUBLE_EQ(got[i++].get<double>(), noise(2.5, 0));
        EXPECT_DOUBLE_EQ(got[i++].get<double>(), (ValueNoise{77, 2})(4.2, 1.3));
    }

    // Within 0 … 1 everywhere.
    const json sweep = valueOf(QStringLiteral("(function () { let lo = 1, hi = 0; for (let i = 0; i < 20000; i++) { "
                                              "const n = noise(i * 0.37 - 500, i * 0.011); lo = Math.min(lo, n); "
                                              "hi = Math.max(hi, n); } return [lo, hi]; })()"));
    EXPECT_GE(sweep[0].get<double>(), 0.0);
    EXPECT_LE(sweep[1].get<double>(), 1.0);
    EXPECT_LT(sweep[0].get<double>(), sweep[1].get<double>());
}

TEST_F(P5JsRuntimeTest, CommentsOnlyGiveAWhiteCanvas)
{
    const JsArtResult result = run(QStringLiteral("// nothing to draw\n/* at all */"), 0, 60, 80);
    ASSERT_FALSE(result.error.has_value()) << result.error->toStdString();
    EXPECT_EQ(result.width, 60);
    EXPECT_EQ(result.height, 80);
    ASSERT_EQ(result.binary.size(), 60 * 80 / 2);
    // Two white pixels to a byte, so all 2400 bytes are 0x11.
    EXPECT_EQ(result.binary.count(char(0x11)), result.binary.size());
    EXPECT_EQ(result.rgba.size(), 60 * 80 * 4);
}

TEST_F(P5JsRuntimeTest, SameSeedSamePictureOtherSeedOtherPicture)
{
    // One sketch uses random and the other noise, so both have to take their seed from the frame
    // id. The repeat runs on the engine that already drew the first picture, so nothing the first
    // run did may shift the second.
    const QString randomSketch = QStringLiteral(
        "function draw() { for (let i = 0; i < 200; i++) setPixel(random(width), random(height), BLACK); }");
    const QString noiseSketch =
        QStringLiteral("function draw() { for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) "
                       "setPixel(x, y, noise(x * 0.1, y * 0.1) > 0.5 ? RED : WHITE); }");
    for (const QString& sketch : {randomSketch, noiseSketch}) {
        const JsArtResult a = run(sketch, 0);
        const JsArtResult again = run(sketch, 0);
        const JsArtResult other = run(sketch, 1);
        ASSERT_FALSE(a.error || again.error || other.error);
        EXPECT_EQ(a.binary, again.binary);
        EXPECT_EQ(a.rgba, again.rgba);
        EXPECT_NE(a.binary, other.binary);
    }
}

TEST_F(P5JsRuntimeTest, ScriptFailuresAreJsErrorsWithEmptyBuffers)
{
    struct Case {
        const char* sketch;
        const char* error;
    };
    // Only the start of each message is compared. The last two scripts run without an error of
    // their own, and it is the canvas that refuses what they return: no list in one case, a
    // fractional fill in the other.
    const Case cases[] = {
        {"function draw() { background(RED) ", "JS Error: SyntaxError"},
        {"function draw() { throw new Error('boom'); }", "JS Error: Error: boom"},
        {"function setup() { undefinedThing.call(); }", "JS Error: ReferenceError: undefinedThing is not defined"},
        {"throw 'plain text';", "JS Error: plain text"},
        // An undefined value reads as "null", which is no command list.
        {"return;", "Command execution error: "},
        {"fill(2.5);", "Command execution error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sketch);
        const JsArtResult result = run(QString::fromUtf8(c.sketch));
        ASSERT_TRUE(result.error.has_value());
        EXPECT_TRUE(result.error->startsWith(QString::fromUtf8(c.error))) << result.error->toStdString();
        EXPECT_TRUE(result.rgba.isEmpty());
        EXPECT_TRUE(result.binary.isEmpty());
        // The size asked for is still reported when the run fails.
        EXPECT_EQ(result.width, 60);
    }
    // A promise is settled before its value is read.
    const JsArtResult promised = run(QStringLiteral("return Promise.resolve('[{\"cmd\":\"background\",\"c\":0}]');"));
    ASSERT_FALSE(promised.error.has_value()) << promised.error->toStdString();
    // Black has code 0, so each byte of the picture is 0x00.
    EXPECT_EQ(promised.binary.count(char(0x00)), promised.binary.size());
}

TEST_F(P5JsRuntimeTest, EndlessSketchIsStoppedAndTheEngineGoesOn)
{
    P5JsRuntime::setTimeLimit(300ms);
    // Counts turns of the calling thread's event loop from here on, so it has to exist before the
    // run starts.
    const LoopHeartbeat heartbeat;
    const JsArtResult stopped = run(QStringLiteral("function draw() { while (true) {} }"));
    ASSERT_TRUE(stopped.error.has_value());
    EXPECT_EQ(*stopped.error, QStringLiteral("JS Error: Sketch stopped: it ran longer than 0.3 s"));
    EXPECT_TRUE(stopped.rgba.isEmpty());
    EXPECT_TRUE(stopped.binary.isEmpty());
    EXPECT_GT(heartbeat.ticks(), 5); // the caller's loop kept turning meanwhile

    // The stop must not stay in force: the next sketch has to run and fill the canvas with green,
    // code 6 in both halves of each byte.
    const JsArtResult next = run(QStringLiteral("background(GREEN);"));
    ASSERT_FALSE(next.error.has_value()) << next.error->toStdString();
    EXPECT_EQ(next.binary.count(char(0x66)), next.binary.size());
}

TEST_F(P5JsRuntimeTest, GlobalsSurviveBetweenRuns)
{
    // An undeclared assignment lands in the engine's global object.
    const QString sketch = QStringLiteral(
        "sketchRuns = (typeof sketchRuns === 'undefined') ? 1 : sketchRuns + 1; background(sketchRuns);");
    // The fixture started with a new engine, so the variable is undefined and becomes 1, white.
    // The second run finds that 1 and paints with 2, yellow.
    EXPECT_EQ(run(sketch).binary.count(char(0x11)), 60 * 80 / 2); // white
    EXPECT_EQ(run(sketch).binary.count(char(0x22)), 60 * 80 / 2); // yellow
}

TEST_F(P5JsRuntimeTest, ConcurrentStartsMakeOneEngineAndRunsWaitForIt)
{
    // Shared and atomic because the factory holds it too, may run on another thread and can still
    // be installed when the test body returns.
    auto made = std::make_shared<std::atomic<int>>(0);
    P5JsRuntime::resetForTesting([made] {
        ++*made;
        return std::make_unique<QJSEngine>();
    });
    // Both starts are made before either is waited for, so the second finds the first still under
    // way and must join it instead of making its own engine.
    auto first = P5JsRuntime::initialize();
    auto second = P5JsRuntime::initialize();
    EXPECT_TRUE(P5JsRuntime::isInitializing());
    EXPECT_FALSE(P5JsRuntime::isInitialized());
    auto pending = P5JsRuntime().executeAsync(QStringLiteral("background(RED);"), 0, 4, 2);
    // Waited for before the two starts, so the run has to wait for the engine by itself. Its 4 × 2
    // canvas holds eight red pixels, which make the four bytes of 0x33 below.
    const JsArtResult result = runTask(std::move(pending));
    runTask(std::move(first));
    runTask(std::move(second));
    EXPECT_EQ(made->load(), 1);
    EXPECT_TRUE(P5JsRuntime::isInitialized());
    ASSERT_FALSE(result.error.has_value());
    EXPECT_EQ(result.binary, QByteArray::fromHex("33333333"));
}

TEST_F(P5JsRuntimeTest, FailedCreationIsReportedAndRetried)
{
    QStringList lines;
    const LogSink previous = setLogSink([&](const QString& line) { lines << line; });
    auto attempts = std::make_shared<std::atomic<int>>(0);
    P5JsRuntime::resetForTesting([attempts]() -> std::unique_ptr<QJSEngine> {
        // The first attempt throws and later ones succeed, so the count tells whether a failed
        // start is remembered or tried again.
        if (++*attempts == 1)
            throw std::runtime_error("no memory left");
        return std::make_unique<QJSEngine>();
    });
    const JsArtResult failed = run(QStringLiteral("background(RED);"));
    // The sink writes to a local list, so it is put back before a failing assertion can leave the
    // test.
    setLogSink(previous);
    ASSERT_TRUE(failed.error.has_value());
    // The caller gets a general message; the cause goes to the log alone.
    EXPECT_EQ(*failed.error, QStringLiteral("QuickJS runtime failed to initialize"));
    EXPECT_TRUE(failed.rgba.isEmpty());
    EXPECT_EQ(failed.width, 60);
    EXPECT_TRUE(lines.join(QLatin1Char('\n')).contains(QStringLiteral("QuickJS init error: no memory left")));

    // The next run tries again.
    const JsArtResult retried = run(QStringLiteral("background(RED);"));
    EXPECT_FALSE(retried.error.has_value());
    EXPECT_EQ(attempts->load(), 2);
}

TEST_F(P5JsRuntimeTest, CommandsDrawnInPartsGiveThePictureOfTheWholeList)
{
    // Far more commands than one part, with the fill and stroke set early
    // and used late, and a failure far into the list.
    const QString sketch =
        QStringLiteral("function draw() { fill(BLUE); stroke(RED); strokeWeight(3);"
                       " for (let i = 0; i < 10000; i++) setPixel(i % width, (i * 7) % height, i % 6);"
                       " rect(5, 5, 20, 30); line(0, 79, 59, 0); ellipse(30, 40, 20, 10); }");
    // The list has 10006 commands. The colours and the weight come first and the shapes that use
    // them last, so the drawing state has to survive from one part to the next.
    const JsArtResult streamed = run(sketch, 0, 60, 80);
    ASSERT_FALSE(streamed.error.has_value()) << streamed.error->toStdString();
    // The same sketch on a separate engine, rendered in one go. Parsing and writing the JSON again
    // may reorder the members of a command, which the interpreter accepts.
    const QByteArray whole = QByteArray::fromStdString(evaluateScript(sketch, 0, 60, 80).dump());
    const CanvasRenderResult reference =
        _renderCanvasInIsolate(std::string_view(whole.constData(), std::size_t(whole.size())), 60, 80);
    EXPECT_EQ(streamed.binary, reference.binary);
    EXPECT_EQ(streamed.rgba, reference.rgba);

    const JsArtResult bad = run(QStringLiteral("for (let i = 0; i < 9000; i++) setPixel(0, 0, 1); fill(2.5);"));
    ASSERT_TRUE(bad.error.has_value());
    // The 9000 pixels are elements 0 to 8999, so the bad fill is element 9000. The number counts
    // from the start of the whole list, not of the current part.
    EXPECT_EQ(*bad.error, QStringLiteral("Command execution error: element 9000 (\"fill\"): \"c\" must be an integer"));
    EXPECT_TRUE(bad.binary.isEmpty());
    // A script error after a bad command is still the script's.
    const JsArtResult both = run(QStringLiteral("fill(2.5); for (let i = 0; i < 9000; i++) setPixel(0, 0, 1);"
                                                " throw new Error('late');"));
    EXPECT_EQ(both.error.value_or(QString()), QStringLiteral("JS Error: Error: late"));
}

TEST_F(P5JsRuntimeTest, TimeLimitCoversTheDrawing)
{
    // A quick script whose commands take minutes to draw: each background
    // repaints a 2000 x 2000 canvas.
    P5JsRuntime::setTimeLimit(300ms);
    // The time goes into painting four million pixels per command, so a limit that watched the
    // script alone would not end this run.
    const JsArtResult stopped =
        run(QStringLiteral("for (let i = 0; i < 200000; i++) background(i % 6);"), 0, 2000, 2000);
    ASSERT_TRUE(stopped.error.has_value());
    EXPECT_EQ(*stopped.error, QStringLiteral("JS Error: Sketch stopped: it ran longer than 0.3 s"));
    EXPECT_TRUE(stopped.binary.isEmpty());

    const JsArtResult next = run(QStringLiteral("background(GREEN);"));
    ASSERT_FALSE(next.error.has_value()) << next.error->toStdString();
}

TEST_F(P5JsRuntimeTest, StoppedRunEndsAtOnceAndTheEngineGoesOn)
{
    // Stopped before it starts.
    auto early = std::make_shared<ArtRunStop>();
    // Set before the run is even started, so the run has to look at the flag before it draws
    // anything.
    early->stop();
    const JsArtResult notRun =
        runTask(P5JsRuntime().executeAsync(QStringLiteral("background(RED);"), 0, 60, 80, early), 30000);
    EXPECT_EQ(notRun.error.value_or(QString()), P5JsRuntime::kStoppedError);
    EXPECT_TRUE(notRun.binary.isEmpty());

    // Stopped while the sketch runs (the time limit is a minute away), and
    // while its commands are drawn.
    for (const char* sketch : {"while (true) {}", "for (;;) background(RED);"}) {
        SCOPED_TRACE(sketch);
        auto stop = std::make_shared<ArtRunStop>();
        // The timer fires on this thread while runTask waits, which works because the wait keeps
        // the event loop turning. The lambda holds its own reference to the stop object.
        QTimer::singleShot(100, [stop] { stop->stop(); });
        const JsArtResult stopped =
            runTask(P5JsRuntime().executeAsync(QString::fromUtf8(sketch), 0, 600, 800, stop), 30000);
        // A requested stop has its own error text and is not reported as a sketch that ran too
        // long.
        EXPECT_EQ(stopped.error.value_or(QString()), P5JsRuntime::kStoppedError);
        EXPECT_TRUE(stopped.rgba.isEmpty());
    }

    // A new run without a stop object must not be affected by the three stopped ones before it.
    const JsArtResult next = run(QStringLiteral("background(GREEN);"));
    ASSERT_FALSE(next.error.has_value()) << next.error->toStdString();
    EXPECT_EQ(next.binary.count(char(0x66)), next.binary.size());
}
