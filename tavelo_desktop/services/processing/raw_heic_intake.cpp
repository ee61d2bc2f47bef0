/*
 * Turns HEIF and camera RAW photos into pixels or JPEG bytes with libheif and LibRaw. The paths
 * that return a QImage work from the caller's buffer and copy the result out before the library's
 * memory is freed. RAW to JPEG goes through a temporary folder, where runRawConverter writes a
 * file that is read back into memory. Decoding follows one order: open, check the size against
 * kMaxDecodedPixels, and only then unpack pixels. Failures leave as ImageDecodeError for HEIF and
 * RawConversionError for RAW, while the two size probes return an invalid QSize instead.
 */
#include "tavelo_desktop/services/processing/raw_heic_intake.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageWriter>
#include <QTemporaryDir>

#include <libheif/heif.h>
#include <libraw/libraw.h>

#include <array>
#include <memory>

namespace tavelo {

namespace {

// Lower case with the leading dot, because isRawFile compares them with the end of a lower-cased
// path.
constexpr std::array<const char*, 8> kRawExtensions = {".arw", ".cr2", ".cr3", ".nef", ".dng", ".orf", ".rw2", ".raf"};

// The folder every conversion works in, removed when it goes out of scope
// (a failed removal is ignored: it must not replace the result or the error).
std::unique_ptr<QTemporaryDir> makeConversionFolder()
{
    auto folder = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/tavelo_raw_XXXXXX"));
    if (!folder->isValid())
        throw RawConversionError("RAW conversion failed: cannot create a temporary folder: "
                                 + folder->errorString().toStdString());
    return folder;
}

// Returns the JPEG's bytes rather than its path, since the callers' folder and everything in it go
// when they return. An output that is missing although no error was told counts as a failure too.
QByteArray convertInFolder(const QString& inputPath, const QTemporaryDir& folder)
{
    const QString outputPath = folder.path() + QStringLiteral("/output.jpg");
    const QString error = runRawConverter(inputPath, outputPath, RawHeicIntake::kRawJpegQuality);
    QFile output(outputPath);
    if (!error.isEmpty() || !output.exists())
        throw RawConversionError("RAW conversion failed: " + error.toStdString());
    if (!output.open(QIODevice::ReadOnly))
        throw RawConversionError("RAW conversion failed: " + output.errorString().toStdString());
    return output.readAll();
}

struct HeifContextFree {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HeifHandleRelease {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct HeifImageRelease {
    void operator()(heif_image* i) const { heif_image_release(i); }
};

// Used on each libheif call before its out pointer gets an owner: on an error the exception leaves
// first, so the pointer is wrapped only after success.
void throwOnHeifError(const heif_error& error)
{
    if (error.code != heif_error_Ok)
        throw ImageDecodeError(std::string("Cannot decode HEIF image: ")
                               + (error.message ? error.message : "unknown error"));
}

} // namespace

bool RawHeicIntake::isRawFile(const QString& path)
{
    const QString lower = path.toLower();
    for (const char* extension : kRawExtensions)
        if (lower.endsWith(QLatin1String(extension)))
            return true;
    return false;
}

QByteArray RawHeicIntake::convertRawFileToJpeg(const QString& path)
{
    const auto folder = makeConversionFolder();
    return convertInFolder(path, *folder);
}

QByteArray RawHeicIntake::convertRawBytesToJpeg(const QByteArray& bytes)
{
    const auto folder = makeConversionFolder();
    const QString inputPath = folder->path() + QStringLiteral("/input.dng");
    QFile input(inputPath);
    if (!input.open(QIODevice::WriteOnly) || input.write(bytes) != bytes.size())
        throw RawConversionError("RAW conversion failed: " + input.errorString().toStdString());
    // QFile buffers what it writes, so the file is closed before the converter opens it by path;
    // otherwise the end of the photo could still be missing from disk.
    input.close();
    return convertInFolder(inputPath, *folder);
}

// Zero and negative sizes are refused with the same message as too large ones. The qint64
// parameters keep the product from overflowing where int would: 50000 x 50000 is 2,500,000,000,
// above the int maximum of 2,147,483,647.
void RawHeicIntake::checkDecodedSize(qint64 width, qint64 height)
{
    if (width > 0 && height > 0 && width * height <= kMaxDecodedPixels)
        return;
    throw ImageDecodeError("Image too large: " + std::to_string(width) + "x" + std::to_string(height)
                           + " pixels (at most " + std::to_string(kMaxDecodedPixels / 1'000'000)
                           + " megapixels are decoded)");
}

QImage RawHeicIntake::decodeHeif(const QByteArray& bytes)
{
    std::unique_ptr<heif_context, HeifContextFree> context(heif_context_alloc());
    if (!context)
        throw ImageDecodeError("Cannot decode HEIF image: out of memory");
    // The context reads straight from `bytes`, so that array must stay alive and unchanged until
    // the context is freed at the end of this function.
    throwOnHeifError(heif_context_read_from_memory_without_copy(context.get(), bytes.constData(),
                                                                static_cast<std::size_t>(bytes.size()), nullptr));
    heif_image_handle* rawHandle = nullptr;
    throwOnHeifError(heif_context_get_primary_image_handle(context.get(), &rawHandle));
    std::unique_ptr<heif_image_handle, HeifHandleRelease> handle(rawHandle);

    // The size told by the handle is checked here because heif_decode_image below allocates the
    // whole picture.
    checkDecodedSize(heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get()));
    const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
    heif_image* rawImage = nullptr;
    throwOnHeifError(heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB,
                                       alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr));
    std::unique_ptr<heif_image, HeifImageRelease> image(rawImage);

