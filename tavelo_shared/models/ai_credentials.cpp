/*
 * Turns the four optional service keys into JSON and back, cleans them of surrounding blanks, and
 * reports which services have one. An absent key is written as null and read back as absent, while
 * an empty text stays an empty text; only trimmed() makes it absent.
 */
#include "tavelo_shared/models/ai_credentials.h"

#include "tavelo_shared/models/json_read.h"
#include "tavelo_shared/util/json.h"

#include <QStringList>

namespace tavelo {
namespace {

Json optText(const std::optional<QString>& value) { return value ? Json(value->toStdString()) : Json(nullptr); }

std::optional<QString> trimmedKey(const std::optional<QString>& value)
{
    if (!value)
        return std::nullopt;
    QString t = value->trimmed();
    // Testing after the trim makes a key of blanks alone absent as well; testing the raw text
    // would keep it as an empty key.
    if (t.isEmpty())
        return std::nullopt;
    return t;
}

} // namespace

Json AiCredentials::toJson() const
{
    Json out = Json::object();
    out["openai_api_key"] = optText(openaiApiKey);
    out["gemini_api_key"] = optText(geminiApiKey);
    out["replicate_api_key"] = optText(replicateApiKey);
    out["comfy_cloud_api_key"] = optText(comfyCloudApiKey);
    return out;
}

AiCredentials AiCredentials::fromJson(const Json& object)
{
    requireJsonObject(object, "credentials");
    AiCredentials c;
    c.openaiApiKey = strictText(object, "openai_api_key");
    c.geminiApiKey = strictText(object, "gemini_api_key");
    c.replicateApiKey = strictText(object, "replicate_api_key");
    c.comfyCloudApiKey = strictText(object, "comfy_cloud_api_key");
    return c;
}

AiCredentials AiCredentials::trimmed() const
{
    // The braces fill the fields by position, so the order here must follow the declaration order
    // in the struct.
    return {trimmedKey(openaiApiKey), trimmedKey(geminiApiKey), trimmedKey(replicateApiKey),
            trimmedKey(comfyCloudApiKey)};
}

QString AiCredentials::toString() const
{
    QStringList names;
    if (hasOpenAi())
        names << QStringLiteral("OpenAI");
    if (hasGemini())
        names << QStringLiteral("Gemini");
    if (replicateApiKey) // counted even when empty
        names << QStringLiteral("Replicate");
    if (hasComfyCloud())
        names << QStringLiteral("ComfyCloud");
    return QStringLiteral("AiCredentials(")
           + (names.isEmpty() ? QStringLiteral("none") : names.join(QStringLiteral(", "))) + QLatin1Char(')');
}

} // namespace tavelo
