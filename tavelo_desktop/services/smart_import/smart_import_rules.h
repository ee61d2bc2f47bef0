#pragma once
// The decisions of smart import as plain functions: the blur score, the
// vision request and how its answer is read, and the smart albums made from
// the analysed records. SmartImportService does the waiting around them.

#include "tavelo_desktop/services/smart_import/smart_import_records.h"
#include "tavelo_shared/util/json_fwd.h"
#include "tavelo_shared/util/photo_kind.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QList>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace tavelo {

// Records by photo key, in the order first stored; storing under a known key
// keeps its place.
class PhotoRecords
{
public:
    using Entry = std::pair<QString, PhotoAnalysisData>;

    PhotoAnalysisData* find(const QString& key);
    const PhotoAnalysisData* find(const QString& key) const;
    void put(const QString& key, PhotoAnalysisData record);
    void clear();
    int size() const { return static_cast<int>(_entries.size()); }
    std::vector<Entry>& entries() { return _entries; }
    const std::vector<Entry>& entries() const { return _entries; }

private:
    std::vector<Entry> _entries;
    QHash<QString, std::size_t> _index;
};

// Decoded with its EXIF orientation applied (HEIC too), by the bytes' kind
// (told here unless given); a null image when the bytes are no picture we can read.
QImage decodePhoto(const QByteArray& bytes);
QImage decodePhoto(const QByteArray& bytes, const PhotoKind& kind);

// Sharpness as the mean squared Laplacian of the luminance (0..1) over the
// interior pixels, times 10,000, of the photo resized to 500 pixels wide
// (nearest neighbour). 0 for an image without interior pixels. Sharp photos
// score in the hundreds and more, blurred ones below 100.
double blurScore(const QImage& image);
double blurScore(const QByteArray& bytes); // 0 when the bytes do not decode

// The photo as the vision service gets it: longer side 1,024 pixels, JPEG
// quality 85. Empty when the bytes do not decode.
QByteArray visionJpeg(const QByteArray& bytes);
QByteArray visionJpeg(const QByteArray& bytes, const PhotoKind& kind);

QString visionPrompt();
Json visionRequestBody(const QString& jpegBase64);

// The answer object inside a chat completion's message text, which may be
// wrapped in a ``` or ```json fence. Throws when it is no JSON object.
Json parseVisionContent(const QString& content);

// Copies the service's answer into an analysed record. Throws JsonFieldError
// for a member of the wrong type, leaving the record as it was.
void applyVisionAnswer(PhotoAnalysisData& record, const Json& answer);

// "Frame Worthy" first, then the scene albums of three or more analysed
// photos. Appends the album keys to the records' lists (each once).
QList<SmartAlbumData> buildSmartAlbums(PhotoRecords& records);

// The key as the progress shows it: at most 40 characters, "..." before the
// last 40 of a longer one.
QString shortImageName(const QString& key);

} // namespace tavelo
