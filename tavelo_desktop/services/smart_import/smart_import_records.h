#pragma once
// What smart import learns about each photo (PhotoAnalysisData, kept in its
// cache file) and the records SmartImportService hands its caller: progress
// reports and the run's result with its smart albums. Plain values; copy freely.

#include "tavelo_shared/util/json_fwd.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tavelo {

// In this order.
enum class SmartImportPhase { starting, preCleanup, aiAnalysis, autoAlbums, paused, complete };

QString smartImportPhaseName(SmartImportPhase phase); // "preCleanup"
QString toString(SmartImportPhase phase);             // "SmartImportPhase.preCleanup"

// The service's counters at the moment a phase was reported.
struct SmartImportProgress {
    SmartImportPhase phase = SmartImportPhase::starting;
    int total = 0;      // photos in the run's work list
    int processed = 0;  // photos through the pre-cleanup
    int aiAnalyzed = 0; // candidates through the AI phase
    int passed = 0;
    int duplicates = 0;
    int blurry = 0;
    int tooSmall = 0;
    double cost = 0.0;                   // estimated AI cost in US dollars
    std::optional<QString> currentImage; // the server photo being fetched
    int errors = 0;                      // photos whose pre-cleanup failed
};

struct SmartAlbumData {
    QString emoji;
    QString name;
    QString description;
    int count = 0;

    bool operator==(const SmartAlbumData&) const = default;
};

struct SmartImportResult {
    bool cancelled = false;
    QList<SmartAlbumData> albums; // empty when cancelled
};

// Named in the cache file and in every record the vision service analysed.
inline const QString kSmartImportEmbeddingModel = QStringLiteral("text-embedding-3-small");

// One photo's findings, keyed by the photo's local path, else its id.
struct PhotoAnalysisData {
    PhotoAnalysisData() = default;
    PhotoAnalysisData(QString path, QString hash, qint64 modifiedMs)
        : filePath(std::move(path)), fileHash(std::move(hash)), lastModified(modifiedMs)
    {
    }

    QString filePath;
    QString fileHash;        // SHA-256 as 64 lower-case hex digits, or "remote:" + key
    qint64 lastModified = 0; // ms since 1970 (for a server photo: when it was judged)
    std::optional<int> width;
    std::optional<int> height;
    bool preCleanupDone = false;
    std::optional<double> blurScore;
    bool isDuplicate = false;
    std::optional<QString> duplicateOf;
    bool isTooSmall = false;
    bool isBlurry = false;
    bool passedPreCleanup = false;
    bool aiAnalysisDone = false;
    std::optional<QString> description;
    std::optional<QString> sceneType;
    std::optional<bool> hasFaces;
    std::optional<int> qualityScore;    // 1..100
    std::optional<int> einkSuitability; // 1..10
    std::optional<QString> embeddingModel;
    QStringList albums; // "frame_worthy" and scene names, in the order added

    // All twenty keys in order, absent values as null.
    Json toJson() const;
    // "filePath", "fileHash" (text) and "lastModified" (integer) are
    // required; any other key holds its type or null. Throws JsonFieldError.
    static PhotoAnalysisData fromJson(const Json& json);
};

} // namespace tavelo
