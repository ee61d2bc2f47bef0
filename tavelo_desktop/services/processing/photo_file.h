#pragma once
// Reading a photo file from a folder the user watches, where anything can lie
// under a photo's name: only a regular file is read (a link is followed and
// what it points to checked), never more than the size bound, and a picture
// whose header claims more pixels than are ever decoded is refused after its
// first bytes instead of being read whole. Blocking: callers run it in a worker.

#include <QByteArray>
#include <QString>

#include <optional>

namespace tavelo {

struct PhotoFileRead {
    QByteArray bytes;
    std::optional<QString> error; // why the file was not read, in the user's words
    // readPhotoFileWithin: the file is larger than the room it was given
    // (nothing was read); its size now.
    std::optional<qint64> needs;
};

// The largest photo file read: well above any real photo.
inline constexpr qint64 kDefaultPhotoFileLimitBytes = 512LL * 1024 * 1024;
// The preference that sets it, in megabytes.
inline constexpr const char* kPhotoFileLimitKey = "photo_file_limit_mb";

// The bound of this run (kDefaultPhotoFileLimitBytes until set).
qint64 photoFileLimit();
// 0 or less restores the default.
void setPhotoFileLimit(qint64 bytes);
// Sets the bound from the preference, when it holds a positive number.
void applyPhotoFileLimitPreference();

// The file's bytes; at most `maxBytes` of them, from a regular file.
PhotoFileRead readPhotoFile(const QString& path, qint64 maxBytes = photoFileLimit());
// As readPhotoFile, reading no more than `room` bytes: a file within the bound
// but larger than that (it grew, or another file took its name since its room
// was sized) is not read and tells its size in `needs`.
PhotoFileRead readPhotoFileWithin(const QString& path, qint64 room, qint64 maxBytes = photoFileLimit());
// Only the checks of readPhotoFile that need no reading (for a converter that
// reads the file itself): none when the file may be read.
std::optional<QString> photoFileRefusal(const QString& path, qint64 maxBytes = photoFileLimit());

} // namespace tavelo
