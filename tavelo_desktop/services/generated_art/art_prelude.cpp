/*
 * Wraps a sketch's code into one JavaScript function expression whose value is a JSON list of
 * drawing commands. The text is put together in a fixed order: the recorder, the inks, the frame's
 * size and id, the drawing and maths functions, the sketch, and a closing part that calls setup
 * and draw. Nothing is evaluated or painted here. All the pieces share one function scope, so the
 * sketch sees the prelude's names directly and the global scope stays free of them.
 */
#include "tavelo_desktop/services/generated_art/art_prelude.h"

namespace tavelo {

namespace {

// Commands handed to the canvas at a time: a few hundred kilobytes of text.
constexpr int kCommandsPerPart = 4096;

// Everything a sketch can call. Drawing functions only record commands; the
// canvas plays them in parts as they pile up. Names with "__" are the prelude's own.
constexpr char kInksAndHelpers[] = R"JS(
  const BLACK = 0, WHITE = 1, YELLOW = 2, RED = 3, BLUE = 4, GREEN = 5;
  const COLORS = [BLACK, WHITE, YELLOW, RED, BLUE, GREEN];

  function orange(x, y, freq) { return dither(x, y, RED, YELLOW, freq || 2); }
  function pink(x, y, freq) { return dither(x, y, RED, YELLOW, freq || 1); }
  function lightBlue(x, y, freq) { return dither(x, y, BLUE, WHITE, freq || 2); }
  function lightGreen(x, y, freq) { return dither(x, y, GREEN, WHITE, freq || 2); }
  function teal(x, y, freq) { return dither(x, y, BLUE, GREEN, freq || 2); }
  function lime(x, y, freq) { return dither(x, y, YELLOW, GREEN, freq || 2); }
  function purple(x, y, freq) { return dither(x, y, RED, BLUE, freq || 2); }
  function gray(x, y, freq) { return dither(x, y, BLACK, WHITE, freq || 2); }
  function cream(x, y, freq) { return dither(x, y, WHITE, YELLOW, freq || 1); }
  function coral(x, y) { return dither(x, y, RED, YELLOW, 1); }
)JS";

// Coordinates are floored before they are recorded, while colours pass through unchanged. random()
// and noise() both start from frameId, so a sketch relying on them repeats its picture for the
// same frame. Four noise octaves weigh 0.5, 0.25, 0.125 and 0.0625, so noise() reaches at most
// 0.9375 by default. dither() with freq 1 works in rows: pixel (2, 0) has index 2, below 4, and
// gets colorB; pixel (2, 1) has index 6 and gets colorA. createCanvas and noLoop do nothing, so
// sketches that call them still run.
constexpr char kDrawingAndMaths[] = R"JS(
  const PI = Math.PI, TWO_PI = Math.PI * 2, HALF_PI = Math.PI / 2;

  function background(c) { __record({cmd: "background", c: c}); }
  function fill(c) { __record({cmd: "fill", c: c}); }
  function noFill() { __record({cmd: "noFill"}); }
  function stroke(c) { __record({cmd: "stroke", c: c}); }
  function noStroke() { __record({cmd: "noStroke"}); }
  function strokeWeight(w) { __record({cmd: "strokeWeight", w: Math.floor(w)}); }
  function setPixel(x, y, c) { __record({cmd: "setPixel", x: Math.floor(x), y: Math.floor(y), c: c}); }
  function line(x1, y1, x2, y2) {
    __record({cmd: "line", x1: Math.floor(x1), y1: Math.floor(y1), x2: Math.floor(x2), y2: Math.floor(y2)});
  }
  function rect(x, y, w, h) {
    __record({cmd: "rect", x: Math.floor(x), y: Math.floor(y), w: Math.floor(w), h: Math.floor(h)});
  }
  function ellipse(x, y, w, h) {
    if (!h) h = w;
    __record({cmd: "ellipse", x: Math.floor(x), y: Math.floor(y), w: Math.floor(w), h: Math.floor(h)});
  }
  function circle(x, y, d) { ellipse(x, y, d, d); }
  function triangle(x1, y1, x2, y2, x3, y3) {
    __record({cmd: "triangle", x1: Math.floor(x1), y1: Math.floor(y1), x2: Math.floor(x2), y2: Math.floor(y2),
              x3: Math.floor(x3), y3: Math.floor(y3)});
  }
  function createCanvas() {}
  function noLoop() {}

  // Mulberry32, its state kept to 32 bits.
  let __rngState = frameId | 0;
  function randomSeed(s) { __rngState = s | 0; }
  function __nextRandom() {
    __rngState = (__rngState + 0x6D2B79F5) | 0;
    let t = __rngState;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  }
  function random(a, b) {
    const r = __nextRandom();
    if (a === undefined) return r;
    if (b === undefined) return r * a;
    return a + r * (b - a);
  }

