/*
 * Decides whether an image key is hidden, by looking it up in a set of exact keys and then trying
 * it against a list of wildcard patterns. Both lists are read from one JSON file by load() and
 * written back by save(); changes made in between live only in memory. A failed read is remembered
 * in _loadFailure, which makes the next save() move the old file out of the way before it writes a
 * new one. File errors in either direction end up in the log and not with the caller.
 */
#include "tavelo_desktop/services/image_sources/image_exclusion_service.h"

#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>
#include <stdexcept>

namespace tavelo {
namespace {

void log(const QString& message) { logLine(QStringLiteral("Exclusions"), message); }

QString counts(std::size_t paths, std::size_t patterns)
{
    return QStringLiteral("%1 paths, %2 patterns").arg(paths).arg(patterns);
}

} // namespace

ImageExclusionService::ImageExclusionService(QString dataFolder) : _dataFolder(std::move(dataFolder)) {}

// The folder is fixed on the first call. Qt builds AppDataLocation from the organisation and
// application names, so these must be set before then.
ImageExclusionService& ImageExclusionService::instance()
{
    // Under the application's data folder, so hidden photos stay hidden
    // whichever folder the program was started from.
    static ImageExclusionService service(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    return service;
}

QString ImageExclusionService::filePath() const { return QDir(_dataFolder).filePath(QString::fromLatin1(kFileName)); }

QRegularExpression ImageExclusionService::patternExpression(const QString& pattern)
{
    QString expression;
    expression.reserve(pattern.size() * 2);
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        if (c == QLatin1Char('.')) {
            expression += QStringLiteral("\\.");
        } else if (c == QLatin1Char('*') && pattern.mid(i, 3) == QLatin1String("**/")) {
            expression += QStringLiteral(".*");
            i += 2;
        } else if (c == QLatin1Char('*')) {
            expression += QStringLiteral("[^/]*");
        } else {
            expression += c;
        }
    }
    // Checked before it is wrapped: "a)|(.*" is no expression on its own,
    // but wrapped it would balance again and match every key.
    if (!QRegularExpression(expression).isValid())
        return QRegularExpression(QStringLiteral("("));
    // Anchoring makes the expression cover the key from start to end; otherwise "*.jpg" would also
    // hit "a.jpg.png".
    return QRegularExpression(QRegularExpression::anchoredPattern(expression));
}

void ImageExclusionService::addPattern(const QString& pattern)
{
    // A repeated pattern is dropped, so each is compiled and tried only once.
    const bool known =
        std::any_of(_patterns.cbegin(), _patterns.cend(), [&](const auto& held) { return held.first == pattern; });
    if (!known)
        _patterns.emplace_back(pattern, patternExpression(pattern));
}

QStringList ImageExclusionService::patterns() const
{
    QStringList result;
    for (const auto& pattern : _patterns)
        result << pattern.first;
    return result;
}

// Renames the file with a UTC time stamp down to the millisecond. QFile::rename does not
// overwrite, so an earlier set-aside copy survives and false is returned instead. The log line
// quotes _loadFailure, so this has to run before that is cleared.
bool ImageExclusionService::setAside()
{
    const QString path = filePath();
    const QString aside = path + QStringLiteral(".unreadable-")
                          + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    if (QFile::rename(path, aside)) {
        log(QStringLiteral("Moved unreadable ") + path + QStringLiteral(" to ") + aside + QStringLiteral(" (")
            + _loadFailure + QLatin1Char(')'));
        return true;
    }
    return false;
}

QCoro::Task<> ImageExclusionService::load()
{
    // Later calls return at once, even after a failed read, so they cannot replace changes made in
    // memory.
    if (_loaded)
        co_return;
    const QString path = filePath();
    if (QFileInfo::exists(path)) {
        QString failure;
        try {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                throw std::runtime_error(file.errorString().toStdString());
            const QByteArray text = file.readAll();
            const std::optional<Json> json = parseJson(text);
            if (!json)
                throw std::runtime_error("not valid JSON");
            // Cleared only once the text has parsed, so a file that cannot be opened or is not
            // JSON leaves the lists untouched.
            _paths.clear();
            _patterns.clear();
            // A missing list, or one that is not an array, counts as empty and not as a failure.
            if (json->is_object() && json->contains("paths") && (*json)["paths"].is_array()) {
                for (const Json& element : (*json)["paths"]) {
                    if (!element.is_string())
                        throw std::runtime_error("a path is not a text");
                    _paths.insert(QString::fromStdString(element.get<std::string>()));
                }
            }
            if (json->is_object() && json->contains("patterns") && (*json)["patterns"].is_array()) {
                for (const Json& element : (*json)["patterns"]) {
                    if (!element.is_string())
                        throw std::runtime_error("a pattern is not a text");
                    addPattern(QString::fromStdString(element.get<std::string>()));
                }
            }
            log(QStringLiteral("Loaded ") + counts(_paths.size(), _patterns.size()));
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        if (!failure.isEmpty()) {
            log(QStringLiteral("Error loading: ") + failure);
            // Left where it is until a save would replace it (often a hand
            // edit gone wrong: patterns enter only through the file).
            _loadFailure = failure;
        }
    }
    _loaded = true;
    ++_revision;
}

QCoro::Task<> ImageExclusionService::save()
{
    try {
        if (!_loadFailure.isEmpty()) {
            // When the rename fails, the throw leaves _loadFailure set, so the old file is not
            // overwritten and the next save tries again.
            if (QFileInfo::exists(filePath()) && !setAside())
                throw std::runtime_error("the existing file could not be read and is kept as it is");
            _loadFailure.clear();
        }
        if (!QDir().mkpath(_dataFolder))
            throw std::runtime_error("cannot create folder " + _dataFolder.toStdString());
        Json paths = Json::array();
        for (const QString& path : _paths)
            paths.push_back(path.toStdString());
        QStringList sortedPatterns = patterns();
        // Patterns are held in the order they were added; sorting a copy keeps the file's order
        // independent of that.
        std::sort(sortedPatterns.begin(), sortedPatterns.end());
        Json patternList = Json::array();
        for (const QString& pattern : sortedPatterns)
            patternList.push_back(pattern.toStdString());
        Json document = Json::object();
        document["version"] = 1;
        document["paths"] = std::move(paths);
        document["patterns"] = std::move(patternList);

        // QSaveFile writes to a temporary file and replaces the real one only in commit(), so a
        // failed write leaves the previous contents in place.
        QSaveFile file(filePath());
        if (!file.open(QIODevice::WriteOnly))
            throw std::runtime_error(file.errorString().toStdString());
        const QByteArray bytes = dumpJsonBytes(document);
        if (file.write(bytes) != bytes.size() || !file.commit())
            throw std::runtime_error(file.errorString().toStdString());
        log(QStringLiteral("Saved ") + counts(_paths.size(), _patterns.size()));
    } catch (const std::exception& e) {
        log(QStringLiteral("Error saving: ") + QString::fromUtf8(e.what()));
    }
    co_return;
}

void ImageExclusionService::excludePaths(const QStringList& keys)
{
    for (const QString& key : keys)
        _paths.insert(key);
    // Goes up on every call, even if all the keys were already held.
    ++_revision;
}

// Removes exact keys only; a key that also matches a pattern stays excluded.
void ImageExclusionService::restorePaths(const QStringList& keys)
{
    for (const QString& key : keys)
        _paths.erase(key);
    ++_revision;
}

bool ImageExclusionService::isExcluded(const QString& key) const
{
    if (_paths.count(key) > 0)
        return true;
    for (const auto& pattern : _patterns) {
        // An expression that does not compile matches nothing.
        if (pattern.second.isValid() && pattern.second.match(key).hasMatch())
            return true;
    }
    return false;
}

} // namespace tavelo