    // The decoded picture's own size is used from here on and checked again, as it need not equal
    // what the handle told. Rows may be padded, so QImage is given the stride instead of assuming
    // width times bytes per pixel.
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    int stride = 0;
    const uint8_t* pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (!pixels || width <= 0 || height <= 0)
        throw ImageDecodeError("Cannot decode HEIF image: no picture data");
    checkDecodedSize(width, height);
    // Copy out: the view below reads libheif's buffer, which goes with `image`.
    return QImage(pixels, width, height, stride, alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888).copy();
}

QSize RawHeicIntake::heifPictureSize(const QByteArray& bytes)
{
    std::unique_ptr<heif_context, HeifContextFree> context(heif_context_alloc());
    heif_image_handle* rawHandle = nullptr;
    // The order matters: each call needs what the one before it made, and || stops at the first
    // failure. The empty QSize returned then is invalid, which PhotoIntake::memoryNeeded counts as
    // 0 pixels.
    if (!context
        || heif_context_read_from_memory_without_copy(context.get(), bytes.constData(),
                                                      static_cast<std::size_t>(bytes.size()), nullptr)
                   .code
               != heif_error_Ok
        || heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok)
        return {};
    std::unique_ptr<heif_image_handle, HeifHandleRelease> handle(rawHandle);
    return QSize(heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get()));
}

QByteArray RawHeicIntake::heifToJpeg(const QByteArray& bytes)
{
    const QImage image = decodeHeif(bytes);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(kRawJpegQuality);
    // JPEG has no alpha channel, so a picture decoded as RGBA is converted to RGB first.
    if (!writer.write(image.hasAlphaChannel() ? image.convertToFormat(QImage::Format_RGB888) : image))
        throw ImageDecodeError("Cannot convert HEIF image: " + writer.errorString().toStdString());
    return jpeg;
}

namespace {

// LibRaw only reads the buffer it is given, though it asks for a writable one.
int openBuffer(LibRaw& raw, const QByteArray& bytes)
{
    return raw.open_buffer(const_cast<char*>(bytes.constData()), static_cast<std::size_t>(bytes.size()));
}

std::unique_ptr<LibRaw> rawConverter()
{
    auto raw = std::make_unique<LibRaw>();
    raw->imgdata.params.use_camera_wb = 1;
    raw->imgdata.params.output_bps = 8;
    // Lets LibRaw allocate eight bytes for each pixel of the decode limit, in whole megabytes
    // rounded down: a limit of 100 million pixels would give 762.
    raw->imgdata.params.max_raw_memory_mb = static_cast<unsigned>(kMaxDecodedPixels * 8 / (1024 * 1024));
    return raw;
}

} // namespace

QSize RawHeicIntake::rawPictureSize(const QByteArray& bytes)
{
    auto raw = rawConverter();
    if (openBuffer(*raw, bytes) != LIBRAW_SUCCESS)
        return {};
    const auto& sizes = raw->imgdata.sizes;
    // Bit 4 of LibRaw's flip marks a quarter turn, where the upright picture swaps its sides:
    // 6000x4000 with flip 6 gives 4000x6000, while flip 3, a half turn, keeps 6000x4000.
    const bool turned = (sizes.flip & 4) != 0;
    return turned ? QSize(sizes.height, sizes.width) : QSize(sizes.width, sizes.height);
}

