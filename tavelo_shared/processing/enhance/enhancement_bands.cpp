/*
 * Splits the enhancement pass into jobs that own their rows, so each can run away from the
 * picture, and puts the results back. The caller first enhances the serial prefix rows, which
 * leaves the dark-field map in the globals, then cuts jobs, runs them and stitches each result
 * into the same picture. Inside a job rows count from 0, and firstRow travels along to give the
 * place in the whole picture. Cutting only reads the picture and stitching writes it, while the
 * run between them touches nothing but the job.
 */
#include "tavelo_shared/processing/enhance/enhancement_bands.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tavelo {

int enhanceSerialPrefixRows(const EnhanceGlobals& globals, int width, int height, double darkFieldMute)
{
    // Written as a negated comparison so that a NaN mute also counts as off.
    if (!(darkFieldMute > 0) || width <= 0 || height <= 0)
        return 0;
    // Without a person plane this stays 0, so one prefix row is returned.
    std::size_t first = 0;
    if (globals.personPlane) {
        const Bytes& person = *globals.personPlane;
        const auto it = std::find(person.begin(), person.end(), uint8_t{0});
        if (it == person.end())
            return 0; // all person: nothing is muted
        first = static_cast<std::size_t>(it - person.begin());
    }
    // Index to row count: with width 100 and the first zero at index 250, 250 / 100 + 1 gives 3
    // rows, 0 to 2. The cap matters when the plane holds more rows than the picture.
    return static_cast<int>(std::min<std::size_t>(height, first / static_cast<std::size_t>(width) + 1));
}

namespace {

// Copies one plane's rows, one byte a pixel; a null plane gives nullopt, so the job still tells an
// absent plane from an empty one.
std::optional<Bytes> cutRows(const Bytes* plane, std::size_t width, int firstRow, int rows, const char* what)
{
    if (!plane)
        return std::nullopt;
    const std::size_t begin = static_cast<std::size_t>(firstRow) * width;
    const std::size_t end = begin + static_cast<std::size_t>(rows) * width;
    // Must come before the iterators below, which may not be formed past the plane's end.
    requirePlaneSize(plane->size(), end, what);
    return Bytes(plane->begin() + static_cast<std::ptrdiff_t>(begin),
                 plane->begin() + static_cast<std::ptrdiff_t>(end));
}

void pasteRows(Bytes& plane, std::size_t width, int firstRow, const Bytes& rows, const char* what)
{
    const std::size_t begin = static_cast<std::size_t>(firstRow) * width;
    requirePlaneSize(plane.size(), begin + rows.size(), what);
    std::copy(rows.begin(), rows.end(), plane.begin() + static_cast<std::ptrdiff_t>(begin));
}

} // namespace

EnhanceBandJob cutEnhanceBandJob(const EinkImage& image, const EnhanceGlobals& globals, const EnhanceArgs& args,
                                 const Bytes* skin, const Bytes* hair, const RgbPlanes* snapshot, int firstRow,
                                 int rows)
{
    const int width = image.width();
    const int height = image.height();
    const int channels = image.channels();
    // The rows are copied as one contiguous run of width * channels bytes each; padding would
    // shift every row after the first.
    if (image.hasPadding())
        throw std::invalid_argument("enhancement bands need unpadded rows");
    // Negative values have to be stopped here, because the size_t casts further down would turn
    // them into huge offsets. Zero rows pass and give an empty job.
    if (firstRow < 0 || rows < 0 || firstRow + rows > height) {
        throw std::invalid_argument("enhancement band rows " + std::to_string(firstRow) + "+" + std::to_string(rows)
                                    + " outside " + std::to_string(height) + " rows");
    }
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t rowBytes = w * channels;

    EnhanceBandJob job;
    const uint8_t* src = image.row(firstRow);
    job.bandBytes.assign(src, src + rowBytes * rows);
    job.width = width;
    job.rows = rows;
    job.channels = channels;
    job.firstRow = firstRow;
    job.height = height;
    // Planes are cut to the band because the pass looks them up by the row of the image it is
    // given, which is the band's own row 0 onward.
    job.globals.personPlane =
        cutRows(globals.personPlane ? &*globals.personPlane : nullptr, w, firstRow, rows, "person plane");
    job.globals.faceLightPlane =
        cutRows(globals.faceLightPlane ? &*globals.faceLightPlane : nullptr, w, firstRow, rows, "face-light plane");
    job.globals.skinShadowLiftAmount = globals.skinShadowLiftAmount;
    job.globals.skinTint = globals.skinTint;
    // The map goes along uncut, unlike the planes: it is sampled at picture rows, which the band
    // reaches through its row offset.
    job.globals.darkFieldMap = globals.darkFieldMap;
    job.args = args;
    job.skinRows = cutRows(skin, w, firstRow, rows, "skin plane");
    job.hairRows = cutRows(hair, w, firstRow, rows, "hair plane");
    if (snapshot) {
        job.snapshotR = cutRows(&snapshot->r, w, firstRow, rows, "snapshot plane");
        job.snapshotG = cutRows(&snapshot->g, w, firstRow, rows, "snapshot plane");
        job.snapshotB = cutRows(&snapshot->b, w, firstRow, rows, "snapshot plane");
    }
    return job;
}

