#pragma once
// Where the photo lab keeps its files: the folder "photo_lab" in the
// application's own application-support folder (masks, originals, runs,
// segmenter.json, inks.json).

#include <QString>

namespace tavelo {

// Empty when the platform names no application-support folder.
QString defaultPhotoLabFolder();

} // namespace tavelo
