/*
 * Builds picture data in memory and measures pictures, so tests need no photo files. The DNG is
 * assembled byte by byte: small helpers turn tag values into little-endian directory entries,
 * which are then laid out and written with the pixels behind them. The HEIC goes through libheif
 * instead, copying an RGB image into its plane and collecting the encoded bytes through a writer
 * callback. The remaining functions paint an image pixel by pixel, list folders by name prefix and
 * average one colour channel over a rectangle.
 */
#include "tests/support/photo_fixtures.h"

#include <QBuffer>
#include <QImageWriter>

#include <libheif/heif.h>

#include <cstring>
#include <vector>

namespace tavelo::test {

QImage makeImage(int width, int height, const std::function<QColor(int x, int y)>& paint, QImage::Format format)
{
    QImage image(width, height, format);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixelColor(x, y, paint(x, y));
    return image;
}

namespace {

struct TiffEntry {
    quint16 tag;
    quint16 type; // 1 BYTE, 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL, 10 SRATIONAL
    // Counts values, not bytes: two SHORTs give 2 here and 4 bytes of data.
    quint32 count;
    // Up to 4 bytes are stored in the directory entry itself; longer data goes after the directory
    // and the entry holds its offset.
    QByteArray data; // little-endian value bytes
};

void put16(QByteArray& b, quint16 v)
{
    b += char(v & 0xFF);
    b += char(v >> 8);
}
void put32(QByteArray& b, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        b += char((v >> (8 * i)) & 0xFF);
}
TiffEntry shortEntry(quint16 tag, std::vector<quint16> values)
{
    QByteArray d;
    for (quint16 v : values)
        put16(d, v);
    return {tag, 3, static_cast<quint32>(values.size()), d};
}
TiffEntry longEntry(quint16 tag, quint32 value)
{
    QByteArray d;
    put32(d, value);
    return {tag, 4, 1, d};
}
TiffEntry byteEntry(quint16 tag, QByteArray values) { return {tag, 1, static_cast<quint32>(values.size()), values}; }
TiffEntry asciiEntry(quint16 tag, const char* text)
{
    QByteArray d(text);
    // TIFF counts the terminating zero, so "Test" takes 5 bytes and no longer fits inside its
    // entry.
    d += char(0);
    return {tag, 2, static_cast<quint32>(d.size()), d};
}
TiffEntry rationalEntry(quint16 tag, quint16 type, std::vector<std::pair<qint32, qint32>> values)
{
    QByteArray d;
    for (auto [n, den] : values) {
        // The cast keeps the two's-complement bits, so the same code serves signed and unsigned
        // rationals.
        put32(d, static_cast<quint32>(n));
        put32(d, static_cast<quint32>(den));
    }
    return {tag, type, static_cast<quint32>(values.size()), d};
}

} // namespace

QByteArray tinyDng()
{
    constexpr int size = 64;
    QByteArray pixels;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            put16(pixels, x < size / 2 ? 56000 : 3000);

    // Kept in ascending tag order, as TIFF requires of a directory; a new entry must go in at its
    // sorted place.
    std::vector<TiffEntry> entries = {
        longEntry(254, 0),
        longEntry(256, size),
        longEntry(257, size),
        shortEntry(258, {16}),
        shortEntry(259, {1}),
        shortEntry(262, {32803}),
        asciiEntry(271, "Tavelo"),
        asciiEntry(272, "Test"),
        longEntry(273, 0), // strip offset, filled in below
        shortEntry(277, {1}),
        longEntry(278, size),
        longEntry(279, static_cast<quint32>(pixels.size())),
        shortEntry(284, {1}),
        shortEntry(33421, {2, 2}),
        byteEntry(33422, QByteArray("\0\x01\x01\x02", 4)),
        byteEntry(50706, QByteArray("\x01\x04\0\0", 4)),
        byteEntry(50707, QByteArray("\x01\x01\0\0", 4)),
        asciiEntry(50708, "Tavelo Test"),
        longEntry(50717, 65535),
        rationalEntry(50721, 10,
                      {{10000, 10000},
                       {0, 10000},
                       {0, 10000},
                       {0, 10000},
                       {10000, 10000},
                       {0, 10000},
                       {0, 10000},
                       {0, 10000},
                       {10000, 10000}}),
        rationalEntry(50728, 5, {{1, 1}, {1, 1}, {1, 1}}),
        shortEntry(50778, {21}),
    };
    // Layout: header, directory, out-of-line values, pixels.
    const quint32 directorySize = 2 + static_cast<quint32>(entries.size()) * 12 + 4;
    // The 8-byte header comes first, then the directory: 22 entries make 2 + 22 * 12 + 4 = 270
    // bytes, so out-of-line values start at 278.
    quint32 extraOffset = 8 + directorySize;
    QByteArray extra;
    // Each value is padded to an even length so that the next one starts on an even offset; the 7
    // bytes of "Tavelo" with its zero take 8.
    for (const TiffEntry& e : entries)
        if (e.data.size() > 4)
            extra += e.data, extra += QByteArray(extra.size() % 2, '\0');
    const quint32 pixelOffset = extraOffset + static_cast<quint32>(extra.size());
    // The strip offset is known only now. Its value stays 4 bytes long, so patching it moves
    // nothing already laid out.
    for (TiffEntry& e : entries)
        if (e.tag == 273) {
            e.data.clear();
            put32(e.data, pixelOffset);
        }

    QByteArray out("II*\0", 4);
    put32(out, 8);
    put16(out, static_cast<quint16>(entries.size()));
    // Walks the entries in the order that filled `extra`, with the same padding, so each offset
    // written matches where the value lies.
    quint32 nextExtra = extraOffset;
    for (const TiffEntry& e : entries) {
        put16(out, e.tag);
        put16(out, e.type);
        put32(out, e.count);
        if (e.data.size() <= 4) {
            out += e.data + QByteArray(4 - e.data.size(), '\0');
        } else {
            put32(out, nextExtra);
            nextExtra += static_cast<quint32>(e.data.size() + e.data.size() % 2);
        }
    }
    // A zero offset to the next directory ends the chain.
    put32(out, 0);
    return out + extra + pixels;
}

QByteArray heicOf(const QImage& source)
{
    if (!heif_have_encoder_for_format(heif_compression_HEVC))
        return {};
    const QImage image = source.convertToFormat(QImage::Format_RGB888);
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    heif_image* picture = nullptr;
    QByteArray out;
    // Each step runs only if the one before succeeded; any failure here leaves `out` empty.
    if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code == heif_error_Ok
        && heif_image_create(image.width(), image.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &picture)
                   .code
               == heif_error_Ok
        && heif_image_add_plane(picture, heif_channel_interleaved, image.width(), image.height(), 8).code
               == heif_error_Ok) {
        int stride = 0;
        uint8_t* plane = heif_image_get_plane(picture, heif_channel_interleaved, &stride);
        // Copied row by row because libheif's stride and QImage's padded scan lines may both
        // exceed width * 3.
        for (int y = 0; y < image.height(); ++y)
            std::memcpy(plane + y * stride, image.constScanLine(y), image.width() * 3);
        heif_encoder_set_lossy_quality(encoder, 90);
        if (heif_context_encode_image(context, picture, encoder, nullptr, nullptr).code == heif_error_Ok) {
            // The lambda captures nothing, as a C callback requires; `out` reaches it through the
            // user data pointer.
            heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* userdata) {
                                   static_cast<QByteArray*>(userdata)->append(static_cast<const char*>(data),
                                                                              static_cast<qsizetype>(size));
                                   return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
                               }};
            heif_context_write(context, &writer, &out);
        }
    }
    // Both pointers start null, so only what was created is released, whichever step stopped the
    // chain.
    if (picture)
        heif_image_release(picture);
    if (encoder)
        heif_encoder_release(encoder);
    heif_context_free(context);
    return out;
}

QStringList rawFolders(const QDir& dir)
{
    // Matches directories only and gives bare names, not paths.
    return dir.entryList({QStringLiteral("tavelo_raw_*")}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
}

// `channel` is 0 for red, 1 for green, 2 for blue. The rectangle must be non-empty and lie inside
// the image, since pixels are indexed directly.
double meanChannel(const QImage& source, const QRect& rect, int channel)
{
    const QImage image = source.convertToFormat(QImage::Format_RGB888);
    double sum = 0;
    // QRect's bottom and right are inclusive: a height of 2 from top 0 covers rows 0 and 1.
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            sum += image.constScanLine(y)[x * 3 + channel];
    return sum / (static_cast<double>(rect.width()) * rect.height());
}

} // namespace tavelo::test
