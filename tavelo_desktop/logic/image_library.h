#pragma once
// What the "Photos" page shows of the local library and its sources, as pure
// rules: which photos a filter lists, the counts on chips and cards, the
// texts of the source cards and the web screenshot dialog.

#include "tavelo_desktop/models/tavelo_image_info.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace tavelo::library {

// How a photo is named in selection and hiding: its local path, else its id.
QString photoKey(const TaveloImageInfo& image);

// The photos of `all`, in order, whose source is `filter` (all when none),
// without the hidden ones unless `showHidden`.
QList<TaveloImageInfo> listedPhotos(const QList<TaveloImageInfo>& all, const std::optional<QString>& filter,
                                    bool showHidden, const std::function<bool(const QString& key)>& isHidden);

// Photos of `all` whose source is `sourceType`, hidden ones included.
int countOfSource(const QList<TaveloImageInfo>& all, const QString& sourceType);

// "No folders added", "1 folder", "3 folders".
QString folderCountText(int folders);
// The last non-empty part of a path split at "/" and "\", else the whole path.
QString folderLabel(const QString& path);

// Which of the photo folders `folderPaths` holds the file at `localPath` (the
// innermost when folders nest): that folder's settings file keeps the photo's
// settings. None when no folder holds it.
std::optional<QString> folderHoldingPhoto(const QStringList& folderPaths, const QString& localPath);

// Blanks trimmed; "https://" put in front unless it starts with "http://" or "https://".
QString normalizeWebAddress(const QString& text);
// "Wait 2.5s", one decimal.
QString waitLabel(double seconds);
// "Zoom 150%", the zoom as a whole percent.
QString zoomLabel(double zoom);

// The Material Symbols name of a photo's source badge.
QString sourceBadgeIcon(const QString& sourceType);

} // namespace tavelo::library
