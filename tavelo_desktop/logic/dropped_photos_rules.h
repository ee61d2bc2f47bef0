#pragma once
// What the dropped-photos strip decides: which files a drop accepts, how the
// total size reads, the upload's progress and its closing message. Pure
// functions.

#include <QList>
#include <QString>

namespace tavelo::dropped_photos {

// ".jpg", ".jpeg", ".png", ".heic", ".heif", ".gif", ".webp" and the camera
// RAW extensions, compared in lower case from the name's last ".".
bool isAcceptedName(const QString& fileName);

// Kilobytes rounded to a whole number below one megabyte ("1024 KB"), else
// megabytes with one decimal ("1.0 MB").
QString formatTotalSize(qint64 bytes);
// The size as the drop log writes it: megabytes with two decimals.
QString megabytes(qint64 bytes);

// Handled files of all, as a rounded percentage.
int progressPercent(int handled, int total);

// "Uploaded <n> photos successfully!" or "Uploaded <n> photos, <m> failed".
QString uploadSummary(int arrived, int failed);

// "<n> photos ready".
QString readyLine(int count);

// The drop overlay's title and the line under it, in the words of the
// platform's own photo tools.
QString dropOverlayTitle();
QString dropOverlayHint();

} // namespace tavelo::dropped_photos
