/*
 * Holds the JavaScript text of four sketches and the colour table one of them uses. The table is
 * kept once, in C++: themesScript() writes it out as a JavaScript array that neonAgate() puts in
 * front of its sketch, while neonAgateThemes() hands out the same rows. Three of the sketches seed
 * their noise with frameId, so the frame number picks the variant. The template list is built
 * once, and the lookup by name searches it.
 */
#include "tavelo_desktop/services/generated_art/art_templates.h"

#include "tavelo_desktop/services/generated_art/eink_canvas.h"

namespace tavelo {

namespace {

using namespace ink;

// A row's place decides which frameId gets it, so moving or inserting rows recolours existing
// variants. The sketch mixes each colour with the next, the last with the first: FIREBURST begins
// and ends with red, so its colour index 3 gives flat red.
constexpr std::array<NeonAgateTheme, 26> kThemes{{
    {"FIREBURST", black, {red, yellow, white, red}, white},
    {"ELECTRIC OCEAN", black, {blue, green, white, red}, white},
    {"HYPER SUNSET", blue, {red, yellow, white, red}, black},
    {"TROPICAL POP", white, {green, blue, yellow, green}, black},
    {"MIDNIGHT ROSE", black, {red, white, yellow, red}, white},
    {"ROYAL GLARE", black, {blue, yellow, white, blue}, white},
    {"NEON STRIKE", black, {yellow, red, blue, white}, white},
    {"TWILIGHT", black, {blue, yellow, white, blue}, white},
    {"SOLAR FLARE", yellow, {red, white, black, red}, black},
    {"LAVA FLOW", yellow, {red, yellow, black, white}, black},
    {"CHERRY BOMB", red, {yellow, white, black, yellow}, black},
    {"SPRING MEADOW", white, {green, yellow, red, white}, black},
    {"AUTUMN HARVEST", black, {red, yellow, green, red}, white},
    {"CITRUS", yellow, {yellow, green, white, black}, black},
    {"PUEBLO BLUE", black, {blue, white, red, blue}, white},
    {"NAVAJO GREEN", black, {green, white, yellow, green}, white},
    {"HOPI SUNSET", black, {red, white, red, yellow}, white},
    {"ACOMA RED", black, {red, white, yellow, red}, white},
    {"ZUNI TURQUOISE", black, {blue, yellow, white, green}, white},
    {"MESA GOLD", black, {yellow, white, red, yellow}, black},
    {"DESERT DUNES", white, {yellow, red, blue, yellow}, black},
    {"FOREST MIST", white, {green, blue, white, black}, black},
    {"SUNSET RIDGE", white, {yellow, blue, green, yellow}, black},
    {"COASTAL CALM", white, {blue, white, yellow, blue}, blue},
    {"AUTUMN VALLEY", white, {red, yellow, green, red}, black},
    {"MOUNTAIN PINE", white, {green, blue, yellow, green}, black},
}};

// The index is an ink constant from 0 to 5, and the names have to stand in the order of those
// constants.
QString inkName(int index)
{
    static const char* const names[] = {"BLACK", "WHITE", "YELLOW", "RED", "BLUE", "GREEN"};
    return QString::fromLatin1(names[index]);
}

// The theme table as the sketch's own array, written from kThemes.
QString themesScript()
{
    QString out = QStringLiteral("const THEMES = [\n");
    for (const NeonAgateTheme& t : kThemes) {
        // Inks are written as bare names, which the sketch reads as the prelude's constants:
        // FIREBURST gets background: BLACK and outline: WHITE. Theme names go between quotes
        // unescaped and so must hold no quote or backslash.
        out += QStringLiteral("  { name: \"%1\", background: %2, colors: [%3, %4, %5, %6], outline: %7 },\n")
                   .arg(QString::fromLatin1(t.name), inkName(t.background), inkName(t.colors[0]), inkName(t.colors[1]),
                        inkName(t.colors[2]), inkName(t.colors[3]), inkName(t.outline));
    }
    out += QStringLiteral("];\n");
    return out;
}

// The theme index stays in range for a negative frameId too: -1 gives (-1 + 26) % 26 = 25, the
// last row. The random() calls share one seeded sequence, so changing their order changes the
// variants. With n = 0.53 and 10 bands, v is 5.3 and its fraction 0.3 lies clear of the outline;
// floor(0.53 * 8) % 4 is 0, so colours 0 and 1 alternate. As x and y step by 2, (x + y) % 4 is 0
// or 2, which makes a checkerboard of blocks.
QString neonAgate()
{
    return QStringLiteral("// Neon Agate: topographic noise bands in one of 26 themes.\n") + themesScript()
           + QStringLiteral(R"JS(
function setup() {
  createCanvas(width, height);
  noiseSeed(frameId);
  randomSeed(frameId);
  noLoop();
}

function draw() {
  const theme = THEMES[((frameId % THEMES.length) + THEMES.length) % THEMES.length];
  const scale = 0.0015 + random(0.001);
  const bands = 8 + floor(random(8));
  const offsetX = random(10000);
  const offsetY = random(10000);
  background(theme.background);

  // 2 x 2 blocks: bands of the noise's height, outlined where a band ends.
  for (let y = 0; y < height; y += 2) {
    for (let x = 0; x < width; x += 2) {
      const n = noise(x * scale + offsetX, y * scale + offsetY);
      const v = n * bands;
      const saw = v - floor(v);
      let c;
      if (saw < 0.12 || saw > 0.88) {
        c = theme.outline;
      } else {
        const idx = floor(n * 4 * 2) % 4;
        const c1 = theme.colors[idx];
        const c2 = theme.colors[(idx + 1) % 4];
        c = (x + y) % 4 < 2 ? c1 : c2;
      }
      setPixel(x, y, c);
      setPixel(x + 1, y, c);
      setPixel(x, y + 1, c);
      setPixel(x + 1, y + 1, c);
    }
  }
}
)JS");
}

// Each particle starts at a random point of its own grid cell and walks until it is 50 pixels
// outside the canvas or out of steps. From the second step on, a line starts one point behind the
// current one and so overlaps the line before: p0 to p1, p0 to p2, p1 to p3. At most 29 * 41
// particles take 299 steps each, about 355,000 lines.
const char kFlowField[] = R"JS(// Flow Field: particles following a noise direction field.
function setup() {
  createCanvas(width, height);
  noiseSeed(frameId);
  randomSeed(frameId);
  noLoop();
}

function draw() {
  background(BLACK);
  const noiseScale = 0.001 + random(0.001);
  const stepLen = 4 + floor(random(4));
  const maxSteps = 200 + floor(random(100));
  const baseThick = 1 + floor(random(12));
  const gridX = 20 + floor(random(10));
  const gridY = 28 + floor(random(14));
  const palette = [BLUE, GREEN, WHITE, YELLOW];
  const cellW = width / gridX;
  const cellH = height / gridY;

  for (let gy = 0; gy < gridY; gy++) {
    for (let gx = 0; gx < gridX; gx++) {
      let x = gx * cellW + random(cellW);
      let y = gy * cellH + random(cellH);
      const ink = palette[floor(random(4))];
      const thick = baseThick + floor(random(8));
      let prevX = x;
      let prevY = y;
      for (let step = 0; step < maxSteps; step++) {
        const n = noise(x * noiseScale, y * noiseScale);
        const angle = n * PI * 4;
        const nx = x + cos(angle) * stepLen;
        const ny = y + sin(angle) * stepLen;
        stroke(ink);
        strokeWeight(thick);
        line(floor(prevX), floor(prevY), floor(nx), floor(ny));
        prevX = x;
        prevY = y;
        x = nx;
        y = ny;
        if (x < -50 || x >= width + 50 || y < -50 || y >= height + 50) break;
      }
    }
  }
}
)JS";

// The last band ends at height itself, since 6 * bandH need not hit it exactly after the division.
// Bands 3 to 5 differ only in the last argument of orange().
const char kDitherTest[] = R"JS(// Dither Test: six bands comparing the inks and dither patterns.
function setup() {
  noLoop();
}

function draw() {
  background(WHITE);
  const bandH = height / 6;
  for (let band = 1; band <= 6; band++) {
    const top = (band - 1) * bandH;
    const bottom = band === 6 ? height : band * bandH;
    for (let y = top; y < bottom; y++) {
      for (let x = 0; x < width; x++) {
        let c;
        if (band === 1) c = RED;
        else if (band === 2) c = YELLOW;
        else if (band === 3) c = orange(x, y, 2);
        else if (band === 4) c = orange(x, y, 1);
        else if (band === 5) c = orange(x, y, 3);
        else c = dither(x, y, BLUE, GREEN, 2);
        setPixel(x, y, c);
      }
    }
  }
}
)JS";

