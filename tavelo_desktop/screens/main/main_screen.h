#pragma once
// The home screen: a fixed sidebar (frames list, navigation, update card,
// settings, version) and the content area showing the selected frame or the
// current navigation page. It receives the application's services and only
// shows them: the frames list, the connection, the photo server's state and
// the update service's progress.

#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_desktop/screens/frame_detail/frame_detail_screen.h"
#include "tavelo_desktop/screens/image_sources/image_sources_screen.h"
#include "tavelo_shared/util/listeners.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QStackedWidget;
class QTimer;
class QVBoxLayout;

namespace tavelo {

class AppServices;
class AppUpdateService;
class SidebarFrameRow;
class SidebarNavItem;
struct SidebarPicture;

class MainScreen : public QWidget
{
    Q_OBJECT
public:
    // Opens a screen or dialog that lives outside this one; given the main
    // screen for its services and as the parent.
    using Opener = std::function<void(MainScreen&)>;

    struct Options {
        int messageBarMs = 4000;
        // Adding a frame: the new frame, or none when the user gave up.
        std::function<QCoro::Task<std::optional<FrameConfig>>(MainScreen&)> showOnboarding;
        // The settings dialog's entries; an entry without an opener is not shown.
        Opener aiSettings;
        Opener serverSettings;
        Opener processingDefaults;
        Opener usbRecovery;
        // The page shown first; 3 to 5 are the test benches, which no entry selects.
        int navigationIndex = 0;
        // The "Photos" page's pickers and timings (the application's when empty).
        ImageSourcesScreen::Seams photosSeams = ImageSourcesScreen::applicationSeams();
        // What a frame's screen reaches outside the services (the application's when unset).
        std::function<FrameDetailScreen::Seams(MainScreen&)> frameDetailSeams;
    };

    static constexpr int kSidebarWidth = 240;
    static constexpr int kFramesListMaxHeight = 180;
    static constexpr int kSidebarThumbnailSize = 56;

    // `services` outlives the screen; the application's entry starts them
    // once the screen listens.
    explicit MainScreen(AppServices& services, QWidget* parent = nullptr);
    MainScreen(AppServices& services, Options options, QWidget* parent = nullptr);
    ~MainScreen() override;

    AppServices& services() const { return _services; }

    QList<SidebarFrameRow*> frameRows() const;
    QList<SidebarNavItem*> navItems() const { return _navItems; }
    int navigationIndex() const { return _navIndex; }
    std::optional<QString> selectedFrameId() const { return _selectedFrameId; }
    QWidget* currentPage() const;
    QWidget* updateCard() const { return _updateCard; }
    QWidget* settingsButton() const { return _settingsButton; }
    QWidget* updateCheckControl() const { return _checkButton; }
    // The notice shown at the bottom of the window, or an empty text.
    QString messageBarText() const;

    void selectFrame(const QString& id);
    void selectNavigation(int index);

    QCoro::Task<> checkForUpdates();
    // The settings dialog; returns once it is open (it is modeless for tests).
    QWidget* showSettings();
    QCoro::Task<> showOnboardingWizard();
    // A red notice at the bottom of the window.
    void showMessageBar(const QString& text);

    void dispose();

    // Whether the "Photo server" entry's glow is animating: only while the
    // entry is active and the window is shown, not minimised and active.
    bool isPulsing() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updatePulse();
    void subscribeToUpdates();
    void onFramesChanged(const QList<FrameConfig>& frames);
    QCoro::Task<> dropFrame(QString id, QPoint globalPos);
    QCoro::Task<> downloadUpdate();
    QCoro::Task<> installUpdate();

    QWidget* buildSidebar();
    void rebuild();
    void rebuildFramesList();
    void rebuildUpdateCard();
    void rebuildFooter();
    void rebuildContent();
    QWidget* buildPage(); // the page of what is chosen now
    QWidget* buildPlaceholderPage(const QString& title, const QString& text);
    QWidget* buildPhotosPage();
    QWidget* buildFrameDetailPage(const FrameConfig& frame);
    SidebarPicture pictureFor(const FrameConfig& frame);
    SidebarPicture filePicture(const QString& path);
    QCoro::Task<> decodeFilePicture(QString path);
    QCoro::Task<> fetchSidebarThumbnail(QString path, QString key);

    Options _options;
    AppServices& _services;
    AppUpdateService* _updates = nullptr;
    bool _disposed = false;

    // What the update service tells this screen while it lives.
    std::vector<Subscription> _updateSubscriptions;
    bool _updateAvailable = false;
    bool _downloadingUpdate = false;
    double _downloadProgress = 0.0;
    bool _updateDownloaded = false;
    bool _checkingForUpdates = false;

    QList<FrameConfig> _frameList;
    std::optional<QString> _selectedFrameId;
    int _navIndex = 0;

    // Remote thumbnails by "sidebar:" + display path, and the fetches in flight.
    QHash<QString, QPixmap> _thumbnailCache; // the remote server's row pictures, decoded
    QSet<QString> _thumbnailFetches;
    QSet<QString> _failedThumbnails; // shown as the placeholder until the next rebuild asks again
    // Local pictures decoded for the rows (a null pixmap: cannot be decoded).
    QHash<QString, QPixmap> _fileThumbnails;
    QSet<QString> _fileThumbnailDecodes;

    QString _framesSignature;     // what the frames list shows now
    QString _updateCardSignature; // what the update card shows now
    QTimer* _pulse = nullptr;
    qint64 _pulseStartedMs = 0;
    QObject* _watchedWindow = nullptr;
    QLabel* _framesCount = nullptr;
    QWidget* _framesHolder = nullptr;
    QVBoxLayout* _framesLayout = nullptr;
    QList<SidebarNavItem*> _navItems;
    QWidget* _updateCard = nullptr;
    QWidget* _settingsButton = nullptr;
    QWidget* _checkButton = nullptr;
    QStackedWidget* _content = nullptr;
    QWidget* _page = nullptr;
    // A page is being made: its own start may store something, and the
    // rebuild that follows must not make the page again inside its making.
    bool _makingPage = false;
    bool _contentOutdated = false;
    QPointer<QWidget> _settingsDialog;
};

} // namespace tavelo
