#include "tavelo_shared/processing/enhance/enhancement.h"

#include "tavelo_shared/processing/eink_processor_core.h"
#include "tavelo_shared/processing/enhance/color_mixer.h"
#include "tavelo_shared/processing/enhance/enhancement_bands.h"
#include "tavelo_shared/processing/enhance/enhancement_lanes.h"
#include "tavelo_shared/processing/enhance/enhancement_pixels.h"
#include "tavelo_shared/processing/filters/sharpening.h"
#include "tavelo_shared/processing/image/eink_palette.h"
#include "tavelo_shared/processing/lanes/byte_slots.h"
#include "tavelo_shared/processing/panel_bands.h"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace tavelo {

namespace {

// Plane access for the panel twin.
struct PlaneIo {
    RgbPlanes& planes;
    std::size_t base = 0;

    void beginRow(int row) { base = static_cast<std::size_t>(row) * planes.width; }
    void loadBytes(int x, uint8_t& r, uint8_t& g, uint8_t& b) const
    {
        r = planes.r[base + x];
        g = planes.g[base + x];
        b = planes.b[base + x];
    }
    void store(int x, uint8_t r, uint8_t g, uint8_t b)
    {
        planes.r[base + x] = r;
        planes.g[base + x] = g;
        planes.b[base + x] = b;
    }
    // The map over the planes as they stand now.
    DarkFieldMap buildMap() const
    {
        const uint8_t* r = planes.r.data();
        const uint8_t* g = planes.g.data();
        const uint8_t* b = planes.b.data();
        return buildDarkFieldMap(
            planes.width, planes.height, [r](std::size_t i) { return r[i]; }, [g](std::size_t i) { return g[i]; },
            [b](std::size_t i) { return b[i]; });
    }
};

// Interleaved 8-bit storage for the preview twin.
struct ImageIo {
    uint8_t* data;
    int width;
    int height;
    int channels;
    int stride;
    uint8_t* row = nullptr;

