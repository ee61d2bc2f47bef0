#pragma once
// Which paths in a photo folder hold photos: the folders a scan skips, the
// extensions a listing keeps, the extensions whose changes trigger a rescan,
// and the drive roots that are never watched. Plain functions, no state.

#include <QString>

namespace tavelo {

// False when any folder between `folderPath` and the file (the file name and
// the chosen folder itself aside) begins with "." or ends in ".photoslibrary"
// in any letter case: hidden folders and photo-library bundles are not ours.
bool folderPathIsScannable(const QString& folderPath, const QString& filePath);
// The folder name test of folderPathIsScannable, for one name.
bool folderNameIsSkipped(const QString& name);

class FolderScanPolicy
{
public:
    FolderScanPolicy() = delete;

    // A Windows drive letter, a macOS volume, a medium under /media/<user>/ or
    // a mount point under /mnt: far too large to watch.
    static bool isDriveRoot(const QString& path);

    // The extension from the last "." of the path is one whose changes are
    // worth a rescan (common picture formats; no camera RAW).
    static bool isImageExtension(const QString& path);

    // The file's extension is one the folder sources list (the common picture
    // formats, HEIF and camera RAW).
    static bool isListedExtension(const QString& path);

    // The path relative to `folderPath`, split into segments at "/" and "\".
    static QStringList relativeSegments(const QString& folderPath, const QString& filePath);
};

} // namespace tavelo
