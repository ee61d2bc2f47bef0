/*
 * Holds the calculations behind smart import: a keyed store of photo records, a sharpness score,
 * the request to the vision model with the reading of its answer, and the grouping into albums. A
 * photo's bytes are decoded for blurScore or shrunk by visionJpeg, whose result goes into
 * visionRequestBody as base64. The reply passes through parseVisionContent and applyVisionAnswer
 * into a record, and buildSmartAlbums then counts the records marked as analysed. The scene names
 * in the prompt, the album table and the records have to agree.
 */
#include "tavelo_desktop/services/smart_import/smart_import_rules.h"

#include "tavelo_desktop/models/json_fields.h"
#include "tavelo_desktop/services/processing/photo_intake.h"
#include "tavelo_shared/util/json.h"

#include <QBuffer>
#include <QRegularExpression>

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace tavelo {
namespace {

constexpr int kBlurWidth = 500;
constexpr double kBlurScale = 10000.0;
// Luminance is summed with the weights 0.299, 0.587, 0.114 as whole
// thousandths; the score is taken on luminance from 0 to 1, where the usual
// thresholds (50 to 200) part sharp photos from blurred ones.
constexpr double kLumaScale = 1000.0 * 255.0;
constexpr int kVisionLongSide = 1024;
constexpr int kVisionJpegQuality = 85;
// Both limits must be met: quality 80 with suitability 7 is enough, quality 95 with suitability 6
// is not.
constexpr int kFrameWorthyQuality = 80;
constexpr int kFrameWorthySuitability = 7;
constexpr int kSceneAlbumMinimum = 3;
constexpr int kShownNameLimit = 40;

const QString kFrameWorthyKey = QStringLiteral("frame_worthy");

struct SceneAlbum {
    const char* scene;
    const char* emoji;
    const char* name;
    const char* description;
};

// The first column must match the scene_type words in visionPrompt exactly, case included. "other"
// has no row, so such photos are tagged but get no album.
const SceneAlbum kSceneAlbums[] = {
    {"portrait", "👨👩👧👦", "People", "Photos with people"},
    {"group", "👨👩👧👦", "Family & Groups", "Group photos"},
    {"pet", "🐕", "Pets", "Your furry friends"},
    {"landscape", "🌅", "Landscapes", "Nature & scenery"},
    {"food", "🍽️", "Food", "Culinary moments"},
    {"object", "📦", "Objects", "Product and object photos"},
    {"text", "📝", "Documents", "Screenshots & documents"},
    {"art", "🎨", "Art", "Artistic photos"},
};

const SceneAlbum* sceneAlbum(const QString& scene)
{
    for (const SceneAlbum& album : kSceneAlbums) {
        if (scene == QLatin1String(album.scene))
            return &album;
    }
    return nullptr;
}

void appendOnce(QStringList& list, const QString& value)
{
    if (!list.contains(value))
        list << value;
}

} // namespace

PhotoAnalysisData* PhotoRecords::find(const QString& key)
{
    const auto it = _index.constFind(key);
    return it == _index.cend() ? nullptr : &_entries[*it].second;
}

const PhotoAnalysisData* PhotoRecords::find(const QString& key) const
{
    const auto it = _index.constFind(key);
    return it == _index.cend() ? nullptr : &_entries[*it].second;
}

// Replacing a record keeps its place in the list, so buildSmartAlbums, which orders scenes by
// first appearance, gives a steady order when a photo is analysed again.
void PhotoRecords::put(const QString& key, PhotoAnalysisData record)
{
    if (PhotoAnalysisData* held = find(key)) {
        *held = std::move(record);
        return;
    }
    // The size is read before the append, which makes it the position the new entry is about to
    // take. Swapping the two lines would point the key one past its record.
    _index.insert(key, _entries.size());
    _entries.emplace_back(key, std::move(record));
}

void PhotoRecords::clear()
{
    // Both go together: an index left behind would send find() to positions that no longer exist.
    _entries.clear();
    _index.clear();
}

QImage decodePhoto(const QByteArray& bytes) { return decodePhoto(bytes, PhotoKind::of(bytes)); }

QImage decodePhoto(const QByteArray& bytes, const PhotoKind& kind)
{
    // A photo that cannot be read becomes a null image instead of an exception. blurScore turns
    // that into 0.0 and visionJpeg into empty bytes, so a score of 0 can mean unreadable as well
    // as flat.
    try {
        return PhotoIntake::read(bytes, kind).image;
    } catch (const std::exception&) {
        return {};
    }
}

double blurScore(const QImage& image)
{
    if (image.isNull() || image.width() < 1 || image.height() < 1)
        return 0.0;
    const int srcWidth = image.width();
    const int srcHeight = image.height();
    const int width = kBlurWidth;
    // Keeps the proportions at a width of 500: 4000 x 3000 becomes 500 x 375. A strip of 5000 x 10
    // comes out 1 high, leaving no pixel with neighbours above and below, so it scores 0.
    const int height = std::max(1, static_cast<int>(std::lround(double(srcHeight) * width / srcWidth)));
    if (width < 3 || height < 3)
        return 0.0;

    // The rows are read as QRgb below, which needs 32 bits per pixel.
    const QImage rgb = image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32
                           ? image
                           : image.convertToFormat(QImage::Format_ARGB32);
    // Nearest-neighbour resize straight into a luminance plane, in
    // thousandths so the sums are exact: flat grey scores exactly 0.
    std::vector<int> columns(width);
    // Multiplying before dividing, in 64 bits, keeps the index inside the source: for a width of
    // 4000, column 499 reads pixel 3992.
    for (int x = 0; x < width; ++x)
        columns[x] = static_cast<int>(static_cast<long long>(x) * srcWidth / width);
    std::vector<std::int64_t> grey(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        const int srcY = static_cast<int>(static_cast<long long>(y) * srcHeight / height);
        const auto* row = reinterpret_cast<const QRgb*>(rgb.constScanLine(srcY));
        std::int64_t* out = grey.data() + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            const QRgb p = row[columns[x]];
            out[x] = 299 * qRed(p) + 587 * qGreen(p) + 114 * qBlue(p);
        }
    }

    // A row sums to at most 500 x 1.1 x 10^12, exact in 64 bits; a very tall
    // picture could overflow the whole sum, so rows add up as reals.
    double sum = 0.0;
    // The border is skipped because each pixel is compared with its four neighbours.
    for (int y = 1; y < height - 1; ++y) {
        const std::int64_t* above = grey.data() + static_cast<std::size_t>(y - 1) * width;
        const std::int64_t* here = above + width;
        const std::int64_t* below = here + width;
        std::int64_t rowSum = 0;
        for (int x = 1; x < width - 1; ++x) {
            const std::int64_t laplacian = 4 * here[x] - here[x - 1] - here[x + 1] - above[x] - below[x];
            rowSum += laplacian * laplacian;
        }
        sum += double(rowSum);
    }
    const double interior = double(width - 2) * double(height - 2);
    // The mean squared difference, brought to luminance 0 to 1 and then scaled. One white pixel
    // inside a black 500 x 375 plane gives 16 for itself and 1 for each of four neighbours: 20 /
    // (498 x 373) x 10000, about 1.08.
    return sum / (kLumaScale * kLumaScale) / interior * kBlurScale;
}