    void beginRow(int y) { row = data + static_cast<std::size_t>(y) * stride; }
    void loadBytes(int x, uint8_t& r, uint8_t& g, uint8_t& b) const
    {
        const uint8_t* p = row + x * channels;
        r = p[0];
        g = p[1];
        b = p[2];
    }
    void store(int x, uint8_t r, uint8_t g, uint8_t b)
    {
        uint8_t* p = row + x * channels;
        p[0] = r;
        p[1] = g;
        p[2] = b;
    }
    // The map over the image as it stands now (pixel index y * width + x).
    DarkFieldMap buildMap() const
    {
        auto at = [this](std::size_t p, int c) -> int {
            const std::size_t y = p / static_cast<std::size_t>(width);
            const std::size_t x = p % static_cast<std::size_t>(width);
            return data[y * stride + x * channels + c];
        };
        return buildDarkFieldMap(
            width, height, [&](std::size_t p) { return at(p, 0); }, [&](std::size_t p) { return at(p, 1); },
            [&](std::size_t p) { return at(p, 2); });
    }
};

// One pixel through enhancePixel: the stored bytes, then the snapshot bytes.
inline std::array<uint8_t, 6> enhanceOne(const EnhanceKernel& k, double r, double g, double b, double r0, double g0,
                                         double b0, PixelSite& site)
{
    enhancePixel(k, r, g, b, r0, g0, b0, site);
    return {truncToByte(r), truncToByte(g), truncToByte(b), site.snapshot[0], site.snapshot[1], site.snapshot[2]};
}

// A pixel the dark-field mute leaves alone comes out of enhancePixel as a
// function of its three bytes and the parts of its site the kernel reads
// alone, and photos repeat colours a lot, so results are remembered
// (direct-mapped, exact keys). Sites are first brought to a canonical form,
// so that sites differing only in unread parts share entries.
PixelSite canonicalSite(const EnhanceKernel& k, int skinCode, bool hair, bool field, bool faceLight)
{
    PixelSite site;
    site.skinCode = k.readsSkinCode ? skinCode : (skinCode == 2 ? 2 : 0);
    site.hair = k.readsHair && hair;
    site.field = k.readsField && field;
    site.faceLight = !k.readsFaceLight || faceLight;
    return site;
}

// Any kernel: the stored and the snapshot bytes by colour and full site.
class EnhanceCache
{
public:
    using Result = std::array<uint8_t, 6>;
    struct Entry {
        uint64_t key = ~uint64_t{0}; // no key has bit 63 set
        Result value{};
    };
    static uint64_t keyOf(uint8_t r, uint8_t g, uint8_t b, const PixelSite& site)
    {
        return uint64_t(r) | uint64_t(g) << 8 | uint64_t(b) << 16
               | uint64_t(static_cast<uint32_t>(site.skinCode) & 0xFFu) << 24 | uint64_t(site.hair) << 32
               | uint64_t(site.field) << 33 | uint64_t(site.faceLight) << 34;
    }
    Entry& slot(uint64_t key) { return _entries[(key * 0x9E3779B97F4A7C15ull) >> (64 - kBits)]; }

private:
    static constexpr int kBits = 16;
    std::vector<Entry> _entries = std::vector<Entry>(std::size_t{1} << kBits);
};

// A kernel that takes no snapshot and reads no more of the site than whether
// the skin code is 2 (the default sliders): the stored bytes by a 25-bit key,
// colour and that bit, in four-byte slots, so four times as many fit.
class ColourCache : public ByteSlots<25>
{
public:
    static bool serves(const EnhanceKernel& k)
    {
        return !k.snapshot && !k.readsSkinCode && !k.readsHair && !k.readsField && !k.readsFaceLight;
    }
    static uint32_t keyOf(uint8_t r, uint8_t g, uint8_t b, bool skinCode2)
    {
        return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16 | uint32_t(skinCode2) << 24;
    }
};

// The stored bytes of an unmuted pixel without snapshot, packed as the
// colour cache keeps them (red in the low byte).
uint32_t enhancedBytes(const EnhanceKernel& k, uint8_t r0, uint8_t g0, uint8_t b0, bool code2)
{
    PixelSite site;
    site.skinCode = code2 ? 2 : 0;
    double r = r0;
    double g = g0;
    double b = b0;
    enhancePixel(k, r, g, b, r0, g0, b0, site);
    return uint32_t(truncToByte(r)) | uint32_t(truncToByte(g)) << 8 | uint32_t(truncToByte(b)) << 16;
}

// Rows through the compact cache: no mute, no snapshot, no site beyond skin
// code 2 (ColourCache::serves). Where the lanes cover the kernel, a row's
// misses are gathered first and computed kEnhanceLanes at a time.
template<class Io>
void runRowsByColour(Io& io, int width, int firstRow, int endRow, const EnhanceKernel& k, const uint8_t* skin)
{
    struct Miss {
        int x;
        uint32_t key;
        uint32_t* entry;
        uint32_t stamp;
    };
    ColourCache cache;
#if defined(TAVELO_ENHANCE_LANES)
    const bool lanes = enhanceLanesCover(k);
#else
    const bool lanes = false;
#endif
    std::vector<Miss> misses(static_cast<std::size_t>(width));
    const auto finish = [&](const Miss& miss, uint32_t bytes) {
        *miss.entry = miss.stamp | bytes;
        io.store(miss.x, static_cast<uint8_t>(bytes), static_cast<uint8_t>(bytes >> 8),
                 static_cast<uint8_t>(bytes >> 16));
    };
    for (int row = firstRow; row < endRow; ++row) {
        io.beginRow(row);
        const uint8_t* skinRow = skin ? skin + static_cast<std::size_t>(row) * width : nullptr;
        std::size_t missCount = 0;
        for (int x = 0; x < width; ++x) {
            uint8_t r0;
            uint8_t g0;
            uint8_t b0;
            io.loadBytes(x, r0, g0, b0);
            const bool code2 = skinRow && skinRow[x] == 2;
            const uint32_t key = ColourCache::keyOf(r0, g0, b0, code2);
            uint32_t stamp;
            uint32_t& entry = cache.slot(key, stamp);
            const bool hit = ColourCache::holds(entry, stamp);
            if (lanes) {
                // Without a branch on the hit (hits and misses mix at random):
                // a miss stores stale bytes now, overwritten below, and its
                // record is kept by moving past it.
                io.store(x, static_cast<uint8_t>(entry), static_cast<uint8_t>(entry >> 8),
                         static_cast<uint8_t>(entry >> 16));
                misses[missCount] = {x, key, &entry, stamp};
                missCount += !hit;
            } else if (hit) {
                io.store(x, static_cast<uint8_t>(entry), static_cast<uint8_t>(entry >> 8),
                         static_cast<uint8_t>(entry >> 16));
            } else {
                finish({x, key, &entry, stamp}, enhancedBytes(k, r0, g0, b0, code2));
            }
        }
#if defined(TAVELO_ENHANCE_LANES)
        // The last group is filled up with its own last miss.
        for (std::size_t i = 0; i < missCount; i += kEnhanceLanes) {
            const Miss* group[kEnhanceLanes];
            uint8_t r0[kEnhanceLanes];
            uint8_t g0[kEnhanceLanes];
            uint8_t b0[kEnhanceLanes];
            bool code2[kEnhanceLanes];
            for (int j = 0; j < kEnhanceLanes; ++j) {
                group[j] = &misses[std::min(i + j, missCount - 1)];
                r0[j] = static_cast<uint8_t>(group[j]->key);
                g0[j] = static_cast<uint8_t>(group[j]->key >> 8);
                b0[j] = static_cast<uint8_t>(group[j]->key >> 16);
                code2[j] = (group[j]->key >> 24) != 0;
            }
            uint8_t out[kEnhanceLanes][3];
            const bool inLanes = enhanceLanes(k, r0, g0, b0, code2, out);
            for (int j = 0; j < kEnhanceLanes; ++j) {
                const uint32_t bytes = inLanes
                                           ? uint32_t(out[j][0]) | uint32_t(out[j][1]) << 8 | uint32_t(out[j][2]) << 16
                                           : enhancedBytes(k, r0[j], g0[j], b0[j], code2[j]);
                finish(*group[j], bytes);
            }
        }
#endif
    }
}

// Rows [firstRow, endRow) through the pass. Plane indices are row * width + x;
// the dark-field map is sampled at picture row rowOffset + row.
template<class Io>
void runRows(Io& io, int width, int firstRow, int endRow, int rowOffset, EnhanceGlobals& globals,
             const EnhanceKernel& k, const uint8_t* skin, const uint8_t* hair, RgbPlanes* snapshot, bool mayBuildMap)
{
    if (!k.muteOn && ColourCache::serves(k)) {
        runRowsByColour(io, width, firstRow, endRow, k, skin);
        return;
    }
    const uint8_t* person = globals.personPlane ? globals.personPlane->data() : nullptr;
    const uint8_t* face = globals.faceLightPlane ? globals.faceLightPlane->data() : nullptr;
    uint8_t* snapR = snapshot ? snapshot->r.data() : nullptr;
    uint8_t* snapG = snapshot ? snapshot->g.data() : nullptr;
    uint8_t* snapB = snapshot ? snapshot->b.data() : nullptr;
    const DarkFieldMap* map = globals.darkFieldMap ? &*globals.darkFieldMap : nullptr;

    EnhanceCache cache;
    for (int row = firstRow; row < endRow; ++row) {
        io.beginRow(row);
        const std::size_t base = static_cast<std::size_t>(row) * width;
        const int mapY = rowOffset + row;
        for (int x = 0; x < width; ++x) {
            const std::size_t i = base + x;
            uint8_t r8;
            uint8_t g8;
            uint8_t b8;
            io.loadBytes(x, r8, g8, b8);
            const double r0 = r8;
            const double g0 = g8;
            const double b0 = b8;
            double r = r0;
            double g = g0;
            double b = b0;

            const bool field = person && person[i] == 0;
            bool muted = false;
            if (k.muteOn && (!person || field)) {
                if (!map) {
                    // A band-sized map would be sampled at picture rows.
                    if (!mayBuildMap)
                        throw std::logic_error("enhancement band needs a dark-field map it was not given");
                    globals.darkFieldMap = io.buildMap();
                    map = &*globals.darkFieldMap;
                }
                const double m = sampleDarkFieldMap(*map, x, mapY) * k.darkFieldMute;
                muted = m > 0;
                muteDarkField(r, g, b, m);
            }

            PixelSite site = canonicalSite(k, skin ? skin[i] : 0, hair && hair[i] != 0, field, !face || face[i] != 0);
            EnhanceCache::Result out;
            if (muted) {
                out = enhanceOne(k, r, g, b, r0, g0, b0, site);
            } else {
                const uint64_t key = EnhanceCache::keyOf(r8, g8, b8, site);
                EnhanceCache::Entry& entry = cache.slot(key);
                if (entry.key != key) {
                    entry.key = key;
                    entry.value = enhanceOne(k, r, g, b, r0, g0, b0, site);
                }
                out = entry.value;
            }
            if (snapR) {
                // The colour before the hue-depth and palette steps, rounded.
                snapR[i] = out[3];
                snapG[i] = out[4];
                snapB[i] = out[5];
            }
            io.store(x, out[0], out[1], out[2]);
        }
    }
}

void checkSnapshot(const RgbPlanes* snapshot, std::size_t n)
{
    if (!snapshot)
        return;
    requirePlaneSize(std::min({snapshot->r.size(), snapshot->g.size(), snapshot->b.size()}), n, "snapshot planes");
}

// The panel pass, in row bands when given bands, else whole on this thread.
void planePass(RgbPlanes& planes, const EnhanceArgs& args, const Bytes* skin, const Bytes* hair, RgbPlanes* snapshot,
               const PanelBands* bands)
{
    const int width = planes.width;
    const int height = planes.height;
    const std::size_t n = checkedPixelCount(width, height, "enhancement");
    requirePlaneSize(std::min({planes.r.size(), planes.g.size(), planes.b.size()}), n, "RGB planes");
    checkSnapshot(snapshot, n);
    if (skin)
        requirePlaneSize(skin->size(), n, "skin plane");
    if (hair)
        requirePlaneSize(hair->size(), n, "hair plane");

    const uint8_t* pr = planes.r.data();
    const uint8_t* pg = planes.g.data();
    const uint8_t* pb = planes.b.data();
    EnhanceGlobals globals = enhanceSetupWith(
        width, height, args, hair, skin, [pr](std::size_t i) { return pr[i]; }, [pg](std::size_t i) { return pg[i]; },
        [pb](std::size_t i) { return pb[i]; });
    const EnhanceKernel kernel = makeEnhanceKernel(args, globals, snapshot != nullptr);
    const uint8_t* skinBytes = skin ? skin->data() : nullptr;
    const uint8_t* hairBytes = hair ? hair->data() : nullptr;

    // The rows up to the first field pixel build the dark-field map from the
    // whole picture before any band starts; the bands only sample it.
    const int prefix = enhanceSerialPrefixRows(globals, width, height, args.darkFieldMute);
    const int remaining = height - prefix;
    const int count = bands ? bands->bandCount(remaining, 8) : 1;
    PlaneIo io{planes};
    if (count <= 1) {
        runRows(io, width, 0, height, 0, globals, kernel, skinBytes, hairBytes, snapshot, true);
    } else {
        if (prefix > 0)
            runRows(io, width, 0, prefix, 0, globals, kernel, skinBytes, hairBytes, snapshot, true);
        bands->run(count, [&](int i) {
            const long long r = remaining;
            const int first = prefix + static_cast<int>(r * i / count);
            const int end = prefix + static_cast<int>(r * (i + 1) / count);
            PlaneIo bandIo{planes};
            runRows(bandIo, width, first, end, 0, globals, kernel, skinBytes, hairBytes, snapshot, false);
        });
    }

    const double amount = sharpenAmount(args.sharpness);
    if (amount > 0 && bands) {
        bands->filter(planes, 1, 8, [amount](RgbPlanes& slice, const std::vector<const Bytes*>&) {
            sharpeningArrays(slice, amount);
        });
    } else if (amount > 0) {
        sharpeningArrays(planes, amount);
    }
}

} // namespace

