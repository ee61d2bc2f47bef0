/*
 * Names the import phases and turns a photo's analysis record into JSON and back. toJson writes
 * absent values as null, and fromJson reads those as absent again, so a record survives the round
 * trip. Reading is strict about types: a wrong one throws and no partly filled record gets out.
 */
#include "tavelo_desktop/services/smart_import/smart_import_records.h"

#include "tavelo_desktop/models/json_fields.h"
#include "tavelo_shared/util/json.h"

namespace tavelo {
namespace {

// For optional numbers and booleans; optional text goes through jsonTextOrNull, since a QString
// must first become a JSON string.
Json optionalJson(const auto& value) { return value ? Json(*value) : Json(nullptr); }

} // namespace

QString smartImportPhaseName(SmartImportPhase phase)
{
    switch (phase) {
    case SmartImportPhase::starting: return QStringLiteral("starting");
    case SmartImportPhase::preCleanup: return QStringLiteral("preCleanup");
    case SmartImportPhase::aiAnalysis: return QStringLiteral("aiAnalysis");
    case SmartImportPhase::autoAlbums: return QStringLiteral("autoAlbums");
    case SmartImportPhase::paused: return QStringLiteral("paused");
    case SmartImportPhase::complete: return QStringLiteral("complete");
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new phase lacks its name here.
    return {};
}

QString toString(SmartImportPhase phase) { return QStringLiteral("SmartImportPhase.") + smartImportPhaseName(phase); }

Json PhotoAnalysisData::toJson() const
{
    Json j = Json::object();
    j["filePath"] = filePath.toStdString();
    j["fileHash"] = fileHash.toStdString();
    j["lastModified"] = lastModified;
    j["width"] = optionalJson(width);
    j["height"] = optionalJson(height);
    j["preCleanupDone"] = preCleanupDone;
    j["blurScore"] = optionalJson(blurScore);
    j["isDuplicate"] = isDuplicate;
    j["duplicateOf"] = jsonTextOrNull(duplicateOf);
    j["isTooSmall"] = isTooSmall;
    j["isBlurry"] = isBlurry;
    j["passedPreCleanup"] = passedPreCleanup;
    j["aiAnalysisDone"] = aiAnalysisDone;
    j["description"] = jsonTextOrNull(description);
    j["sceneType"] = jsonTextOrNull(sceneType);
    j["hasFaces"] = optionalJson(hasFaces);
    j["qualityScore"] = optionalJson(qualityScore);
    j["einkSuitability"] = optionalJson(einkSuitability);
    j["embeddingModel"] = jsonTextOrNull(embeddingModel);
    // Made an array explicitly: a default Json is null, so a photo without albums would otherwise
    // be written as null instead of an empty list.
    Json albumList = Json::array();
    for (const QString& album : albums)
        albumList.push_back(album.toStdString());
    j["albums"] = std::move(albumList);
    return j;
}

PhotoAnalysisData PhotoAnalysisData::fromJson(const Json& json)
{
    if (!json.is_object())
        throw JsonFieldError("a photo analysis should be an object");
    PhotoAnalysisData d;
    d.filePath = requireJsonText(json, "filePath");
    d.fileHash = requireJsonText(json, "fileHash");
    // Milliseconds need more than readJsonInt's 32 bits.
    const Json* modified = firstJsonValue(json, {"lastModified"});
    if (!modified)
        throw JsonFieldError("\"lastModified\" is missing");
    // Whole numbers only: 1700000000000 passes, while 1700000000000.0 is a floating-point value
    // and is refused.
    if (!modified->is_number_integer())
        throw JsonFieldError(std::string("\"lastModified\" should be an integer, not ") + modified->type_name());
    d.lastModified = modified->get<qint64>();
    d.width = readJsonInt(json, {"width"});
    d.height = readJsonInt(json, {"height"});
    // An absent flag reads as false, so a record without it counts as not yet through that step.
    // hasFaces below has no such default: there, absent means unknown and must stay apart from
    // false.
    d.preCleanupDone = readJsonBool(json, {"preCleanupDone"}).value_or(false);
    d.blurScore = readJsonNumber(json, {"blurScore"});
    d.isDuplicate = readJsonBool(json, {"isDuplicate"}).value_or(false);
    d.duplicateOf = readJsonText(json, {"duplicateOf"});
    d.isTooSmall = readJsonBool(json, {"isTooSmall"}).value_or(false);
    d.isBlurry = readJsonBool(json, {"isBlurry"}).value_or(false);
    d.passedPreCleanup = readJsonBool(json, {"passedPreCleanup"}).value_or(false);
    d.aiAnalysisDone = readJsonBool(json, {"aiAnalysisDone"}).value_or(false);
    d.description = readJsonText(json, {"description"});
    d.sceneType = readJsonText(json, {"sceneType"});
    d.hasFaces = readJsonBool(json, {"hasFaces"});
    d.qualityScore = readJsonInt(json, {"qualityScore"});
    d.einkSuitability = readJsonInt(json, {"einkSuitability"});
    d.embeddingModel = readJsonText(json, {"embeddingModel"});
    if (const Json* albums = firstJsonValue(json, {"albums"})) {
        if (!albums->is_array())
            throw JsonFieldError(std::string("\"albums\" should be a list, not ") + albums->type_name());
        // One entry that is not text rejects the whole record, not just that entry, and the
        // message names the type found. Order is kept as stored.
        for (const Json& album : *albums) {
            if (!album.is_string())
                throw JsonFieldError(std::string("an album should be text, not ") + album.type_name());
            d.albums << QString::fromStdString(album.get<std::string>());
        }
    }
    return d;
}

} // namespace tavelo
