#pragma once
// The Smart Import dialog of the Photos page: thresholds, what will be
// analysed and its rough AI cost, then a run in the application's own engine
// or on the remote photo server, followed pass by pass (engine reports, or the
// server's status every 500 ms), paused, cancelled or minimized, and the
// albums it made. Closing it leaves a run going. A click outside does not
// close it; Escape closes it only from the settings view.

#include "tavelo_desktop/models/tavelo_image_info.h"
#include "tavelo_shared/services/ai_credentials_store.h"
#include "tavelo_shared/util/json_fwd.h"
#include "tavelo_shared/util/listeners.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QSlider;
class QToolButton;
class QVBoxLayout;
class QHBoxLayout;

namespace tavelo {

class ImageSourceManager;
class ServerHandle;
class SmartImportService;
struct SmartImportProgress;

// One album row of a finished run.
struct SmartImportAlbum {
    QString emoji;
    QString name;
    QString description;
    int count = 0;
};

class SmartImportDialog : public QDialog
{
    Q_OBJECT
public:
    static constexpr int kWidth = 600;
    static constexpr int kMaxHeight = 700;
    static constexpr int kPollMs = 500;

    struct Services {
        SmartImportService& engine;
        ImageSourceManager& sourceManager;
        AiCredentialsStore credentials;
    };

    struct Callbacks {
        std::function<void()> onComplete;       // "Done" (and "Review Rejected"), before the dialog closes
        std::function<void()> onMinimize;       // "Minimize": the opener closes the dialog
        std::function<void()> onReset;          // after Reset cleared the results
        std::function<void()> onReviewRejected; // after onComplete; none disables "Review Rejected"
    };

    struct Options {
        // Multiplies the status poll's wait (tests run it at once).
        qreal timeScale = 1.0;
        // The server folder browser in select-only mode: a folder path, or none.
        std::function<QCoro::Task<std::optional<QString>>(QWidget* parent, std::shared_ptr<ServerHandle> server)>
            pickFolder;
    };

    // `server`: the page's way to the photo server (none: local only). A
    // remote server's run, folders and counts go through it; while that server
    // is away nothing starts, and the dialog says why.
    SmartImportDialog(Services services, std::shared_ptr<ServerHandle> server, QList<TaveloImageInfo> remoteImages,
                      Callbacks callbacks, Options options, QWidget* parent = nullptr);
    ~SmartImportDialog() override;

    // --- state, for tests ---------------------------------------------------
    int phase() const { return _phase; }
    bool isRunning() const { return _isRunning; }
    bool isPaused() const { return _isPaused; }
    bool isCancelled() const { return _isCancelled; }
    bool isServerRun() const { return _serverRun; }
    int total() const { return _total; }
    int analyzableCount() const { return _analyzableCount; }
    int folderImageCount() const { return _folderImageCount; }
    bool isCountingFolders() const { return _isCountingFolders; }
    bool isRefreshingSources() const { return _isRefreshingSources; }
    const QList<QPair<QString, int>>& sourceCounts() const { return _sourceCounts; }
    QStringList selectedFolderPaths() const { return _selectedFolderPaths; }
    const QList<SmartImportAlbum>& albums() const { return _albums; }
    int minWidth() const { return _minWidth; }
    int minHeight() const { return _minHeight; }
    double blurThreshold() const { return _blurThreshold; }
    std::optional<int> limit() const { return _limit; }
    int aiAnalyzed() const { return _aiAnalyzed; }
    // Every text the dialog shows now, in layout order (labels and buttons).
    QStringList visibleTexts() const;

    // --- actions -------------------------------------------------------------
    QCoro::Task<> _refreshSources();
    QCoro::Task<> _pickFolderForImport();
    QCoro::Task<> _removeFolderPath(QString path);
    QCoro::Task<> _startImport();
    void _pauseImport();
    void _resumeImport();
    void _cancelImport();
    QCoro::Task<> _clearCache();
    // The engine's progress handler (installed with this dialog as its context).
    void _handleProgress(const SmartImportProgress& progress);
    // Done once it has finished (tests wait for it).
    bool isCheckingForRunningImport() const { return _checkingForRunning; }

    // Enter starts from the settings view; Escape leaves only from the settings view.
    void keyPressEvent(QKeyEvent* event) override;
    void done(int result) override;

private:
    // The user chose a remote server: its run, not a local one.
    bool _isRemote() const;
    // Why that server can't take a run now; none while it can (or none is chosen).
    std::optional<QString> _serverAway() const;
    bool _stillShown() const { return !_closed; }

    void _computeSourceStats();
    QCoro::Task<> _countFolderImages();
    QCoro::Task<> _runLocalImport();
    QCoro::Task<> _runServerSideImport();
    QCoro::Task<> _checkForRunningImport();
    QCoro::Task<> _pollServerStatus();
    QCoro::Task<> _followLocalRun();
    QCoro::Task<> _sendCancel();
    QCoro::Task<> _wait(int ms);
    void _applyOwnStatus(const Json& status);
    void _applyFollowedStatus(const Json& status);
    void _fillAlbums(const Json& status);
    void _failRun(const QString& error);

    void rebuild();
    QWidget* _buildSettingsView();
    QWidget* _buildProgressView();
    QWidget* _buildCompleteView();
    QWidget* _buildPhaseCard(const QString& icon, int number, const QStringList& statistics, const QString& subtitle,
                             const QString& title, QWidget* parent);
    void _buildActions();
    QWidget* _buildSettingRow(const QString& title, const QString& subtitle, QWidget* control, QWidget* parent);
    QWidget* _buildInfoRow(const QString& icon, const QString& text, QWidget* parent);

    Services _services;
    std::shared_ptr<ServerHandle> _server;
    Subscription _serverChanged;
    QList<TaveloImageInfo> _remoteImages;
    Callbacks _callbacks;
    Options _options;
    bool _closed = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    Subscription _progressHeard;

    int _phase = 0;
    bool _isRunning = false;
    bool _isPaused = false;
    bool _isCancelled = false;
    bool _serverRun = false;
    bool _aiNeedsKey = false;      // the run went without its AI pass for want of an OpenAI key
    bool _localRunAdopted = false; // following a local run another dialog started
    bool _checkingForRunning = false;
    int _total = 0;
    int _processed = 0;
    int _duplicates = 0;
    int _blurry = 0;
    int _tooSmall = 0;
    int _passed = 0;
    int _aiAnalyzed = 0;
    double _aiCost = 0.0;
    std::optional<QString> _currentImage;
    int _errors = 0;
    int _skippedJunk = 0;
    QList<SmartImportAlbum> _albums;
    int _minWidth = 1000;
    int _minHeight = 1000;
    double _blurThreshold = 100.0;
    std::optional<int> _limit;
    QStringList _selectedFolderPaths;
    int _folderImageCount = 0;
    bool _isCountingFolders = false;
    int _countGeneration = 0;
    QList<QPair<QString, int>> _sourceCounts; // in first-seen order
    int _analyzableCount = 0;
    bool _isRefreshingSources = false;
    bool _pickingFolder = false; // the folder browser is open over this dialog

    QLabel* _subtitle = nullptr;
    QToolButton* _closeButton = nullptr;
    QScrollArea* _scroll = nullptr;
    QWidget* _actions = nullptr;
    QHBoxLayout* _actionsLayout = nullptr;
    QPushButton* _mainButton = nullptr;
};

} // namespace tavelo
