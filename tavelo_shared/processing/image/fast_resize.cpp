/*
 * Scales interleaved 8-bit pixels with one of two kernels: a weighted mean over the source
 * rectangle a target pixel covers, or a cubic over a 4 x 4 neighbourhood. copyResizeForPanel picks
 * the kernel through usesAreaResize, and the image-level functions then run the row functions over
 * the full height. The row functions also work on a band, for which the source row helpers tell
 * which rows must be supplied. Source positions come from the target row's index in the whole
 * picture, not from its place in the band, so splitting the work does not alter a pixel. No state
 * is kept between calls.
 */
#include "tavelo_shared/processing/image/fast_resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavelo {

namespace {

// The limit itself counts as large enough: 1200 x 1800 to 800 x 1200 is exactly 1.5 both ways and
// is averaged, while a source of 1199 x 1800 goes to the cubic.
constexpr double kAreaMinReduction = 1.5; // both ways, for area averaging

// Catmull-Rom (coefficient 0.5); p, c, n, a are the samples at -1, 0, +1, +2.
inline double cubic(double d, double p, double c, double n, double a)
{
    // At d = 0 the result is exactly c, so a target pixel that falls on a source pixel takes its
    // value. Between samples the curve can overshoot: p = 0, c = 255, n = 255, a = 0 at d = 0.5
    // gives 286.875. Intermediate results therefore stay double until the final truncToByte.
    const double d2 = d * d;
    const double d3 = d * d * d;
    return c + 0.5 * (d * (-p + n) + d2 * (2 * p - 5 * c + 4 * n - a) + d3 * (-p + 3 * c - 3 * n + a));
}

void checkChannels(int channels)
{
    if (channels < 1 || channels > 4) {
        throw std::invalid_argument("resize channels must be 1..4 (got " + std::to_string(channels) + ")");
    }
}

void checkRowRange(int fromRow, int toRow, int targetHeight)
{
    // An empty band is refused too, so code that splits a picture must not hand out bands without
    // rows. The size calculations that follow rely on toRow - 1 being at least fromRow.
    if (fromRow < 0 || toRow > targetHeight || fromRow >= toRow) {
        throw std::invalid_argument("target rows [" + std::to_string(fromRow) + ", " + std::to_string(toRow)
                                    + ") are not within 0.." + std::to_string(targetHeight));
    }
}

// The source must hold rows [rows.first, rows.end) counted from srcFirstRow.
void checkSourceRows(std::span<const uint8_t> src, std::size_t srcRowStride, std::size_t packedRow, int srcFirstRow,
                     SourceRows rows)
{
    // The buffer may start earlier than needed, but not later, since the row offsets are computed
    // as sourceRow - srcFirstRow and must not go negative.
    if (srcFirstRow < 0 || srcFirstRow > rows.first) {
        throw std::invalid_argument("source rows start at " + std::to_string(srcFirstRow) + " but row "
                                    + std::to_string(rows.first) + " is needed");
    }
    // The last row counts with its pixels alone, because a buffer may end without the padding
    // after it. For rows 19 to 41 (exclusive), srcFirstRow 19, a stride of 300 and 290 packed
    // bytes this needs 21 * 300 + 290 = 6590 bytes.
    const std::size_t lastRow = static_cast<std::size_t>(rows.end - 1 - srcFirstRow);
    const std::size_t needed = lastRow * srcRowStride + packedRow;
    if (src.size() < needed) {
        throw std::invalid_argument("source holds " + std::to_string(src.size()) + " bytes but rows up to "
                                    + std::to_string(rows.end) + " need " + std::to_string(needed));
    }
}

// Padding is not tested here because cubicRows takes a row stride; usesAreaResize adds that test
// for the averaging path.
bool fastPathApplies(const EinkImage& image) { return image.isEightBit() && !image.hasPalette() && !image.isTurned(); }

} // namespace

