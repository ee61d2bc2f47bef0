#include "tavelo_desktop/services/processing/jpeg_region_decode.h"

#include <QColorSpace>
#include <QTransform>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE
#include <cstring>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

namespace tavelo {

namespace {

// libjpeg reports a fatal error by calling error_exit, which must not return:
// it jumps back into the phase that called the library. The phases below hold
// nothing with a destructor between their setjmp and the library calls.
struct ErrorJump {
    jpeg_error_mgr mgr; // first, so the library's pointer is also ours
    std::jmp_buf jump;
};

extern "C" void jumpOut(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorJump*>(info->err)->jump, 1); }

// Warnings (a truncated file, corrupt data the decoder steps over) are not
// printed; the picture is still decoded, as Qt's reader does.
extern "C" void staySilent(j_common_ptr) {}

// What the header tells, with the reduction Qt's reader would choose.
struct Setup {
    bool supported = false; // RGB or grey output
    bool grey = false;
    int outWidth = 0;
    int outHeight = 0;
    int scaleNum = 1;
    int scaleDenom = 1;
};

// Qt's JPEG reader picks the decoder's reduction so: with a clip, a power of
// two the clip divides into evenly; without one, the M/8 just above the
// wanted size.
void chooseScale(jpeg_decompress_struct& info, QRect clip, QSize scaled)
{
    if (scaled.isEmpty() || info.image_width == 0 || info.image_height == 0)
        return;
    if (clip.isEmpty()) {
        const double f =
            std::min(double(info.image_width) / scaled.width(), double(info.image_height) / scaled.height());
        info.scale_num = static_cast<unsigned>(std::clamp(static_cast<int>(std::ceil(8 / f)), 1, 8));
        info.scale_denom = 8;
        return;
    }
    const int ratio = std::min(clip.width() / scaled.width(), clip.height() / scaled.height());
    int denom = ratio < 2 ? 1 : ratio < 4 ? 2 : ratio < 8 ? 4 : 8;
    while (
        denom > 1
        && (clip.x() % denom != 0 || clip.y() % denom != 0 || clip.width() % denom != 0 || clip.height() % denom != 0))
        denom /= 2;
    info.scale_num = 1;
    info.scale_denom = static_cast<unsigned>(denom);
}

bool readHeader(jpeg_decompress_struct& info, ErrorJump& error, const QByteArray& bytes, QRect clip, QSize scaled,
                Setup& setup)
{
    if (setjmp(error.jump))
        return false;
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.constData()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF); // the colour profile
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK)
        return false;
    if (info.out_color_space == JCS_RGB && info.num_components == 3) {
        // Straight into QImage's 32-bit words (alpha 255): the same values
        // Qt's reader gets by widening RGB triples.
        info.out_color_space = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? JCS_EXT_BGRA : JCS_EXT_ARGB;
        setup.supported = true;
    } else if (info.out_color_space == JCS_GRAYSCALE && info.num_components == 1) {
        setup.grey = true;
        setup.supported = true;
    }
    if (!setup.supported)
        return true;
    chooseScale(info, clip, scaled);
    jpeg_calc_output_dimensions(&info);
    setup.outWidth = static_cast<int>(info.output_width);
    setup.outHeight = static_cast<int>(info.output_height);
    setup.scaleNum = static_cast<int>(info.scale_num);
    setup.scaleDenom = static_cast<int>(info.scale_denom);
    return true;
}

