#pragma once
// Skin and hair masks from the external segmentation program (a Python
// interpreter running seg_mask.py with the selfie_multiclass model, none of
// which ship with the application). Finds the three files, queues photos,
// runs the program on batches of up to 24 and reads the masks it wrote from
// the cache folder "masks" of the photo lab folder; a cached photo is never
// segmented again. The process-wide one is SkinSegmenter::instance(); tests
// build their own on their own folders. Lives on the event loop.

#include "tavelo_desktop/services/photo_lab/skin_masks.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace tavelo {

// The three files the program needs, resolved once.
struct SegSetup {
    std::optional<QString> python;
    std::optional<QString> model;
    std::optional<QString> script;
    QString reason; // empty when all three were found

    bool isComplete() const { return python && model && script; }
    // "python … · model … · script …", or the reason.
    QString toString() const;
};

struct SkinSegmenterOptions {
    QString labFolder;               // masks go to "<lab folder>/masks"
    QString home;                    // the user's home folder; empty leaves its candidates out
    QProcessEnvironment environment; // TAVELO_SEG_*; also the program's environment
    QString tempFolder;              // where the per-batch "tavelo_seg_*" folders are made
    // Scales the program's 120-second limit (tests shorten it; texts keep 120s).
    double timeScale = 1.0;

    // The application's photo lab folder, HOME, the process environment and
    // the system's temporary folder.
    static SkinSegmenterOptions fromSystem();
};

class SkinSegmenter
{
public:
    static constexpr int kBatchSize = 24;
    static constexpr int kTimeLimitSeconds = 120;
    static constexpr int kCacheVersion = 9;

    explicit SkinSegmenter(SkinSegmenterOptions options);
    ~SkinSegmenter();
    SkinSegmenter(const SkinSegmenter&) = delete;
    SkinSegmenter& operator=(const SkinSegmenter&) = delete;

    static SkinSegmenter& instance();

    // The masks of a photo: from the cache, else from a run of the program
    // (callers asking for the same photo meanwhile share that run). Never
    // throws: failures come back as unavailable masks with their reason.
    QCoro::Task<SkinMasks> masksFor(QByteArray bytes, QString id);

    // Where the three files are; resolved on the first call only.
    QCoro::Task<SegSetup> setup();

    // Deletes every file in the mask folder; the number deleted.
    QCoro::Task<int> clearCache();

    // "<lab folder>/masks", created with its parents on first use.
    QString maskFolder();

private:
    struct Pending;
    struct Job {
        QString id;
        QByteArray bytes;
        std::shared_ptr<Pending> pending;
    };

    static QCoro::Task<SkinMasks> _awaitCompletion(std::shared_ptr<Pending> pending);
    SegSetup _resolveSetup() const;
    QCoro::Task<std::optional<SkinMasks>> _readCache(QString id);
    QCoro::Task<void> _drain();
    QCoro::Task<void> _runBatch(std::vector<Job> batch);
    // The run itself; _runBatch turns anything it raises into failed jobs.
    QCoro::Task<void> _runProgram(const std::vector<Job>& batch);
    void _complete(const Job& job, SkinMasks result);

    SkinSegmenterOptions _options;
    std::optional<SegSetup> _setup;
    std::optional<QString> _maskFolder;
    QHash<QString, std::shared_ptr<Pending>> _pending;
    std::deque<Job> _queue;
    bool _draining = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace tavelo