void enhancementsArrays(RgbPlanes& planes, const EnhanceArgs& args, const Bytes* skin, const Bytes* hair,
                        RgbPlanes* snapshot, const PanelBands& bands)
{
    planePass(planes, args, skin, hair, snapshot, &bands);
}

void enhancementsArrays(RgbPlanes& planes, const EnhanceArgs& args, const Bytes* skin, const Bytes* hair,
                        RgbPlanes* snapshot)
{
    planePass(planes, args, skin, hair, snapshot, nullptr);
}

namespace {

void enhanceRowsImpl(EinkImage& image, int firstRow, int endRow, EnhanceGlobals& globals, const EnhanceArgs& args,
                     const Bytes* skin, const Bytes* hair, RgbPlanes* snapshot, int rowOffset, bool mayBuildMap)
{
    if (image.isNull())
        return;
    const int width = image.width();
    const int height = image.height();
    firstRow = std::clamp(firstRow, 0, height);
    endRow = std::clamp(endRow, firstRow, height);
    const std::size_t n = checkedPixelCount(width, height, "enhancement");
    if (skin)
        requirePlaneSize(skin->size(), n, "skin plane");
    if (hair)
        requirePlaneSize(hair->size(), n, "hair plane");
    if (globals.personPlane)
        requirePlaneSize(globals.personPlane->size(), n, "person plane");
    if (globals.faceLightPlane)
        requirePlaneSize(globals.faceLightPlane->size(), n, "face-light plane");
    checkSnapshot(snapshot, n);

    const EnhanceKernel kernel = makeEnhanceKernel(args, globals, snapshot != nullptr);
    ImageIo io{image.mutableData(), width, height, image.channels(), image.rowStride()};
    runRows(io, width, firstRow, endRow, rowOffset, globals, kernel, skin ? skin->data() : nullptr,
            hair ? hair->data() : nullptr, snapshot, mayBuildMap);
}

} // namespace

