#pragma once
// The photos the user has hidden from the library: exact photo keys (a
// photo's local path, else its id) and glob-like patterns, kept in
// "excluded_images.json" in the application's data folder. Reach it through
// ImageExclusionService::instance(); tests build one on their own folder.

#include <QCoro/QCoroTask>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <set>
#include <vector>

namespace tavelo {

class ImageExclusionService
{
public:
    static constexpr const char* kFileName = "excluded_images.json";

    // The folder holding the exclusions file.
    explicit ImageExclusionService(QString dataFolder);

    // The service on QStandardPaths::AppDataLocation.
    static ImageExclusionService& instance();

    QString dataFolder() const { return _dataFolder; }
    QString filePath() const;

    // Reads the file at the first call only. A file that cannot be read is
    // logged and left in place; nothing is raised.
    QCoro::Task<> load();
    // Writes the whole file atomically; failures are logged, not raised. A
    // file that could not be read is moved aside first, never overwritten.
    QCoro::Task<> save();
    bool isLoaded() const { return _loaded; }

    // Memory only; the caller saves.
    void excludePaths(const QStringList& keys);
    void restorePaths(const QStringList& keys);

    // An excluded key (exact, case-sensitive), else a pattern matching the whole key.
    bool isExcluded(const QString& key) const;

    const std::set<QString>& excludedPaths() const { return _paths; }
    QStringList patterns() const;
    // Goes up with every change of keys or patterns: what a caller worked
    // out from them holds while it stays the same.
    quint64 revision() const { return _revision; }

    // The expression a pattern stands for: "." literal, "**/" any run of
    // characters, "*" any run without "/", everything else as written.
    static QRegularExpression patternExpression(const QString& pattern);

private:
    void addPattern(const QString& pattern);
    bool setAside();

    QString _dataFolder;
    std::set<QString> _paths;                                      // sorted by character codes, as the file keeps them
    std::vector<std::pair<QString, QRegularExpression>> _patterns; // in the order added
    bool _loaded = false;
    quint64 _revision = 0;
    // Why the file on disk could not be read; empty when it could. The next
    // save moves it aside before writing.
    QString _loadFailure;
};

} // namespace tavelo