// Must stay in step with the row arithmetic in cubicRows: the same ratio, the same truncation, one
// row above and two below. If the two drift apart, a band worker gets too few rows and reads past
// its buffer.
SourceRows cubicSourceRowsFor(int th, int sh, int from, int to)
{
    checkedPixelCount(1, th, "cubicSourceRowsFor target");
    checkedPixelCount(1, sh, "cubicSourceRowsFor source");
    const double ratio = static_cast<double>(sh) / th;
    SourceRows rows;
    // Example for 100 source rows to 50, target rows 10 to 20 (exclusive): the ratio is 2, so
    // first is 20 - 1 = 19. The last target row, 19, sits at source row 38 and reaches to row 40,
    // which makes end 41.
    rows.first = std::clamp(static_cast<int>(from * ratio) - 1, 0, sh - 1);
    rows.end = std::clamp(static_cast<int>(ratio * (to - 1)) + 2, 0, sh - 1) + 1;
    return rows;
}

SourceRows areaSourceRowsFor(int th, int sh, int from, int to)
{
    checkedPixelCount(1, th, "areaSourceRowsFor target");
    checkedPixelCount(1, sh, "areaSourceRowsFor source");
    const double yScale = static_cast<double>(sh) / th;
    SourceRows rows;
    // Rounds outward so partly covered rows are included. With 100 source rows to 40 the scale is
    // 2.5, and target rows 1 to 3 (exclusive) span 2.5 to 7.5, giving first = 2 and end = 8.
    rows.first = std::clamp(static_cast<int>(std::floor(from * yScale)), 0, sh - 1);
    rows.end = std::clamp(static_cast<int>(std::ceil(yScale * to)), rows.first + 1, sh);
    return rows;
}

