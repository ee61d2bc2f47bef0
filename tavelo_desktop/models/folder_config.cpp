#include "tavelo_desktop/models/folder_config.h"

#include "tavelo_desktop/models/json_fields.h"

#include <QRegularExpression>

namespace tavelo {

FolderConfig::FolderConfig(QString p, std::optional<QString> l, bool include, bool chosen)
    : path(std::move(p))
    , label(l ? *l : defaultLabel(path))
    , includeSubfolders(include)
    , subfoldersChosen(chosen)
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
    // Only a real true counts as answered; any other value is no answer, not a broken folder.
    const auto answered = json.find("subfoldersChosen");
    const bool chosen = answered != json.end() && answered->is_boolean() && answered->get<bool>();
    // An old answer saved before the question was asked explicitly is not trusted.
    const bool include = chosen ? readJsonBool(json, {"includeSubfolders"}).value_or(true) : true;
    return FolderConfig(path, label, include, chosen);
}

} // namespace tavelo
