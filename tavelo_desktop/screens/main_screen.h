#pragma once
// The home screen: a fixed sidebar (frames list, navigation, version) and the
// content area showing the selected frame or the current navigation page.
// It creates and owns the long-lived services, wires them at start-up and
// starts the in-app photo server when home-mode frames need it.

#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_desktop/services/server_transfer_service.h"

#include <QCoroTask>
#include <QList>
#include <QPoint>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QStackedWidget;
class QVBoxLayout;

namespace tavelo {

class FrameManager;
class ImageSourceManager;
class SidebarFrameRow;
class SidebarNavItem;

class MainScreen : public QWidget
{
    Q_OBJECT
public:
    struct Options
    {
        ImageSourceManager* sources = nullptr; // ImageSourceManager::instance() when null
        ServerTransferService::Options server;  // sources is filled in from above
    };

    static constexpr int kSidebarWidth = 240;
    static constexpr int kFramesListMaxHeight = 180;

    explicit MainScreen(QWidget* parent = nullptr);
    explicit MainScreen(Options options, QWidget* parent = nullptr);
    ~MainScreen() override;

    FrameManager& frameManager() { return *_frames; }
    ServerTransferService& server() { return *_server; }

    // True once start-up wiring is done (registry loaded, server rule applied).
    bool isInitialized() const { return _initDone; }

    QList<SidebarFrameRow*> frameRows() const;
    QList<SidebarNavItem*> navItems() const { return _navItems; }
    int navigationIndex() const { return _navIndex; }
    std::optional<QString> selectedFrameId() const { return _selectedFrameId; }
    QWidget* currentPage() const;

    void selectFrame(const QString& id);
    void selectNavigation(int index);

    // Starts the in-app photo server when a home-mode frame needs it and a
    // photo source is configured; never stops it.
    QCoro::Task<> autoStartServerIfNeeded();

    void dispose();

private:
    QCoro::Task<> initialize();
    QCoro::Task<> loadSourceConfigs();
    void onFramesChanged(const QList<FrameConfig>& frames);
    QCoro::Task<> dropFrame(QString id, QPoint globalPos);
    bool isRemoteConnected() const { return false; }

    QWidget* buildSidebar();
    void rebuild();
    void rebuildFramesList();
    void rebuildContent();
    QWidget* buildPlaceholderPage(const QString& title, const QString& text);

    Options _options;
    ImageSourceManager* _sources = nullptr;
    std::unique_ptr<FrameManager> _frames;
    std::unique_ptr<ServerTransferService> _server;
    int _serverListener = -1;
    bool _disposed = false;
    bool _initDone = false;

    QList<FrameConfig> _frameList;
    std::optional<QString> _selectedFrameId;
    int _navIndex = 0;

    QLabel* _framesCount = nullptr;
    QWidget* _framesHolder = nullptr;
    QVBoxLayout* _framesLayout = nullptr;
    QList<SidebarNavItem*> _navItems;
    QStackedWidget* _content = nullptr;
    QWidget* _page = nullptr;
};

} // namespace tavelo