// With halfSize, LibRaw makes one pixel from each 2x2 block of the sensor, so both sides come out
// about half; PhotoIntake doubles them again to get the full size.
QImage RawHeicIntake::developRaw(const QByteArray& bytes, bool halfSize)
{
    const auto fail = [](const QString& why) {
        return RawConversionError("RAW conversion failed: " + why.toStdString());
    };
    auto raw = rawConverter();
    raw->imgdata.params.half_size = halfSize ? 1 : 0;
    int status = openBuffer(*raw, bytes);
    if (status != LIBRAW_SUCCESS)
        throw fail(QString::fromUtf8(libraw_strerror(status)));
    // Checked on the full sensor size, borders included, since unpack reads all of it even when
    // the result is developed at half size.
    const qint64 width = raw->imgdata.sizes.raw_width, height = raw->imgdata.sizes.raw_height;
    if (width <= 0 || height <= 0 || width * height > kMaxDecodedPixels)
        throw fail(QStringLiteral("Image too large: %1x%2 pixels").arg(width).arg(height));
    if ((status = raw->unpack()) != LIBRAW_SUCCESS || (status = raw->dcraw_process()) != LIBRAW_SUCCESS)
        throw fail(QString::fromUtf8(libraw_strerror(status)));
    std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> picture(
        raw->dcraw_make_mem_image(&status), LibRaw::dcraw_clear_mem);
    if (!picture || status != LIBRAW_SUCCESS)
        throw fail(QString::fromUtf8(libraw_strerror(status)));
    // The QImage below reads three bytes per pixel, so a one-channel or 16-bit result would be
    // misread and is refused.
    if (picture->type != LIBRAW_IMAGE_BITMAP || picture->colors != 3 || picture->bits != 8)
        throw fail(QStringLiteral("Unexpected picture layout from the RAW decoder"));
    // Frees LibRaw's raw data and working picture before the copy adds to the memory held.
    // `picture` is a separate allocation and stays valid.
    raw->recycle();
    // Copied out: the view reads the converter's buffer, which goes with `picture`.
    return QImage(picture->data, picture->width, picture->height, picture->width * 3, QImage::Format_RGB888).copy();
}

// Tells failure by the returned text instead of throwing; an empty string means the JPEG was
// written. convertInFolder turns the text into a RawConversionError.
QString runRawConverter(const QString& inputPath, const QString& outputPath, int quality)
{
    auto raw = std::make_unique<LibRaw>();
    raw->imgdata.params.use_camera_wb = 1;
    raw->imgdata.params.output_bps = 8;
    raw->imgdata.params.max_raw_memory_mb = static_cast<unsigned>(kMaxDecodedPixels * 8 / (1024 * 1024));

    const QByteArray nativePath = QFile::encodeName(inputPath);
    int status = raw->open_file(nativePath.constData());
    if (status != LIBRAW_SUCCESS)
        return QString::fromUtf8(libraw_strerror(status));
    const qint64 width = raw->imgdata.sizes.raw_width, height = raw->imgdata.sizes.raw_height;
    if (width <= 0 || height <= 0 || width * height > kMaxDecodedPixels)
        return QStringLiteral("Image too large: %1x%2 pixels").arg(width).arg(height);
    if ((status = raw->unpack()) != LIBRAW_SUCCESS || (status = raw->dcraw_process()) != LIBRAW_SUCCESS)
        return QString::fromUtf8(libraw_strerror(status));

    std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> picture(
        raw->dcraw_make_mem_image(&status), LibRaw::dcraw_clear_mem);
    if (!picture || status != LIBRAW_SUCCESS)
        return QString::fromUtf8(libraw_strerror(status));
    if (picture->type != LIBRAW_IMAGE_BITMAP || picture->colors != 3 || picture->bits != 8)
        return QStringLiteral("Unexpected picture layout from the RAW decoder");
    raw->recycle();

    // A view without a copy, so `picture` must outlive the write. The stride is given because
    // LibRaw packs rows tightly while QImage assumes rows aligned to four bytes: at width 5 a row
    // has 15 bytes, not 16.
    const QImage image(picture->data, picture->width, picture->height, picture->width * 3, QImage::Format_RGB888);
    QImageWriter writer(outputPath, "jpeg");
    writer.setQuality(quality);
    if (!writer.write(image))
        return QStringLiteral("Cannot write %1: %2").arg(outputPath, writer.errorString());
    return {};
}

} // namespace tavelo