// Noise of 0.47 gives floor(2.35) = 2, which is GREEN. The constrain() catches a noise value of 1,
// which would give index 5, past the palette's end.
const char kNoiseTest[] = R"JS(// Noise Test: the noise function mapped to five inks.
function setup() {
  noiseSeed(frameId);
  noLoop();
}

function draw() {
  const palette = [BLACK, BLUE, GREEN, YELLOW, WHITE];
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      setPixel(x, y, palette[constrain(floor(noise(x * 0.005, y * 0.005) * 5), 0, 4)]);
    }
  }
}
)JS";

} // namespace

const QList<ArtTemplate>& artTemplates()
{
    // Built on the first call, and only once even if several threads call together.
    static const QList<ArtTemplate> templates{
        {QStringLiteral("Neon Agate"), neonAgate()},
        {QStringLiteral("Flow Field"), QString::fromUtf8(kFlowField)},
        {QStringLiteral("Dither Test"), QString::fromUtf8(kDitherTest)},
        {QStringLiteral("Noise Test"), QString::fromUtf8(kNoiseTest)},
    };
    return templates;
}

// The name must match exactly, upper and lower case included.
std::optional<QString> artTemplateCode(const QString& name)
{
    for (const ArtTemplate& t : artTemplates()) {
        if (t.name == name)
            return t.code;
    }
    return std::nullopt;
}

const std::array<NeonAgateTheme, 26>& neonAgateThemes() { return kThemes; }

} // namespace tavelo