void cubicRows(std::span<uint8_t> out, int outStartRow, std::size_t outRowStride, int targetHeight, int channels,
               std::span<const uint8_t> src, std::size_t srcRowStride, int srcFirstRow, int sourceHeight,
               int sourceWidth, int targetWidth, int fromRow, int toRow)
{
    checkChannels(channels);
    // The count is taken for the whole plane, then divided by the height to get the bytes of one
    // packed row.
    const std::size_t packedOut = checkedByteCount(targetWidth, targetHeight, channels, "cubic target") / targetHeight;
    const std::size_t packedSrc = checkedByteCount(sourceWidth, sourceHeight, channels, "cubic source") / sourceHeight;
    checkRowRange(fromRow, toRow, targetHeight);
    // outStartRow may lie before fromRow, which lets several bands write into one shared output,
    // each at its own rows. A start after fromRow would put the first row in front of the buffer.
    if (outStartRow < 0 || outStartRow > fromRow || outRowStride < packedOut || srcRowStride < packedSrc) {
        throw std::invalid_argument("cubicRows: output rows or strides do not fit");
    }
    requirePlaneSize(out.size(), static_cast<std::size_t>(toRow - 1 - outStartRow) * outRowStride + packedOut,
                     "cubic output");
    checkSourceRows(src, srcRowStride, packedSrc, srcFirstRow,
                    cubicSourceRowsFor(targetHeight, sourceHeight, fromRow, toRow));

    const int ch = channels;
    const double xScale = static_cast<double>(sourceWidth) / targetWidth;
    const double yScale = static_cast<double>(sourceHeight) / targetHeight;

    // Per target column: byte offsets of left, centre, right, far (-1 = none) and the fraction.
    std::vector<int> colOffsets(static_cast<std::size_t>(targetWidth) * 4);
    std::vector<double> dxs(targetWidth);
    for (int i = 0; i < targetWidth; ++i) {
        // Target column i maps to i * xScale with no half-pixel shift, so column 0 lands on source
        // column 0. For 6 columns to 4, column 3 gives 4.5: centre 4, fraction 0.5, left 3, right
        // 5, and no far sample.
        const double fx = i * xScale;
        const int px = static_cast<int>(fx);
        dxs[i] = fx - px;
        int* o = &colOffsets[static_cast<std::size_t>(i) * 4];
        o[0] = px - 1 < 0 ? -1 : (px - 1) * ch;
        o[1] = px * ch;
        o[2] = px + 1 > sourceWidth - 1 ? -1 : (px + 1) * ch;
        o[3] = px + 2 > sourceWidth - 1 ? -1 : (px + 2) * ch;
    }

    const uint8_t* base = src.data();
    auto rowPtr = [&](int sourceRow) -> const uint8_t* {
        return base + static_cast<std::size_t>(sourceRow - srcFirstRow) * srcRowStride;
    };

    for (int h = fromRow; h < toRow; ++h) {
        // The row index h counts from the top of the whole target, so a band computes the same
        // fraction dy as a full run.
        const double fy = h * yScale;
        const int py = static_cast<int>(fy);
        const double dy = fy - py;
        const uint8_t* rows[4] = {
            py - 1 < 0 ? nullptr : rowPtr(py - 1),
            rowPtr(py),
            py + 1 > sourceHeight - 1 ? nullptr : rowPtr(py + 1),
            py + 2 > sourceHeight - 1 ? nullptr : rowPtr(py + 2),
        };
        const uint8_t* centreRow = rows[1];
        uint8_t* dst = out.data() + static_cast<std::size_t>(h - outStartRow) * outRowStride;

        const bool rowsComplete = rows[0] && rows[2] && rows[3];
        for (int i = 0; i < targetWidth; ++i) {
            const int* o = &colOffsets[static_cast<std::size_t>(i) * 4];
            const double dx = dxs[i];
            // The far column implies the right one, so checking the left and far offsets covers
            // all four. This branch skips the per-sample tests of the general one below.
            if (rowsComplete && o[0] >= 0 && o[3] >= 0) {
                // Interior: all sixteen samples exist.
                for (int c = 0; c < ch; ++c) {
                    double across[4];
                    for (int r = 0; r < 4; ++r) {
                        const uint8_t* row = rows[r] + c;
                        across[r] = cubic(dx, row[o[0]], row[o[1]], row[o[2]], row[o[3]]);
                    }
                    dst[static_cast<std::size_t>(i) * ch + c] =
                        truncToByte(cubic(dy, across[0], across[1], across[2], across[3]));
                }
                continue;
            }
            for (int c = 0; c < ch; ++c) {
                const double centre = centreRow[o[1] + c];
                double across[4];
                for (int r = 0; r < 4; ++r) {
                    const uint8_t* row = rows[r];
                    double s[4];
                    for (int k = 0; k < 4; ++k) {
                        // A sample outside the picture is replaced by the centre pixel, not by the
                        // nearest edge pixel of its own row or column. In a flat area this leaves
                        // the colour unchanged, as the kernel returns c when its four inputs are
                        // equal.
                        s[k] = (row && o[k] >= 0) ? row[o[k] + c] : centre;
                    }
                    if (r == 0) {
                        // The up row's centre sample keeps the resampler's
                        // historic quirk: 0 when that row is missing but the
                        // left column exists.
                        s[1] = o[0] < 0 ? centre : (row ? row[o[1] + c] : 0.0);
                    }
                    across[r] = cubic(dx, s[0], s[1], s[2], s[3]);
                }
                dst[static_cast<std::size_t>(i) * ch + c] =
                    truncToByte(cubic(dy, across[0], across[1], across[2], across[3]));
            }
        }
    }
}

Bytes copyResizeCubicFastRows(int targetHeight, int channels, std::span<const uint8_t> src, int srcFirstRow,
                              int sourceHeight, int sourceWidth, int targetWidth, int fromRow, int toRow)
{
    checkChannels(channels);
    const std::size_t rowBytes = checkedByteCount(targetWidth, 1, channels, "cubic target");
    checkRowRange(fromRow, toRow, targetHeight);
    Bytes out(static_cast<std::size_t>(toRow - fromRow) * rowBytes);
    const std::size_t srcStride = checkedByteCount(sourceWidth, 1, channels, "cubic source");
    // Passing fromRow as the output start row makes the first row of the band land at byte 0 of
    // the returned buffer.
    cubicRows(out, fromRow, rowBytes, targetHeight, channels, src, srcStride, srcFirstRow, sourceHeight, sourceWidth,
              targetWidth, fromRow, toRow);
    return out;
}