// Decodes the rows and columns of `part` (in output pixels) into `dest`.
// The decoder starts a little left and above the part and ends a little
// right of it: its first and last columns, and the rows right after a skip,
// are worked from the decoded edge instead of their neighbours (chroma
// upsampling, block smoothing), so they are decoded but never kept.
bool readPart(jpeg_decompress_struct& info, ErrorJump& error, int px, int py, int pw, int ph, int bytesPerPixel,
              unsigned char* row, unsigned char* dest, qsizetype destStride)
{
    if (setjmp(error.jump))
        return false;
    if (!jpeg_start_decompress(&info))
        return false;
    const int blockW = std::max(1, info.max_h_samp_factor * info.min_DCT_scaled_size);
    const int blockH = std::max(1, info.max_v_samp_factor * info.min_DCT_scaled_size);
    const int outW = static_cast<int>(info.output_width);
    const int left = std::max(0, px - 2 * blockW);
    const int right = std::min(outW, px + pw + 2 * blockW);
    JDIMENSION xoffset = static_cast<JDIMENSION>(left);
    JDIMENSION width = static_cast<JDIMENSION>(right - left);
    if (left > 0 || right < outW)
        jpeg_crop_scanline(&info, &xoffset, &width); // widens to whole blocks
    const int top = std::max(0, py - 2 * blockH);
    if (top > 0)
        jpeg_skip_scanlines(&info, static_cast<JDIMENSION>(top));
    const std::size_t skipBytes = static_cast<std::size_t>(px - static_cast<int>(xoffset)) * bytesPerPixel;
    const std::size_t keepBytes = static_cast<std::size_t>(pw) * bytesPerPixel;
    while (static_cast<int>(info.output_scanline) < py + ph) {
        JSAMPROW rows[1] = {row};
        if (jpeg_read_scanlines(&info, rows, 1) != 1)
            return false;
        const int y = static_cast<int>(info.output_scanline) - 1 - py;
        if (y >= 0)
            std::memcpy(dest + y * destStride, row + skipBytes, keepBytes);
    }
    return true;
}

QByteArray iccProfileOf(const jpeg_decompress_struct& info)
{
    // As Qt's reader collects it: every long enough "ICC_PROFILE" block in order.
    static constexpr char kTag[] = "ICC_PROFILE";
    QByteArray profile;
    for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next) {
        if (marker->marker == JPEG_APP0 + 2 && marker->data_length > 128 + 4 + 14
            && std::memcmp(marker->data, kTag, sizeof(kTag)) == 0)
            profile.append(reinterpret_cast<const char*>(marker->data) + 14,
                           static_cast<qsizetype>(marker->data_length) - 14);
    }
    return profile;
}

// Owns the decompressor for the C++ side: destroyed on every way out.
struct Decompressor {
    jpeg_decompress_struct info{};
    ErrorJump error{};
    Decompressor()
    {
        info.err = jpeg_std_error(&error.mgr);
        error.mgr.error_exit = jumpOut;
        error.mgr.output_message = staySilent;
        jpeg_create_decompress(&info);
    }
    ~Decompressor() { jpeg_destroy_decompress(&info); }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
};

} // namespace

std::optional<QImage> decodeJpegRegion(const QByteArray& bytes, const JpegRegionRequest& request)
{
    Decompressor d;
    Setup setup;
    if (!readHeader(d.info, d.error, bytes, request.clip, request.scaledSize, setup) || !setup.supported)
        return std::nullopt;

    // The part to keep, in output pixels, as Qt's reader clips.
    const QRect picture(0, 0, setup.outWidth, setup.outHeight);
    QRect part;
    if (request.clip.isEmpty())
        part = picture;
    else if (setup.scaleNum == setup.scaleDenom)
        part = request.clip.intersected(picture);
    else
        part = QRect(request.clip.x() / setup.scaleDenom, request.clip.y() / setup.scaleDenom,
                     request.clip.width() / setup.scaleDenom, request.clip.height() / setup.scaleDenom)
                   .intersected(picture);
    if (part.isEmpty())
        return std::nullopt;

    QImage image(part.size(), setup.grey ? QImage::Format_Grayscale8 : QImage::Format_RGB32);
    if (image.isNull())
        return std::nullopt;
    const int bytesPerPixel = setup.grey ? 1 : 4;
    std::vector<unsigned char> row(static_cast<std::size_t>(setup.outWidth) * bytesPerPixel);
    if (!readPart(d.info, d.error, part.x(), part.y(), part.width(), part.height(), bytesPerPixel, row.data(),
                  image.bits(), image.bytesPerLine()))
        return std::nullopt;

    if (request.scaledSize.isValid() && request.scaledSize != part.size())
        image = image.scaled(request.scaledSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (const QByteArray icc = iccProfileOf(d.info); !icc.isEmpty())
        image.setColorSpace(QColorSpace::fromIccProfile(icc));

    // As the codec turns: mirror and flip first, then a quarter turn clockwise.
    const QImageIOHandler::Transformations turn = request.turn;
    const bool mirror = turn.testFlag(QImageIOHandler::TransformationMirror);
    const bool flip = turn.testFlag(QImageIOHandler::TransformationFlip);
    if (mirror || flip)
        image = image.mirrored(mirror, flip);
    if (turn.testFlag(QImageIOHandler::TransformationRotate90))
        image = image.transformed(QTransform().rotate(90));
    return image;
}

} // namespace tavelo
