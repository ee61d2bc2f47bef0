#include "tavelo_shared/util/photo_kind.h"

#include <QBuffer>
#include <QImageReader>
#include <QList>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>

namespace tavelo {

namespace {

using namespace std::string_view_literals;

std::atomic<quint64> g_told{0};

// A format's fixed bytes: `head` at `headAt`, and `tail` at `tailAt` where
// there is one; a file of it has at least `length` bytes before its header
// is whole.
struct Signature {
    PhotoFormat format;
    std::string_view head;
    qsizetype headAt = 0;
    std::string_view tail = {};
    qsizetype tailAt = 0;
    qsizetype length = 0;
};

// First match wins. RAW files come before the formats the codec reads: it
// would at best find a thumbnail in them.
constexpr Signature kSignatures[] = {
    {PhotoFormat::raw, "IIRO"sv, 0, {}, 0, 4}, // ORF
    {PhotoFormat::raw, "IIRS"sv, 0, {}, 0, 4},
    {PhotoFormat::raw, "MMOR"sv, 0, {}, 0, 4},
    {PhotoFormat::raw, "IIU\0"sv, 0, {}, 0, 4},            // RW2
    {PhotoFormat::raw, "FUJIFILMCCD-RAW"sv, 0, {}, 0, 15}, // RAF
    {PhotoFormat::raw, "ftyp"sv, 4, "crx "sv, 8, 12},      // CR3
    {PhotoFormat::heif, "ftyp"sv, 4, "heic"sv, 8, 12},
    {PhotoFormat::heif, "ftyp"sv, 4, "heix"sv, 8, 12},
    {PhotoFormat::heif, "ftyp"sv, 4, "mif1"sv, 8, 12},
    {PhotoFormat::heif, "ftyp"sv, 4, "avif"sv, 8, 12},
    {PhotoFormat::heif, "ftyp"sv, 4, "hevc"sv, 8, 12},
    {PhotoFormat::jpeg, "\xFF\xD8"sv, 0, {}, 0, 2},
    {PhotoFormat::png, "\x89PNG\r\n\x1A\n"sv, 0, {}, 0, 8},
    {PhotoFormat::gif, "GIF87a"sv, 0, {}, 0, 6},
    {PhotoFormat::gif, "GIF89a"sv, 0, {}, 0, 6},
    {PhotoFormat::webp, "RIFF"sv, 0, "WEBP"sv, 8, 12},
    {PhotoFormat::tiff, "II*\0"sv, 0, {}, 0, 8}, // with the first directory's offset
    {PhotoFormat::tiff, "MM\0*"sv, 0, {}, 0, 8},
    {PhotoFormat::bmp, "BM"sv, 0, {}, 0, 14}, // with its file header
};

// How many of `part`'s bytes at `at` the bytes hold, or -1 when one differs.
qsizetype presentBytes(const QByteArray& bytes, std::string_view part, qsizetype at)
{
    const qsizetype present = std::clamp<qsizetype>(bytes.size() - at, 0, static_cast<qsizetype>(part.size()));
    if (present > 0 && std::memcmp(bytes.constData() + at, part.data(), static_cast<std::size_t>(present)) != 0)
        return -1;
    return present;
}

bool matches(const Signature& s, const QByteArray& bytes)
{
    return bytes.size() >= s.length && presentBytes(bytes, s.head, s.headAt) == qsizetype(s.head.size())
           && presentBytes(bytes, s.tail, s.tailAt) == qsizetype(s.tail.size());
}

// Bytes that stop before the signature they begin with is whole: at least
// two of its fixed bytes are there and none differs.
bool endsWithin(const Signature& s, const QByteArray& bytes)
{
    if (bytes.size() >= s.length)
        return false;
    const qsizetype head = presentBytes(bytes, s.head, s.headAt);
    const qsizetype tail = presentBytes(bytes, s.tail, s.tailAt);
    return head >= 0 && tail >= 0 && head + tail >= 2;
}

const char* codecName(PhotoFormat format)
{
    switch (format) {
    case PhotoFormat::jpeg: return "jpeg";
    case PhotoFormat::png: return "png";
    case PhotoFormat::gif: return "gif";
    case PhotoFormat::webp: return "webp";
    case PhotoFormat::tiff: return "tiff";
    case PhotoFormat::bmp: return "bmp";
    default: return "";
    }
}

quint16 read16(const QByteArray& b, qsizetype at, bool little)
{
    const auto lo = static_cast<quint8>(b[at]), hi = static_cast<quint8>(b[at + 1]);
    return little ? static_cast<quint16>(lo | hi << 8) : static_cast<quint16>(hi | lo << 8);
}

quint32 read32(const QByteArray& b, qsizetype at, bool little)
{
    quint32 v = 0;
    for (int i = 0; i < 4; ++i)
        v = v << 8 | static_cast<quint8>(b[at + (little ? 3 - i : i)]);
    return v;
}

constexpr quint16 kDngVersionTag = 0xC612;

// Whether the first directory of a TIFF holds `tag`.
bool tiffFirstDirectoryHas(const QByteArray& bytes, quint16 tag)
{
    const bool little = bytes[0] == 'I';
    const qint64 ifd = read32(bytes, 4, little);
    if (ifd + 2 > bytes.size())
        return false;
    const int count = read16(bytes, ifd, little);
    for (int i = 0; i < count; ++i) {
        const qint64 entry = ifd + 2 + qint64(i) * 12;
        if (entry + 12 > bytes.size())
            return false;
        if (read16(bytes, entry, little) == tag)
            return true;
    }
    return false;
}

// A TIFF that names itself a camera's: CR2 by its marker after the header, DNG by its version tag.
bool isTiffBuiltRaw(const QByteArray& bytes)
{
    if (bytes.size() >= 11 && bytes[8] == 'C' && bytes[9] == 'R' && bytes[10] == 2)
        return true;
    return tiffFirstDirectoryHas(bytes, kDngVersionTag);
}

} // namespace

PhotoKind::PhotoKind(PhotoFormat format, QByteArray codecFormat, QString reason)
    : _format(format), _codecFormat(std::move(codecFormat)), _reason(std::move(reason))
{
}

PhotoKind PhotoKind::of(const QByteArray& bytes)
{
    ++g_told;
    if (bytes.isEmpty())
        return PhotoKind(PhotoFormat::none, {}, QStringLiteral("No image data"));
    for (const Signature& s : kSignatures) {
        if (!matches(s, bytes))
            continue;
        if (s.format == PhotoFormat::tiff && isTiffBuiltRaw(bytes))
            return PhotoKind(PhotoFormat::raw, "tiff");
        return PhotoKind(s.format, codecName(s.format));
    }
    for (const Signature& s : kSignatures) {
        if (endsWithin(s, bytes))
            return PhotoKind(PhotoFormat::none, {},
                             QStringLiteral("The data ends within its header (%1 bytes)").arg(bytes.size()));
    }
    // A format the codec knows but the folders do not list (SVG, ICO, ...)
    // is no photo: its probe only names it. An SVG text may state any size.
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    const QByteArray probed = QImageReader::imageFormat(&buffer);
    if (!probed.isEmpty()) {
        return PhotoKind(PhotoFormat::none, {},
                         QStringLiteral("%1 is not a photo format").arg(QString::fromLatin1(probed).toUpper()));
    }
    return PhotoKind(PhotoFormat::none, {}, QStringLiteral("Unsupported image format"));
}

bool PhotoKind::codecReads() const
{
    if (_codecFormat.isEmpty())
        return false;
    static const QList<QByteArray> readable = QImageReader::supportedImageFormats();
    return readable.contains(_codecFormat);
}

quint64 PhotoKind::timesTold() { return g_told.load(); }

const char* photoFormatName(PhotoFormat format)
{
    switch (format) {
    case PhotoFormat::none: return "not a photo";
    case PhotoFormat::jpeg: return "JPEG";
    case PhotoFormat::png: return "PNG";
    case PhotoFormat::gif: return "GIF";
    case PhotoFormat::webp: return "WebP";
    case PhotoFormat::tiff: return "TIFF";
    case PhotoFormat::heif: return "HEIF";
    case PhotoFormat::raw: return "RAW";
    case PhotoFormat::bmp: return "BMP";
    }
    return "?";
}

} // namespace tavelo
