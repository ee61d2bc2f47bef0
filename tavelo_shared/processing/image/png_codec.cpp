/*
 * Converts between 8-bit RGB or RGBA pixels and PNG bytes in memory through libpng's simplified
 * API. Both encoders check their input and share one helper that differs by channel count and row
 * stride. Decoding reads the header first, sizes the buffer from it and then reads the pixels.
 * libpng failures are thrown as std::runtime_error with its message.
 */
#include "tavelo_shared/processing/image/png_codec.h"

#include <png.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace tavelo {

namespace {

Bytes encode(const uint8_t* pixels, int width, int height, int channels, std::size_t rowStride)
{
    png_image image;
    // libpng expects the structure zeroed, with the version set, before its first use.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    // Any channel count other than 4 is read as three bytes per pixel.
    image.format = channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    // One compression into a buffer of the largest size the PNG can have
    // (stored blocks), instead of one pass to size it and one to write.
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
    // For 8-bit samples the stride counts components, i.e. bytes.
    const auto stride = static_cast<png_int_32>(rowStride);
    Bytes out(size);
    bool written = png_image_write_to_memory(&image, out.data(), &size, 0, pixels, stride, nullptr);
    // On a buffer that is too small libpng fails but reports the needed size, which tells this
    // case from a real error.
    if (!written && size > out.size()) {
        // The bound overflowed for a huge picture; size now holds the need.
        png_image_free(&image);
        image.warning_or_error = 0;
        out.resize(size);
        written = png_image_write_to_memory(&image, out.data(), &size, 0, pixels, stride, nullptr);
    }
    if (!written)
        throw std::runtime_error(std::string("PNG encode failed: ") + image.message);
    // Cuts the worst-case buffer down to the bytes written.
    out.resize(size);
    return out;
}

} // namespace

Bytes encodePng(const EinkImage& image)
{
    if (image.isNull())
        throw std::invalid_argument("encodePng of an empty image");
    return encode(image.data(), image.width(), image.height(), image.channels(),
                  static_cast<std::size_t>(image.rowStride()));
}

Bytes encodePngRgba(std::span<const uint8_t> rgba, int width, int height)
{
    const std::size_t n = checkedByteCount(width, height, 4, "encodePngRgba");
    requirePlaneSize(rgba.size(), n, "RGBA pixels");
    return encode(rgba.data(), width, height, 4, static_cast<std::size_t>(width) * 4);
}

EinkImage decodePng(std::span<const uint8_t> data)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (data.empty() || !png_image_begin_read_from_memory(&image, data.data(), data.size())) {
        throw std::runtime_error(std::string("PNG decode failed: ") + (data.empty() ? "no data" : image.message));
    }
    const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    // Setting the format asks libpng to convert, so grey, palette and 16-bit files also arrive as
    // 8-bit RGB or RGBA.
    image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    const int channels = alpha ? 4 : 3;
    std::size_t n = 0;
    try {
        n = checkedByteCount(static_cast<int>(image.width), static_cast<int>(image.height), channels, "PNG");
    } catch (...) {
        // A begun read holds libpng state, which is released before the size error travels on.
        png_image_free(&image);
        throw;
    }
    Bytes pixels(n);
    // A stride of 0 means packed rows, matching the n bytes allocated. No background colour is
    // needed because alpha is kept when the file has it.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        const std::string message = image.message;
        png_image_free(&image);
        throw std::runtime_error("PNG decode failed: " + message);
    }
    return EinkImage::fromBytes(std::move(pixels), static_cast<int>(image.width), static_cast<int>(image.height),
                                channels);
}

} // namespace tavelo