  // Value noise over a hashed integer lattice, summed over octaves.
  let __noiseSeed = frameId;
  let __noiseOctaves = 4;
  function noiseSeed(s) { __noiseSeed = s; }
  function noiseDetail(o) { __noiseOctaves = o; }
  function __latticeHash(x, y) {
    let h = (x * 374761393 + y * 668265263 + __noiseSeed) & 0x7FFFFFFF;
    h = ((h ^ (h >> 13)) * 1274126177) & 0x7FFFFFFF;
    return h / 0x7FFFFFFF;
  }
  function __smooth(t) { return t * t * (3 - 2 * t); }
  function __noise2(x, y) {
    const xi = Math.floor(x), yi = Math.floor(y);
    const u = __smooth(x - xi), v = __smooth(y - yi);
    const a = __latticeHash(xi, yi), b = __latticeHash(xi + 1, yi);
    const c = __latticeHash(xi, yi + 1), d = __latticeHash(xi + 1, yi + 1);
    const top = a + (b - a) * u;
    const bottom = c + (d - c) * u;
    return top + (bottom - top) * v;
  }
  function noise(x, y) {
    if (y === undefined) y = 0;
    let sum = 0, amplitude = 0.5, frequency = 1;
    for (let o = 0; o < __noiseOctaves; o++) {
      sum += amplitude * __noise2(x * frequency, y * frequency);
      amplitude *= 0.5;
      frequency *= 2;
    }
    return Math.min(Math.max(sum, 0), 1);
  }

  function map(v, inMin, inMax, outMin, outMax) { return outMin + (outMax - outMin) * ((v - inMin) / (inMax - inMin)); }
  function constrain(v, lo, hi) { return Math.min(Math.max(v, lo), hi); }
  function lerp(a, b, t) { return a + (b - a) * t; }
  function dist(x1, y1, x2, y2) { const dx = x2 - x1, dy = y2 - y1; return Math.sqrt(dx * dx + dy * dy); }
  const floor = Math.floor, ceil = Math.ceil, abs = Math.abs, sqrt = Math.sqrt, sin = Math.sin, cos = Math.cos,
        min = Math.min, max = Math.max, pow = Math.pow, round = Math.round, atan2 = Math.atan2, tan = Math.tan,
        asin = Math.asin, acos = Math.acos;

  // An ink from two, by an ordered pattern: freq 1 a quarter colorB, 2 a
  // checkerboard, anything else three quarters colorB.
  function dither(x, y, colorA, colorB, freq) {
    freq = freq || 2;
    x = Math.floor(x);
    y = Math.floor(y);
    if (freq === 1) return ((x % 4) + (y % 4) * 4) % 16 < 4 ? colorB : colorA;
    if (freq === 2) return (x + y) % 2 === 0 ? colorA : colorB;
    return ((x % 4) + (y % 4) * 4) % 16 < 12 ? colorB : colorA;
  }
)JS";

} // namespace

QString buildArtScript(const QString& code, int frameId, int width, int height)
{
    QString script;
    // Only an estimate to avoid repeated growth while appending; if it falls short, the string
    // grows and the result is the same.
    script.reserve(static_cast<qsizetype>(sizeof(kInksAndHelpers) + sizeof(kDrawingAndMaths)) + code.size() + 512);
    // Where the engine offers a canvas, the commands go to it in parts as
    // they are recorded, so the whole list is never held; the script's value
    // is then the last part. Evaluated elsewhere, it is the whole list.
    script += QStringLiteral("(function () {\n"
                             "  const __canvas = typeof __artCanvas === \"object\" && __artCanvas !== null"
                             " ? __artCanvas : null;\n"
                             "  let __commands = [];\n"
                             "  function __record(command) {\n"
                             "    __commands.push(command);\n"
                             "    if (__canvas !== null && __commands.length >= %1) {\n"
                             "      __canvas.draw(JSON.stringify(__commands));\n"
                             "      __commands = [];\n"
                             "    }\n"
                             "  }\n")
                  .arg(kCommandsPerPart);
    // These helpers call dither(), which is declared in a later part. That works because function
    // declarations are hoisted to the top of the shared scope. Because of "freq || 2", a freq of 0
    // counts as missing and gives the default; orange and pink mix the same two inks and differ
    // only in that default.
    script += QString::fromUtf8(kInksAndHelpers);
    // Must come before the drawing part, which reads frameId while it is being evaluated to seed
    // random() and noise(); a const read before its declaration throws. Being const, the three
    // values cannot be reassigned by a sketch.
    script += QStringLiteral("  const width = %1;\n  const height = %2;\n  const frameId = %3;\n")
                  .arg(width)
                  .arg(height)
                  .arg(frameId);
    script += QString::fromUtf8(kDrawingAndMaths);
    // The sketch on lines of its own, so a closing line comment ends there.
    script += QStringLiteral("\n");
    // Appended as it is and not passed through arg(), so a "%1" in the sketch survives. A function
    // the sketch declares under a prelude name replaces the prelude's for the whole scope: its own
    // ellipse would also be used by circle. Declaring a prelude constant such as width again at
    // the sketch's top level is a syntax error, and then nothing runs.
    script += code;
    // The typeof tests allow a sketch to leave out setup or draw, or to draw from its top level.
    // draw runs once, since the result is a still picture. With a canvas, 10000 commands go out as
    // two parts of 4096 and the returned value holds the last 1808; after exactly 4096 it is "[]".
    // The caller must therefore play the returned part as well.
    script += QStringLiteral("\n;\n"
                             "  if (typeof setup === \"function\") setup();\n"
                             "  if (typeof draw === \"function\") draw();\n"
                             "  return JSON.stringify(__commands);\n"
                             "})()");
    return script;
}

} // namespace tavelo
