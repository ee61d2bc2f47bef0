#pragma once
// What a photo's bytes are, told once where the bytes come in: the format
// the memory estimate, the decode and a RAW file's development go by, or why
// the bytes are no photo. The formats are those the photo folders list
// (FolderScanPolicy::isListedExtension); bytes of any other, an SVG text or
// an icon named as a photo, are no photo. Made by PhotoKind::of; a small
// value, copy freely.

#include <QByteArray>
#include <QString>

namespace tavelo {

enum class PhotoFormat {
    none, // no photo; PhotoKind::reason() says why
    jpeg,
    png,
    gif,
    webp,
    tiff, // a TIFF, or a RAW file built on TIFF that its header does not name (NEF, ARW, ...)
    heif, // HEIF or AVIF: an ISO base media file of brand heic, heix, mif1, avif or hevc
    raw,  // a camera RAW file its header names: ORF, RW2, RAF, CR3, and the TIFF-built CR2 and DNG
    bmp,
};

class PhotoKind
{
public:
    // Looks at the first bytes (a TIFF's first directory for a DNG); bytes
    // of no signature known here are no photo, and the image codec's own
    // probe names what they are for the reason.
    static PhotoKind of(const QByteArray& bytes);

    PhotoFormat format() const { return _format; }
    bool isPhoto() const { return _format != PhotoFormat::none; }
    // Why the bytes are no photo; empty for a photo.
    const QString& reason() const { return _reason; }
    // The image codec's name for what it reads these bytes as ("jpeg",
    // "tiff", ...), for its reader to take instead of probing; "tiff" for a
    // RAW file built on TIFF (DNG, CR2); empty for HEIF, the other RAW files
    // and no photo.
    const QByteArray& codecFormat() const { return _codecFormat; }
    // Whether this program's image codec has a reader for codecFormat().
    bool codecReads() const;

    // How many times bytes were looked at in this process, for the tests that
    // check a photo is looked at once on its way through.
    static quint64 timesTold();

    bool operator==(const PhotoKind&) const = default;

private:
    PhotoKind(PhotoFormat format, QByteArray codecFormat, QString reason = {});

    PhotoFormat _format = PhotoFormat::none;
    QByteArray _codecFormat;
    QString _reason;
};

// "JPEG", "PNG", ... for log lines and test messages; "not a photo" for none.
const char* photoFormatName(PhotoFormat format);

} // namespace tavelo