Bytes copyResizeAreaRows(int targetHeight, int channels, std::span<const uint8_t> src, int srcFirstRow,
                         int sourceHeight, int sourceWidth, int targetWidth, int fromRow, int toRow)
{
    checkChannels(channels);
    checkedByteCount(targetWidth, targetHeight, channels, "area target");
    const std::size_t srcStride = checkedByteCount(sourceWidth, sourceHeight, channels, "area source") / sourceHeight;
    checkRowRange(fromRow, toRow, targetHeight);
    checkSourceRows(src, srcStride, srcStride, srcFirstRow,
                    areaSourceRowsFor(targetHeight, sourceHeight, fromRow, toRow));

    const int ch = channels;
    const double xScale = static_cast<double>(sourceWidth) / targetWidth;
    const double yScale = static_cast<double>(sourceHeight) / targetHeight;
    // Weights are measured in source pixels, so the weighted sum is divided by the area one target
    // pixel covers. The factor comes from the full picture sizes and is therefore the same in
    // every band.
    const double invArea = 1.0 / (xScale * yScale);

    // Per target column: first column, end column (exclusive), edge weights.
    std::vector<int> firstCol(targetWidth);
    std::vector<int> endCol(targetWidth);
    std::vector<double> firstWeight(targetWidth);
    std::vector<double> lastWeight(targetWidth);
    for (int i = 0; i < targetWidth; ++i) {
        const double x0 = i * xScale;
        const double x1 = (i + 1) * xScale;
        // For 10 columns to 4 the scale is 2.5 and target column 1 spans 2.5 to 5. It gets s = 2,
        // e = 5, a first weight of 0.5 and a last weight of 1; column 3 between them counts fully,
        // so the weights add up to 2.5.
        const int s = std::clamp(static_cast<int>(std::floor(x0)), 0, sourceWidth - 1);
        const int e = std::clamp(static_cast<int>(std::ceil(x1)), s + 1, sourceWidth);
        firstCol[i] = s;
        endCol[i] = e;
        // With a single source column both edges cut the same pixel, so one weight holds the
        // overlap and the last is 0. Enlarging 2 columns to 4, target column 1 spans 0.5 to 1 and
        // gets weight 0.5.
        if (e - s == 1) {
            firstWeight[i] = std::min(x1, static_cast<double>(s + 1)) - std::max(x0, static_cast<double>(s));
            lastWeight[i] = 0.0;
        } else {
            firstWeight[i] = (s + 1) - x0;
            lastWeight[i] = x1 - (e - 1);
        }
    }

    const std::size_t rowValues = static_cast<std::size_t>(targetWidth) * ch;
    Bytes out(static_cast<std::size_t>(toRow - fromRow) * rowValues);
    std::vector<double> acc(rowValues);
    std::vector<double> sums(rowValues);
    int sumsRow = -1; // source row whose horizontal sums `sums` holds

    // Sums one source row across all target columns and remembers which row that was. Neighbouring
    // target rows often share a boundary row: at a scale of 2.5, source row 2 ends target row 0
    // and starts target row 1, so the second use costs nothing. One remembered row is enough
    // because source rows are visited in ascending order.
    auto horizontalSums = [&](int j) {
        if (j == sumsRow)
            return;
        const uint8_t* row = src.data() + static_cast<std::size_t>(j - srcFirstRow) * srcStride;
        for (int i = 0; i < targetWidth; ++i) {
            const int s = firstCol[i];
            const int e = endCol[i];
            for (int c = 0; c < ch; ++c) {
                double sum = row[s * ch + c] * firstWeight[i];
                for (int m = s + 1; m <= e - 2; ++m)
                    sum += row[m * ch + c];
                if (e - s > 1)
                    sum += row[(e - 1) * ch + c] * lastWeight[i];
                sums[static_cast<std::size_t>(i) * ch + c] = sum;
            }
        }
        sumsRow = j;
    };

    for (int r = fromRow; r < toRow; ++r) {
        const double y0 = r * yScale;
        const double y1 = (r + 1) * yScale;
        const int j0 = std::clamp(static_cast<int>(std::floor(y0)), 0, sourceHeight - 1);
        const int j1 = std::clamp(static_cast<int>(std::ceil(y1)), j0 + 1, sourceHeight);
        std::fill(acc.begin(), acc.end(), 0.0);
        for (int j = j0; j < j1; ++j) {
            // The part of source row j that lies within the target row, from 0 to 1. At a scale of
            // 2.5, source row 2 gives 0.5 to target row 0 and 0.5 to target row 1.
            const double wy = std::min(y1, static_cast<double>(j + 1)) - std::max(y0, static_cast<double>(j));
            if (!(wy > 0))
                continue;
            horizontalSums(j);
            for (std::size_t k = 0; k < rowValues; ++k)
                acc[k] += sums[k] * wy;
        }
        uint8_t* dst = out.data() + static_cast<std::size_t>(r - fromRow) * rowValues;
        for (std::size_t k = 0; k < rowValues; ++k) {
            // Rounds halves up, so a mean of 127.5 becomes 128. The clamp keeps rounding noise in
            // the weights from leaving the byte range.
            const double v = std::floor(acc[k] * invArea + 0.5);
            dst[k] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
        }
    }
    return out;
}

