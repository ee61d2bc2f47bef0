#pragma once
// Camera RAW and HEIF intake: tells RAW files by name (their bytes are told
// by PhotoKind) and turns them into pictures the image codec reads. Static
// only and blocking; EinkAppProcessor offers the asynchronous forms to the app.

#include "tavelo_shared/util/photo_bytes_reader.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <stdexcept>

namespace tavelo {

// A photo the app cannot read. The message says why in the user's words.
class ImageDecodeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A RAW conversion that failed: "RAW conversion failed: " and the converter's error.
class RawConversionError : public ImageDecodeError
{
public:
    using ImageDecodeError::ImageDecodeError;
};

class RawHeicIntake
{
public:
    RawHeicIntake() = delete;

    // JPEG quality of converted RAW files.
    static constexpr int kRawJpegQuality = 95;

    // True when the path, in lower case, ends with a camera RAW extension
    // (.arw .cr2 .cr3 .nef .dng .orf .rw2 .raf).
    static bool isRawFile(const QString& path);

    // JPEG bytes of a RAW file, converted in a fresh "tavelo_raw_" temporary
    // folder that is removed afterwards whatever happens. Throws RawConversionError.
    static QByteArray convertRawFileToJpeg(const QString& path);
    // The same for bytes in memory (written to "input.dng" in that folder).
    static QByteArray convertRawBytesToJpeg(const QByteArray& bytes);

    // A RAW file's picture developed in memory (camera white balance, 8
    // bits, upright), at half size with `halfSize`. The size is checked
    // before the raw data is unpacked. Throws RawConversionError.
    static QImage developRaw(const QByteArray& bytes, bool halfSize);
    // The developed picture's upright size at full resolution, read from the
    // header alone; empty when the converter cannot open the bytes.
    static QSize rawPictureSize(const QByteArray& bytes);

    // The primary picture of a HEIF/AVIF file, its stored turn applied.
    // Throws ImageDecodeError (also for a picture above kMaxDecodedPixels).
    static QImage decodeHeif(const QByteArray& bytes);
    // Its primary picture's size from the file's boxes, nothing decoded;
    // empty when libheif cannot read them.
    static QSize heifPictureSize(const QByteArray& bytes);
    // The same picture as JPEG bytes (for callers that need a common format).
    static QByteArray heifToJpeg(const QByteArray& bytes);

    // "Image too large: WxH pixels (at most N megapixels are decoded)" unless
    // the size is within kMaxDecodedPixels.
    static void checkDecodedSize(qint64 width, qint64 height);
};

// The RAW converter: reads the RAW file at `inputPath` with LibRaw (camera
// white balance, 8 bits) and writes a JPEG to `outputPath`. Returns an empty
// text on success, else what went wrong (as a converter's error output).
QString runRawConverter(const QString& inputPath, const QString& outputPath, int quality);

} // namespace tavelo
