#include "tavelo_desktop/services/processing/photo_file.h"

#include "tavelo_desktop/services/processing/photo_intake.h"
#include "tavelo_desktop/services/processing/raw_heic_intake.h"
#include "tavelo_shared/util/preferences.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tavelo {

namespace {

std::atomic<qint64> g_limit{kDefaultPhotoFileLimitBytes};

// Enough for the header of every format whose picture size we read: JPEG's
// frame header comes after its APP segments (EXIF, ICC, XMP), a few dozen
// kilobytes in camera files.
constexpr qint64 kHeadBytes = 256 * 1024;

QString sizeText(qint64 bytes) { return QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat); }

QString tooLarge(const QString& path, qint64 size, qint64 maxBytes)
{
    return QStringLiteral("%1 is %2, more than the %3 a photo file may have")
        .arg(path, sizeText(size), sizeText(maxBytes));
}

#ifndef _WIN32
QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// What a path that is no regular file names instead.
QString kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISFIFO(mode))
        return QStringLiteral("a named pipe");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}

QString notAFile(const QString& path, mode_t mode)
{
    return QStringLiteral("%1 is %2, not a photo file").arg(path, kindOf(mode));
}

// Opens without waiting: a named pipe would block an open for reading until
// something writes to it.
struct OpenFile {
    int fd = -1;
    ~OpenFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The descriptor's file checked: none when it is a regular file within the bound.
std::optional<QString> refusalOf(int fd, const QString& path, qint64 maxBytes, qint64* size)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return QStringLiteral("Cannot read file ") + path + QStringLiteral(": ") + systemError(errno);
    if (!S_ISREG(info.st_mode))
        return notAFile(path, info.st_mode);
    if (info.st_size > maxBytes)
        return tooLarge(path, info.st_size, maxBytes);
    *size = info.st_size;
    return std::nullopt;
}

// Up to `count` bytes at `into`; fewer at the end of the file.
qint64 readUpTo(int fd, char* into, qint64 count, int* error)
{
    qint64 done = 0;
    while (done < count) {
        const ssize_t got = ::read(fd, into + done, static_cast<size_t>(count - done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            *error = errno;
            return -1;
        }
        if (got == 0)
            break;
        done += got;
    }
    return done;
}
#endif

// The picture's size from its first bytes, checked against the decode limit.
std::optional<QString> headerRefusal(const QByteArray& head)
{
    const std::optional<QSize> stored = PhotoIntake::storedSizeFromHeader(head);
    if (!stored)
        return std::nullopt;
    try {
        RawHeicIntake::checkDecodedSize(stored->width(), stored->height());
    } catch (const ImageDecodeError& e) {
        return QString::fromUtf8(e.what());
    }
    return std::nullopt;
}

} // namespace

qint64 photoFileLimit() { return g_limit.load(); }

void setPhotoFileLimit(qint64 bytes) { g_limit = bytes > 0 ? bytes : kDefaultPhotoFileLimitBytes; }

void applyPhotoFileLimitPreference()
{
    const qint64 megabytes = Preferences::instance().value(QLatin1String(kPhotoFileLimitKey)).toLongLong();
    if (megabytes > 0)
        setPhotoFileLimit(megabytes * 1024 * 1024);
}

#ifndef _WIN32

// Opens the file the path names (after its links) for reading; else why not.
std::optional<QString> openPhoto(const QString& path, OpenFile& file)
{
    const QByteArray native = QFile::encodeName(path);
    file.fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file.fd >= 0)
        return std::nullopt;
    const int error = errno;
    // A socket cannot be opened at all: say what it is rather than why.
    struct stat info {};
    if (::stat(native.constData(), &info) == 0 && !S_ISREG(info.st_mode))
        return notAFile(path, info.st_mode);
    return QStringLiteral("Cannot open file ") + path + QStringLiteral(": ") + systemError(error);
}

std::optional<QString> photoFileRefusal(const QString& path, qint64 maxBytes)
{
    OpenFile file;
    if (std::optional<QString> refusal = openPhoto(path, file))
        return refusal;
    qint64 size = 0;
    return refusalOf(file.fd, path, maxBytes, &size);
}

PhotoFileRead readPhotoFile(const QString& path, qint64 maxBytes)
{
    return readPhotoFileWithin(path, maxBytes, maxBytes);
}

PhotoFileRead readPhotoFileWithin(const QString& path, qint64 room, qint64 maxBytes)
{
    PhotoFileRead result;
    OpenFile file;
    if ((result.error = openPhoto(path, file)))
        return result;
    qint64 size = 0;
    if ((result.error = refusalOf(file.fd, path, maxBytes, &size)))
        return result;
    if (size > room) {
        result.needs = size;
        return result;
    }
    // The size it had when opened: a file that grows meanwhile is not followed.
    QByteArray bytes(size, Qt::Uninitialized);
    int error = 0;
    const qint64 head = readUpTo(file.fd, bytes.data(), std::min(size, kHeadBytes), &error);
    qint64 got = head;
    if (head >= 0 && head == std::min(size, kHeadBytes) && head < size) {
        if ((result.error = headerRefusal(QByteArray::fromRawData(bytes.constData(), head))))
            return result;
        const qint64 rest = readUpTo(file.fd, bytes.data() + head, size - head, &error);
        got = rest < 0 ? -1 : head + rest;
    }
    if (got < 0) {
        result.error = QStringLiteral("Cannot read file ") + path + QStringLiteral(": ") + systemError(error);
        return result;
    }
    bytes.truncate(got);
    result.bytes = std::move(bytes);
    return result;
}

#else

std::optional<QString> photoFileRefusal(const QString& path, qint64 maxBytes)
{
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("Cannot open file ") + path + QStringLiteral(": no such file");
    if (!info.isFile())
        return path + QStringLiteral(" is not a photo file");
    if (info.size() > maxBytes)
        return tooLarge(path, info.size(), maxBytes);
    return std::nullopt;
}

PhotoFileRead readPhotoFile(const QString& path, qint64 maxBytes)
{
    return readPhotoFileWithin(path, maxBytes, maxBytes);
}

PhotoFileRead readPhotoFileWithin(const QString& path, qint64 room, qint64 maxBytes)
{
    PhotoFileRead result;
    if ((result.error = photoFileRefusal(path, maxBytes)))
        return result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.error = QStringLiteral("Cannot open file ") + path + QStringLiteral(": ") + file.errorString();
        return result;
    }
    if (file.size() > room) {
        result.needs = file.size();
        return result;
    }
    const qint64 limit = std::min(room, maxBytes);
    const QByteArray head = file.read(std::min(kHeadBytes, limit));
    if (head.size() == kHeadBytes && (result.error = headerRefusal(head)))
        return result;
    result.bytes = head + file.read(limit - head.size());
    if (file.error() != QFileDevice::NoError)
        result.error = QStringLiteral("Cannot read file ") + path + QStringLiteral(": ") + file.errorString();
    return result;
}

#endif

} // namespace tavelo