bool usesAreaResize(const EinkImage& image, int width, int height)
{
    // The null test comes first so the other queries are not made on an empty image. Padding rules
    // out this path because copyResizeAreaRows assumes packed source rows and would read padding
    // as pixels.
    return !image.isNull() && image.width() >= kAreaMinReduction * width && image.height() >= kAreaMinReduction * height
           && fastPathApplies(image) && !image.hasPadding();
}

EinkImage copyResizeForPanel(const EinkImage& image, int width, int height)
{
    if (image.isNull())
        throw std::invalid_argument("resize of an empty image");
    checkedPixelCount(width, height, "resize target");
    // The cubic path repeats the null and size checks, since it can also be called directly.
    if (!usesAreaResize(image, width, height))
        return copyResizeCubicFast(image, width, height);
    const int ch = image.channels();
    const std::span<const uint8_t> src(image.data(), image.byteCount());
    Bytes rows = copyResizeAreaRows(height, ch, src, 0, image.height(), image.width(), width, 0, height);
    EinkImage out = EinkImage::blankLike(image, width, height);
    // The new image has no padding, so the rows go over in one block.
    std::memcpy(out.mutableData(), rows.data(), rows.size());
    return out;
}

EinkImage copyResizeCubicFast(const EinkImage& image, int width, int height)
{
    if (image.isNull())
        throw std::invalid_argument("resize of an empty image");
    checkedPixelCount(width, height, "resize target");
    // Tested before the equal-size shortcut, so a palette or turned image goes through resizeCubic
    // even when its size already matches.
    if (!fastPathApplies(image))
        return image.resizeCubic(width, height);
    // At equal sizes every fraction is 0 and the kernel would yield the centre samples, so a copy
    // saves the work.
    if (image.width() == width && image.height() == height)
        return image.copy();
    EinkImage out = EinkImage::blankLike(image, width, height);
    const int ch = image.channels();
    std::span<uint8_t> dst(out.mutableData(), out.byteCount());
    // Reads with the image's own row stride, so padded rows resize correctly too.
    cubicRows(dst, 0, static_cast<std::size_t>(width) * ch, height, ch,
              std::span<const uint8_t>(image.data(), image.byteCount()), static_cast<std::size_t>(image.rowStride()), 0,
              image.height(), image.width(), width, 0, height);
    return out;
}

} // namespace tavelo