double blurScore(const QByteArray& bytes) { return blurScore(decodePhoto(bytes)); }

QByteArray visionJpeg(const QByteArray& bytes) { return visionJpeg(bytes, PhotoKind::of(bytes)); }

QByteArray visionJpeg(const QByteArray& bytes, const PhotoKind& kind)
{
    const QImage image = decodePhoto(bytes, kind);
    if (image.isNull())
        return {};
    // The longer side becomes 1024 either way, so a smaller photo is enlarged. A square one takes
    // the height branch with the same result.
    QImage scaled = image.width() > image.height() ? image.scaledToWidth(kVisionLongSide, Qt::SmoothTransformation)
                                                   : image.scaledToHeight(kVisionLongSide, Qt::SmoothTransformation);
    scaled = scaled.convertToFormat(QImage::Format_RGB888);
    QBuffer output;
    output.open(QIODevice::WriteOnly);
    if (!scaled.save(&output, "JPG", kVisionJpegQuality))
        return {};
    return output.data();
}

QString visionPrompt()
{
    // applyVisionAnswer reads these member names, so a renamed one must change there too;
    // otherwise its default is taken silently.
    return QStringLiteral(
        "Analyze this photo and respond with ONLY valid JSON:\n"
        "{\n"
        "  \"description\": \"Brief description for similarity matching (max 100 words)\",\n"
        "  \"scene_type\": \"portrait\" | \"group\" | \"landscape\" | \"pet\" | \"food\" | \"object\" | \"text\" | \"art\" | \"other\",\n"
        "  \"has_faces\": true/false,\n"
        "  \"quality_score\": 1-100 (composition, lighting, focus),\n"
        "  \"eink_suitability\": 1-10 (how well will this look on a 6-color e-ink display)\n"
        "}");
}