void enhanceRows(EinkImage& image, int firstRow, int endRow, EnhanceGlobals& globals, const EnhanceArgs& args,
                 const Bytes* skin, const Bytes* hair, RgbPlanes* snapshot, int rowOffset)
{
    enhanceRowsImpl(image, firstRow, endRow, globals, args, skin, hair, snapshot, rowOffset, true);
}

void enhanceRowsNoMapBuild(EinkImage& image, int firstRow, int endRow, EnhanceGlobals& globals, const EnhanceArgs& args,
                           const Bytes* skin, const Bytes* hair, RgbPlanes* snapshot, int rowOffset)
{
    enhanceRowsImpl(image, firstRow, endRow, globals, args, skin, hair, snapshot, rowOffset, false);
}

EinkImage applyEnhancementsAdvanced(EinkImage image, const EnhanceArgs& args, const Bytes* skin, const Bytes* hair,
                                    RgbPlanes* snapshot)
{
    EnhanceGlobals globals = enhanceSetup(image, args, hair, skin);
    EinkImage out = asUint8Rgb(image);
    image = EinkImage(); // out alone holds the bytes now, unless the caller kept them
    enhanceRows(out, 0, out.height(), globals, args, skin, hair, snapshot, 0);
    const double amount = sharpenAmount(args.sharpness);
    return amount > 0 ? applySharpening(out, amount) : out;
}

} // namespace tavelo