EnhanceBandOut enhanceBandRun(EnhanceBandJob job)
{
    EnhanceBandOut out;
    out.firstRow = job.firstRow;
    // An empty band returns no bytes and no snapshots, so stitching it changes nothing.
    if (job.rows <= 0 || job.width <= 0)
        return out;
    EinkImage band = EinkImage::fromBytes(std::move(job.bandBytes), job.width, job.rows, job.channels);

    std::optional<RgbPlanes> snapshot;
    // The pass takes the three planes as one RgbPlanes, so a snapshot is made only when all are
    // there.
    if (job.snapshotR && job.snapshotG && job.snapshotB) {
        snapshot.emplace();
        snapshot->width = job.width;
        snapshot->height = job.rows;
        snapshot->r = std::move(*job.snapshotR);
        snapshot->g = std::move(*job.snapshotG);
        snapshot->b = std::move(*job.snapshotB);
    }
    // Rows run from 0 within the band, while job.firstRow goes in as the row offset: local row 5
    // of a band starting at 40 is picture row 45.
    enhanceRowsNoMapBuild(band, 0, job.rows, job.globals, job.args, job.skinRows ? &*job.skinRows : nullptr,
                          job.hairRows ? &*job.hairRows : nullptr, snapshot ? &*snapshot : nullptr, job.firstRow);

    out.bytes.assign(band.data(), band.data() + band.byteCount());
    if (snapshot) {
        out.snapshotR = std::move(snapshot->r);
        out.snapshotG = std::move(snapshot->g);
        out.snapshotB = std::move(snapshot->b);
    }
    return out;
}

void stitchEnhanceBandOut(EinkImage& image, RgbPlanes* snapshot, const EnhanceBandOut& out)
{
    const std::size_t rowBytes = static_cast<std::size_t>(image.width()) * image.channels();
    if (image.hasPadding())
        throw std::invalid_argument("enhancement bands need unpadded rows");
    // For a picture 4 pixels wide with 3 channels, a band starting at row 2 lands at byte 24.
    const std::size_t begin = static_cast<std::size_t>(out.firstRow) * rowBytes;
    requirePlaneSize(image.byteCount(), begin + out.bytes.size(), "enhanced image");
    std::memcpy(image.mutableData() + begin, out.bytes.data(), out.bytes.size());
    // With no snapshot given, the planes in the result are simply dropped.
    if (snapshot) {
        const std::size_t w = static_cast<std::size_t>(image.width());
        if (out.snapshotR)
            pasteRows(snapshot->r, w, out.firstRow, *out.snapshotR, "snapshot plane");
        if (out.snapshotG)
            pasteRows(snapshot->g, w, out.firstRow, *out.snapshotG, "snapshot plane");
        if (out.snapshotB)
            pasteRows(snapshot->b, w, out.firstRow, *out.snapshotB, "snapshot plane");
    }
}

} // namespace tavelo