Json visionRequestBody(const QString& jpegBase64)
{
    Json textPart = Json::object();
    textPart["type"] = "text";
    textPart["text"] = visionPrompt().toStdString();
    Json imageUrl = Json::object();
    // Expects bare base64; the data prefix is added here.
    imageUrl["url"] = "data:image/jpeg;base64," + jpegBase64.toStdString();
    imageUrl["detail"] = "low";
    Json imagePart = Json::object();
    imagePart["type"] = "image_url";
    imagePart["image_url"] = std::move(imageUrl);
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = Json::array({std::move(textPart), std::move(imagePart)});

    Json body = Json::object();
    body["model"] = "gpt-4o-mini";
    body["messages"] = Json::array({std::move(message)});
    body["max_tokens"] = 300;
    body["temperature"] = 0.3;
    return body;
}

Json parseVisionContent(const QString& content)
{
    QString text = content.trimmed();
    // Models may wrap JSON in a Markdown fence despite the prompt. The pattern takes the opening
    // with its "json" tag; the plain removal then takes the closing fence, or both when there is
    // no tag.
    if (text.startsWith(QLatin1String("```"))) {
        static const QRegularExpression opening(QStringLiteral("```json?\\n?"));
        text.remove(opening);
        text.remove(QStringLiteral("```"));
        text = text.trimmed();
    }
    const std::optional<Json> answer = parseJson(text.toUtf8());
    if (!answer)
        throw std::runtime_error("the answer is not JSON");
    if (!answer->is_object())
        throw std::runtime_error("the answer is not a JSON object");
    return *answer;
}

void applyVisionAnswer(PhotoAnalysisData& record, const Json& answer)
{
    // All read first: a bad member leaves the record untouched.
    std::optional<QString> description = readJsonText(answer, {"description"});
    std::optional<QString> sceneType = readJsonText(answer, {"scene_type"});
    const bool hasFaces = readJsonBool(answer, {"has_faces"}).value_or(false);
    // The defaults 50 and 5 lie below the frame-worthy limits, so an answer without scores cannot
    // put a photo in that album.
    const int quality = readJsonInt(answer, {"quality_score"}).value_or(50);
    const int suitability = readJsonInt(answer, {"eink_suitability"}).value_or(5);
    record.description = std::move(description);
    record.sceneType = std::move(sceneType);
    record.hasFaces = hasFaces;
    record.qualityScore = quality;
    record.einkSuitability = suitability;
    record.aiAnalysisDone = true;
    record.embeddingModel = kSmartImportEmbeddingModel;
}

// Tags the records as well as counting them. appendOnce keeps a second run from doubling tags,
// while the counts start afresh on each call.
QList<SmartAlbumData> buildSmartAlbums(PhotoRecords& records)
{
    int frameWorthy = 0;
    std::vector<std::pair<QString, int>> scenes; // in order of first appearance
    for (auto& [key, record] : records.entries()) {
        if (!record.aiAnalysisDone)
            continue;
        const QString scene = record.sceneType.value_or(QStringLiteral("other"));
        auto group = std::find_if(scenes.begin(), scenes.end(), [&](const auto& s) { return s.first == scene; });
        if (group == scenes.end())
            scenes.emplace_back(scene, 1);
        else
            ++group->second;
        if (record.qualityScore.value_or(0) >= kFrameWorthyQuality
            && record.einkSuitability.value_or(0) >= kFrameWorthySuitability) {
            ++frameWorthy;
            appendOnce(record.albums, kFrameWorthyKey);
        }
        appendOnce(record.albums, scene);
    }

    QList<SmartAlbumData> albums;
    if (frameWorthy > 0)
        albums << SmartAlbumData{QStringLiteral("⭐"), QStringLiteral("Frame Worthy"),
                                 QStringLiteral("Best photos for your frames"), frameWorthy};
    for (const auto& [scene, count] : scenes) {
        const SceneAlbum* album = sceneAlbum(scene);
        // A scene needs three photos for an album, whereas Frame Worthy appears from the first one
        // and leads the list.
        if (album && count >= kSceneAlbumMinimum)
            albums << SmartAlbumData{QString::fromUtf8(album->emoji), QString::fromUtf8(album->name),
                                     QString::fromUtf8(album->description), count};
    }
    return albums;
}

QString shortImageName(const QString& key)
{
    // Keeps the end, where a path has its file name. A key of 40 characters stays whole; one of 41
    // loses its first and becomes 43 long with the dots.
    return key.size() > kShownNameLimit ? QStringLiteral("...") + key.right(kShownNameLimit) : key;
}

} // namespace tavelo
