#pragma once
// The "Photo server" page: runs the photo server inside the application and
// shows the address frames must use, the photos served and its log; against
// a remote photo server it shows that server's figures, sources and log
// instead. Below, a card per frame that polls a photo server, with quick
// settings. Made afresh by the main screen on every visit; it owns none of
// its services and hooks onto their callbacks only while it is open.

#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_desktop/models/image_source_config.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/server_access/server_interface.h"

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QTimer;
class QVBoxLayout;

namespace tavelo {

class Clock;
class ImageSourceManager;
class Preferences;
class ServerHandle;
class ServerProvider;
class ServerTransferService;

class ServerControlScreen : public QWidget
{
    Q_OBJECT
public:
    static inline const QString kPortKey = QStringLiteral("server_port");
    static constexpr int kLocalLogLimit = 100;
    static constexpr int kRemoteLogLimit = 200;

    struct Services {
        FrameManager& frames;
        ServerTransferService& server;
        ImageSourceManager& sources;
        ServerProvider& provider;
        Preferences& preferences;
        const Clock& clock;
        // The way to the photo server: the remote one's figures, log and frames go through it.
        std::shared_ptr<ServerHandle> handle;
    };

    struct Options {
        int scrollDelayMs = 50;
        int scrollAnimationMs = 200;
    };

    // A remote request the page shows the outcome of.
    enum class Request { none, running, failed, done };

    explicit ServerControlScreen(Services services, QWidget* parent = nullptr);
    ServerControlScreen(Services services, Options options, QWidget* parent = nullptr);
    ~ServerControlScreen() override;

    // The page's state, as it is drawn.
    QStringList logLines() const { return _logLines; }
    int photosServed() const { return _photosServed; }
    int port() const { return _port; }
    QString localAddress() const { return _localAddress; }
    QString serverUrl() const;
    QList<FrameConfig> frames() const { return _frames; }
    std::optional<QString> expandedFrameId() const;
    bool isRemoteMode() const;
    Request remoteStatusRequest() const { return _statusRequest; }
    Request remoteSourcesRequest() const { return _sourcesRequest; }
    bool isLogScrolledToEnd() const;

    // The controls, for tests.
    QLineEdit* portField() const { return _portField; }
    QPushButton* serverButton() const { return _serverButton; }
    QPushButton* clearButton() const { return _clearButton; }
    QListWidget* logList() const { return _logList; }
    // The control column (server card and frame cards).
    QWidget* controls() const { return _controls; }

    // What the controls do.
    QCoro::Task<> _startServer();
    QCoro::Task<> _stopServer();
    void _copyUrl();
    void _clearLogs();
    void _toggleFrame(const QString& frameId);
    // Changes the frame's record as stored now by `change`, then tells the server.
    using FrameChange = std::function<void(FrameConfig&)>;
    QCoro::Task<> _saveFrameSettings(QString frameId, FrameChange change, bool reprocess = false);
    QCoro::Task<> _removeFrame(FrameConfig frame);
    void _savePort(const QString& text);

signals:
    // "Settings" on the remote card: the main screen opens the server settings.
    void serverSettingsRequested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Opening steps.
    void _syncServerState();
    void _loadLogHistory();
    void _loadSettings();
    void _setupCallbacks();
    void _setupFrameListener();
    QCoro::Task<> _updateIP();
    void _refreshRemoteOverview();
    // What the frame's card says of its changes waiting for the remote server; empty when none wait.
    QString _waitingLine(const QString& frameId) const;
    QCoro::Task<> _fetchRemoteStatus();
    QCoro::Task<> _fetchRemoteSources();
    QCoro::Task<> _setupRemoteLogs();
    void _closePage();

    void _appendLog(const QString& line, int limit);
    void _takeRemoteLine(const QString& line);
    void _addLogItem(const QString& line);
    void _replaceLog(const QStringList& lines);
    void _scrollLogsToBottom();
    void _showError(const QString& text);

    // Drawing: each part is built again only when what it shows changed.
    QWidget* _buildHeader();
    QWidget* _buildLogPanel();
    void _redraw();
    QWidget* _buildLocalCard();
    QWidget* _buildRemoteCard();
    QWidget* _buildFramesSection(const QList<FrameConfig>& homeFrames);
    QWidget* _buildFrameCard(const FrameConfig& frame, bool expanded);
    QWidget* _buildFrameSettings(const FrameConfig& frame, QWidget* parent);
    int _configuredSourceCount() const;
    int _homeFrameCount() const;

    Services _services;
    Options _options;
    bool _closed = false;

    QString _localAddress = QStringLiteral("localhost");
    int _photosServed = 0;
    int _port = 8080;
    QStringList _logLines;
    QList<FrameConfig> _frames;
    std::optional<FrameConfig> _expandedFrame;
    bool _starting = false;
    bool _stopping = false;

    Request _statusRequest = Request::none;
    std::optional<ServerStatus> _remoteStatus;
    Request _sourcesRequest = Request::none;
    QList<ImageSourceConfig> _remoteSources;
    QPointer<LogLineStream> _remoteLogs;
    ServerReach _reach = ServerReach::local; // as last shown
    bool _retryingRemote = false;            // a retry asked on this page runs
    QString _remoteFailure;                  // why it was not reached, kept while a retry runs
    RemoteProblem _remoteProblem = RemoteProblem::unreachable;
    void _onProviderChanged();
    QCoro::Task<> _retryRemote();
    QMetaObject::Connection _remoteLogConnection;
    // The remote history shown, until the stream's first lines have been
    // laid against it: they repeat its end.
    std::optional<QStringList> _remoteHistory;
    QStringList _firstRemoteLines;

    Subscription _logHeard;
    Subscription _imagesServed;
    Subscription _framesChanged;
    Subscription _changesWaiting;
    int _refreshListener = 0;
    Subscription _countingChanged;
    int _providerListener = -1;

    QLabel* _pillDot = nullptr;
    QLabel* _pillText = nullptr;
    QWidget* _controls = nullptr;
    QVBoxLayout* _controlsLayout = nullptr;
    QWidget* _serverCard = nullptr;
    QWidget* _framesSection = nullptr;
    QString _serverCardKey;
    QString _framesKey;
    QLineEdit* _portField = nullptr;
    QPushButton* _serverButton = nullptr;
    QPushButton* _clearButton = nullptr;
    QStackedWidget* _logStack = nullptr;
    QListWidget* _logList = nullptr;
    QTimer* _scrollTimer = nullptr;
};

} // namespace tavelo
