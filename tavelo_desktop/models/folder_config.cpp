#include "tavelo_desktop/models/folder_config.h"

#include "tavelo_desktop/models/json_fields.h"
#include "tavelo_shared/util/json.h"

#include <QRegularExpression>

namespace tavelo {

FolderConfig::FolderConfig(QString p, std::optional<QString> l, bool include, bool chosen)
    : path(std::move(p)), label(l ? *l : defaultLabel(path)), includeSubfolders(include), subfoldersChosen(chosen)
{
}

QString FolderConfig::defaultLabel(const QString& path)
{
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QStringList parts = path.split(separators, Qt::SkipEmptyParts);
    return parts.isEmpty() ? path : parts.last();
}

Json FolderConfig::toJson() const
{
    Json j = Json::object();
    j["path"] = path.toStdString();
    j["label"] = label.toStdString();
    j["includeSubfolders"] = includeSubfolders;
    j["subfoldersChosen"] = subfoldersChosen;
    return j;
}

FolderConfig FolderConfig::fromJson(const Json& json)
{
    if (!json.is_object())
        throw JsonFieldError("a folder configuration should be an object");
    const QString path = requireJsonText(json, "path");
    const auto label = readJsonText(json, {"label"});
    // Only a plain true counts as an answer; anything else is no answer, not a broken record.
    const bool chosen = jsonBool(json, "subfoldersChosen", false);
    // An old answer saved before the question was asked explicitly is not trusted.
    const bool include = chosen ? readJsonBool(json, {"includeSubfolders"}).value_or(true) : true;
    return FolderConfig(path, label, include, chosen);
}

} // namespace tavelo
