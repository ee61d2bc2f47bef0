#include "tests/support/journey.h"

#include "tavelo_desktop/app_entry.h"
#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/screens/benches/photo_lab_memory.h"
#include "tavelo_desktop/screens/image_sources/local_photo_grid.h"
#include "tavelo_desktop/screens/main/main_screen.h"
#include "tavelo_desktop/services/ble/ble_presence_service.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/frames_link/wifi_connect_service.h"
#include "tavelo_desktop/services/generated_art/p5js_runtime.h"
#include "tavelo_desktop/services/image_sources/image_exclusion_service.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/smart_import/smart_import_service.h"
#include "tavelo_desktop/services/updates/app_update_service.h"
#include "tavelo_desktop/services/updates/firmware_cache_service.h"
#include "tavelo_desktop/services/updates/usb_flash_service.h"
#include "tavelo_desktop/tavelo_desktop_app.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_desktop/widgets/page_stack.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/services/default_enhancements_service.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/run_addresses.h"
#include "tavelo_shared/util/secret_store.h"
#include "tests/support/fake_ble_central.h"
#include "tests/support/fake_frame/fake_frame.h"
#include "tests/support/held_secret_store.h"
#include "tests/support/log_recorder.h"
#include "tests/support/network_manager_mock.h"
#include "tests/support/photo_server_fixture.h"
#include "tests/support/test_http_peer.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMutex>
#include <QNetworkProxyFactory>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcessEnvironment>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QSlider>
#include <QStandardPaths>
#include <QTest>
#include <QTextDocumentFragment>
#include <QThreadPool>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <algorithm>
#include <csignal>
#include <limits>
#include <stdexcept>
#include <vector>

#include <unistd.h>

namespace tavelo::testing {

namespace {

// Every connection Qt would open to another machine is noted and sent to a
// closed loopback port instead: nothing leaves the machine.
class RefusingProxyFactory : public QNetworkProxyFactory
{
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override
    {
        const QString host = query.peerHostName().isEmpty() ? query.url().host() : query.peerHostName();
        const QHostAddress address(host);
        if (host == QLatin1String("localhost") || (!address.isNull() && address.isLoopback()))
            return {QNetworkProxy(QNetworkProxy::NoProxy)};
        const QNetworkProxy refusing(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 9);
        // No host: the web engine asking for the application's proxy to use for
        // everything it loads. It gets the refusing one; nothing was reached.
        if (host.isEmpty())
            return {refusing};
        hosts << host;
        return {refusing};
    }
    QStringList hosts;
};

const char* const kEnvironment[] = {"HOME", "USERPROFILE", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};

QString plainText(const QString& text, Qt::TextFormat format)
{
    if (format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text)))
        return QTextDocumentFragment::fromHtml(text).toPlainText();
    return text;
}

// What a widget says to the user: its text (a list's lines), else its
// accessible name, else its tooltip.
QStringList textsOf(const QWidget* widget)
{
    QStringList texts;
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        texts << plainText(label->text(), label->textFormat());
    } else if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        QString text = button->text();
        text.remove(QRegularExpression(QStringLiteral("&(?!&)")));
        texts << text;
    } else if (const auto* list = qobject_cast<const QListWidget*>(widget)) {
        for (int row = 0; row < list->count(); ++row)
            texts << list->item(row)->text();
    }
    texts << widget->accessibleName() << widget->toolTip();
    // A text of several lines (a titled choice) also says its first line alone.
    if (!texts.isEmpty() && texts.first().contains(QLatin1Char('\n')))
        texts << texts.first().section(QLatin1Char('\n'), 0, 0);
    texts.removeAll(QString());
    for (QString& text : texts)
        text = text.trimmed();
    return texts;
}

bool says(const QWidget* widget, const QString& text) { return textsOf(widget).contains(text); }

QList<QWidget*> shownWidgetsUnder(QWidget* root)
{
    QList<QWidget*> shown;
    if (!root || !root->isVisible())
        return shown;
    shown << root;
    for (QWidget* child : root->findChildren<QWidget*>()) {
        if (child->isVisible())
            shown << child;
    }
    return shown;
}

// The shown widgets one of whose texts begins with `start` (a card's title, a row's label).
QList<QWidget*> sayingAtStart(const QList<QWidget*>& shown, const QString& start)
{
    QList<QWidget*> found;
    for (QWidget* widget : shown) {
        const QStringList said = textsOf(widget);
        if (std::any_of(said.cbegin(), said.cend(), [&start](const QString& text) { return text.startsWith(start); }))
            found << widget;
    }
    return found;
}

// A shown dialog that is not modal to the whole application: still in front of `window`.
QWidget* modelessDialog(const QWidget* window)
{
    QWidget* front = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top != window && top->isVisible() && qobject_cast<QDialog*>(top))
            front = top;
    }
    return front;
}

// The desktop's keyring, kept in memory: it answers at once unless its unlock
// prompt is held open, stores nothing and cannot be read while the user
// declines that prompt, and stores nothing while its create prompt is cancelled.
class JourneyKeyring : public HeldSecretStore
{
public:
    JourneyKeyring() { answer(); }

    bool declining = false;
    bool cancellingCreate = false;
    int prompts = 0; // unlock and create prompts the user declined or cancelled

    QCoro::Task<SecretRead> read(QString key) override
    {
        // Locked, it prompts only for an entry it holds; of any other it says
        // none is stored, as the desktop's does.
        if (declining && peek(key)) {
            ++prompts;
            co_return SecretRead::unreadable(kKeyringLockedMessage);
        }
        if (declining)
            co_return SecretRead::none();
        QCoro::Task<SecretRead> reading = HeldSecretStore::read(std::move(key));
        co_return co_await std::move(reading);
    }
    QCoro::Task<SecretWriteResult> write(QString key, QString value) override
    {
        if (declining) {
            ++prompts;
            co_return SecretWriteResult::failed(kKeyringDeclinedMessage);
        }
        if (cancellingCreate) {
            ++prompts;
            co_return SecretWriteResult::failed(kKeyringNotCreatedMessage);
        }
        QCoro::Task<SecretWriteResult> writing = HeldSecretStore::write(std::move(key), std::move(value));
        co_return co_await std::move(writing);
    }
};

// The process-wide services of one start; never freed, as the program never
// frees its own: work a start began may still hold them after it quit.
struct ProcessWide {
    std::unique_ptr<ImageSourceManager> imageSources;
    std::unique_ptr<ImageExclusionService> exclusions;
    std::unique_ptr<SmartImportService> smartImport;
    std::unique_ptr<DefaultEnhancementsService> defaults;
    std::unique_ptr<FirmwareCacheService> firmware;
    std::unique_ptr<AppUpdateService> updates;
};

std::vector<std::unique_ptr<ProcessWide>>& retiredServices()
{
    static auto* retired = new std::vector<std::unique_ptr<ProcessWide>>();
    return *retired;
}

// As the window system does before a click reaches a window in the back.
void bringToFront(QWidget* window)
{
    if (window->isActiveWindow())
        return;
    window->activateWindow();
    // One that stays inactive shows as a click that gave no focus.
    (void)QTest::qWaitForWindowActive(window, 1000);
}

// Runs the event loop, and the deletions it queues, until `condition` holds;
// false when `timeoutMs` runs out first.
bool runUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

} // namespace

// The serial ports setSerialPorts gave. A scan runs on a pool thread and may
// outlive the journey, so it holds them by a shared pointer.
struct SerialPorts {
    QMutex lock;
    QStringList names;
};

struct Journey::World {
    World() : frame(QDir(home.path()).filePath(QStringLiteral(".fake-frame"))) {}

    LogRecorder log; // first made, last gone: hears everything the rest logs
    QTemporaryDir home;
    QList<std::pair<QByteArray, std::optional<QByteArray>>> environment;
    FakeFrame frame;
    TestHttpPeer cloud;
    TestHttpPeer openAi;
    TestHttpPeer gemini;
    TestHttpPeer photoLibrary;
    TestHttpPeer guides;
    FakeBleCentral bluetooth;
    JourneyKeyring keyring;
    quint16 serverPort = freeLoopbackPort();
    RefusingProxyFactory* proxies = nullptr; // owned by Qt once installed
    std::unique_ptr<NetworkManagerMock> networkManager;
    NetworkManagerMock::Home homeWifi;
    std::chrono::milliseconds sketchLimit = P5JsRuntime::timeLimit();
    std::shared_ptr<SerialPorts> serialPorts; // none: the system's own list
};

struct Journey::Life {
    std::unique_ptr<SettingsPreferences> preferences;
    ProcessWide* services = nullptr;
};

Journey::Journey(Wifi wifi) : _world(std::make_unique<World>())
{
    World& world = *_world;
    EXPECT_TRUE(world.home.isValid());
    for (const char* name : kEnvironment) {
        world.environment.append(
            {name, qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt});
    }
    const QString home = world.home.path();
    qputenv("HOME", home.toUtf8());
    qunsetenv("USERPROFILE");
    qputenv("XDG_CONFIG_HOME", QDir(home).filePath(QStringLiteral(".config")).toUtf8());
    qputenv("XDG_DATA_HOME", QDir(home).filePath(QStringLiteral(".local/share")).toUtf8());
    qputenv("XDG_CACHE_HOME", QDir(home).filePath(QStringLiteral(".cache")).toUtf8());

    QDir().mkpath(QDir(home).filePath(QStringLiteral(".fake-frame")));
    Json transferInfo = Json::object();
    transferInfo["ssid"] = kFrameWifiName.toStdString();
    transferInfo["binary_size"] = 960000;
    transferInfo["display_model"] = "13_inch";
    setFrameFixture(QStringLiteral("transfer_info"), transferInfo);
    EXPECT_TRUE(world.frame.start());
    world.cloud.setFallback(HttpAnswer::json("[]"));
    // The photo lab's cloud library has no option of its own: the settings file names it.
    QSettings(preferencesFile(), QSettings::IniFormat)
        .setValue(QStringLiteral("photo_library_url"), world.photoLibrary.baseUrl().toString());
    world.proxies = new RefusingProxyFactory;
    QNetworkProxyFactory::setApplicationProxyFactory(world.proxies);
    BleCentral::setInstance(&world.bluetooth);
    SecretStore::setInstance(&world.keyring);
    // The limit stops a sketch that never ends; a sanitizer build takes most
    // of it to draw a full-size picture, which a journey's sketches all are.
    P5JsRuntime::setTimeLimit(10 * world.sketchLimit);
    // No Wi-Fi tool: joining a network fails as on a computer without one,
    // and this computer's Wi-Fi is never touched.
    WifiConnectService::setNetshPath(QDir(home).filePath(QStringLiteral("no-wifi-tool")));
    if (wifi == Wifi::networkManager) {
        world.networkManager = std::make_unique<NetworkManagerMock>();
        EXPECT_EQ(world.networkManager->failure(), QString());
        world.homeWifi = world.networkManager->onHomeNetwork({kFrameWifiName});
        world.frame.reachable = [this] { return currentWifi() == kFrameWifiName; };
        // The link's settle after a join is for a real radio; the mock's link is up at once.
        WifiConnectService::timings().settleAfterConnect = 0;
    }
}

Journey::~Journey()
{
    if (isRunning())
        quit();
    // Work the closed application left running (a preview, a dither) ends
    // here, not in the next journey's time.
    QThreadPool::globalInstance()->waitForDone(120000);
    World& world = *_world;
    WifiConnectService::setNetshPath(QString());
    WifiConnectService::timings() = {};
    world.frame.reachable = nullptr;
    P5JsRuntime::setTimeLimit(world.sketchLimit);
    world.networkManager.reset(); // gives the system bus address back
    SecretStore::setInstance(nullptr);
    BleCentral::setInstance(nullptr);
    Preferences::setInstance(nullptr);
    QNetworkProxyFactory::setApplicationProxyFactory(nullptr); // deletes ours
    clearRunAddresses();
    for (const auto& [name, value] : world.environment) {
        if (value)
            qputenv(name.constData(), *value);
        else
            qunsetenv(name.constData());
    }
    if (_dialogWatch) {
        // Its deletion waits for the event loop, where the next test may already run.
        _dialogWatch->stop();
        QObject::disconnect(_dialogWatch, nullptr, nullptr, nullptr);
        _dialogWatch->deleteLater();
    }
}

// --- the application ----------------------------------------------------------------

void Journey::start(const QStringList& arguments, Until until)
{
    if (isRunning()) {
        ADD_FAILURE() << "the application is already running";
        return;
    }
    World& world = *_world;
    // The pointer rests off every window until a step points somewhere, not
    // where an earlier journey of this program left it.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        QCursor::setPos(screen->geometry().bottomRight() + QPoint(1000, 1000));
    _pointerWindow = nullptr;
    QStringList all{QStringLiteral("--frame-address"),         world.frame.url().toString(),
                    QStringLiteral("--cloud-address"),         world.cloud.baseUrl().toString(),
                    QStringLiteral("--openai-address"),        world.openAi.baseUrl().toString(),
                    QStringLiteral("--gemini-address"),        world.gemini.baseUrl().toString(),
                    QStringLiteral("--photo-library-address"), world.photoLibrary.baseUrl().toString(),
                    QStringLiteral("--guides-address"),        world.guides.baseUrl().toString()};
    all << arguments;
    // The process-wide services below read their addresses when they are made.
    setRunAddresses(all, QProcessEnvironment());

    // The preference file as the program keeps it, read afresh at every start.
    _life = std::make_unique<Life>();
    // A new process: what the last run was refused is not known to this one.
    _world->keyring.startRun();
    _life->preferences = std::make_unique<SettingsPreferences>(preferencesFile());
    Preferences::setInstance(_life->preferences.get());

    // A closed application's folder work that ended after it closed may have
    // started its watching again; only the running one watches.
    for (const auto& retired : retiredServices())
        retired->imageSources->stopFileWatching();
    auto processWide = std::make_unique<ProcessWide>();
    processWide->imageSources = std::make_unique<ImageSourceManager>();
    processWide->exclusions =
        std::make_unique<ImageExclusionService>(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    processWide->smartImport = std::make_unique<SmartImportService>();
    processWide->defaults = std::make_unique<DefaultEnhancementsService>();
    processWide->firmware = std::make_unique<FirmwareCacheService>();
    processWide->updates = std::make_unique<AppUpdateService>();
    // Made once per process; they start afresh instead.
    BlePresenceService::instance().reset();
    PhotoLabMemory::startAfresh();
    _life->services = processWide.get();
    retiredServices().push_back(std::move(processWide));

    AppServices::Options options;
    options.imageSources = _life->services->imageSources.get();
    options.imageExclusions = _life->services->exclusions.get();
    options.smartImport = _life->services->smartImport.get();
    options.defaultEnhancements = _life->services->defaults.get();
    options.firmwareCache = _life->services->firmware.get();
    options.appUpdates = _life->services->updates.get();
    // The photo server answers on loopback only, on a port of its own.
    options.server.address = QHostAddress(QHostAddress::LocalHost);
    options.server.port = world.serverPort;
    if (_remoteRetryMs > 0)
        options.provider.fallbackRetryMs = _remoteRetryMs;
    if (_remoteAnswerDeadlineMs > 0)
        options.provider.remoteOptions.answerDeadlineMs = _remoteAnswerDeadlineMs;
    if (_remoteReachCheckMs > 0)
        options.provider.reachCheckMs = _remoteReachCheckMs;
    if (const std::shared_ptr<SerialPorts> ports = world.serialPorts) {
        // The service as the application makes it, with this computer's ports.
        options.usbFlash = [ports] {
            return std::make_shared<UsbFlashService>(UsbFlashSettings::defaults(), [ports] {
                QMutexLocker locker(&ports->lock);
                QList<SerialPortInfo> found;
                for (const QString& name : ports->names)
                    found.append(SerialPortInfo{name});
                return found;
            });
        };
    }

    EngineContext context;
    context.arguments = all;
    _root = appMain(&context, std::move(options));
    // The test program's own message output stays as it was.
    removeEngineErrorHook();
    ASSERT_NE(_root, nullptr) << "the application did not start";
    if (_statusSaveIntervalMs > 0)
        services().frames().setStatusSaveInterval(_statusSaveIntervalMs);
    _root->resize(_windowSize);
    _root->show();
    armDialogWatch();
    if (until == Until::startedUp)
        waitFor([this] { return services().isInitialized(); }, QStringLiteral("the application's start-up"));
    else
        settle();
}

void Journey::quit()
{
    if (!isRunning())
        return;
    _root->close();
    delete _root.data();
    _root = nullptr;
    // What the window let go of is released once control is back in the event loop.
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    if (_life && _life->services) {
        _life->services->imageSources->stopFileWatching();
        BlePresenceService::instance().stopScanning();
    }
    Preferences::setInstance(nullptr);
    _life.reset();
    clearCrashLogHandle();
    EXPECT_EQ(outsideHosts(), QStringList()) << "only loopback may be reached";
}

void Journey::stopBySignal(int signal)
{
    if (!isRunning()) {
        ADD_FAILURE() << "the application is not running";
        return;
    }
    ::kill(::getpid(), signal);
    waitFor([this] { return !_root->isVisible(); }, QStringLiteral("the window closed by the stop"));
    quit();
}

void Journey::setWindowSize(QSize size)
{
    _windowSize = size;
    if (isRunning()) {
        _root->resize(size);
        settle(0);
    }
}

void Journey::restart(const QStringList& arguments, Until until)
{
    quit();
    start(arguments, until);
}

MainScreen& Journey::mainScreen() const
{
    auto* app = qobject_cast<TaveloDesktopApp*>(_root.data());
    return *qobject_cast<MainScreen*>(app->home());
}

QWidget* Journey::topPage() const
{
    auto* app = qobject_cast<TaveloDesktopApp*>(_root.data());
    return app && app->pages() ? app->pages()->top() : nullptr;
}

AppServices& Journey::services() const
{
    auto* app = qobject_cast<TaveloDesktopApp*>(_root.data());
    return app->services();
}

// --- what the user sees -----------------------------------------------------------

QWidget* Journey::dialog() const
{
    QWidget* modal = QApplication::activeModalWidget();
    return modal && modal->isVisible() ? modal : nullptr;
}

QList<QWidget*> Journey::shownInFront() const { return shownWidgetsUnder(dialog() ? dialog() : _root.data()); }

QWidget* Journey::find(const QString& text, const QString& near) const
{
    const QList<QWidget*> shown = shownInFront();
    QList<QWidget*> matches;
    for (QWidget* widget : shown) {
        if (says(widget, text))
            matches << widget;
    }
    if (matches.isEmpty() || near.isEmpty())
        return matches.isEmpty() ? nullptr : matches.first();

    // The match whose nearest ancestor also holds the anchor wins.
    const QList<QWidget*> anchors = sayingAtStart(shown, near);
    QWidget* best = nullptr;
    int bestDepth = std::numeric_limits<int>::max();
    for (QWidget* match : matches) {
        int depth = 0;
        for (QWidget* ancestor = match->parentWidget(); ancestor; ancestor = ancestor->parentWidget(), ++depth) {
            const bool holdsAnchor = std::any_of(anchors.cbegin(), anchors.cend(), [ancestor](QWidget* anchor) {
                return ancestor->isAncestorOf(anchor);
            });
            if (holdsAnchor) {
                if (depth < bestDepth) {
                    bestDepth = depth;
                    best = match;
                }
                break;
            }
        }
    }
    return best;
}

QWidget* Journey::findNear(const QString& anchor, const std::function<bool(QWidget*)>& kind) const
{
    const QList<QWidget*> shown = shownInFront();
    const QList<QWidget*> anchors = sayingAtStart(shown, anchor);
    // Up from each anchor until an ancestor holds a widget of the kind.
    for (QWidget* anchor : anchors) {
        for (QWidget* ancestor = anchor->parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
            for (QWidget* widget : shown) {
                if (kind(widget) && ancestor->isAncestorOf(widget))
                    return widget;
            }
        }
    }
    return nullptr;
}

bool Journey::shows(const QString& text) const
{
    for (const QString& said : shownTexts()) {
        if (said == text)
            return true;
    }
    return false;
}

bool Journey::showsContaining(const QString& part) const
{
    for (const QString& said : shownTexts()) {
        if (said.contains(part))
            return true;
    }
    return false;
}

int Journey::timesShown(const QString& text) const
{
    int times = 0;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        for (QWidget* widget : shownWidgetsUnder(top)) {
            if (const auto* list = qobject_cast<const QListWidget*>(widget)) {
                for (int row = 0; row < list->count(); ++row)
                    times += list->item(row)->text().trimmed() == text ? 1 : 0;
            } else if (says(widget, text)) {
                ++times;
            }
        }
    }
    return times;
}

QStringList Journey::shownTexts() const
{
    QStringList texts;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        for (QWidget* widget : shownWidgetsUnder(top))
            texts << textsOf(widget);
    }
    texts.removeDuplicates();
    return texts;
}

void Journey::click(const QString& text, const QString& near)
{
    // As a user does, give what is on its way a moment: a list rebuilt shows
    // its new rows a turn later, a dialog that closes leaves in a moment.
    // Its window is brought to the front first: the wait for that may rebuild
    // what the window shows, and then the widget is found again.
    QWidget* widget = nullptr;
    const auto foundInFront = [&] {
        if (!(widget = find(text, near)))
            return false;
        const QPointer<QWidget> held(widget);
        bringToFront(widget->window());
        return !held.isNull();
    };
    if (!runUntil(foundInFront, 5000)) {
        const QWidget* front = dialog();
        ADD_FAILURE() << "nothing shown says \"" << text.toStdString() << "\""
                      << (near.isEmpty() ? std::string() : " near \"" + near.toStdString() + "\"")
                      << (front ? std::string("; in front: ") + front->metaObject()->className() + " "
                                      + front->objectName().toStdString()
                                : std::string())
                      << "; shown: " << shownTexts().join(QStringLiteral(" | ")).toStdString();
        return;
    }
    click(widget);
}

void Journey::click(QWidget* widget)
{
    if (!widget || !widget->isVisible() || !widget->isEnabled()) {
        ADD_FAILURE() << "cannot click a widget that is not shown and enabled: "
                      << (widget ? textsOf(widget).join(QLatin1Char('/')).toStdString() : std::string("none"));
        return;
    }
    // A user scrolls a column until what they click is in view, and not when it is.
    for (QWidget* up = widget->parentWidget(); up; up = up->parentWidget()) {
        auto* area = qobject_cast<QScrollArea*>(up);
        if (!area || !area->widget() || !area->widget()->isAncestorOf(widget))
            continue;
        const QPoint centre = widget->mapTo(area->viewport(), widget->rect().center());
        if (!area->viewport()->rect().contains(centre))
            area->ensureWidgetVisible(widget, 0, 0);
    }
    // As a mouse does: the press goes to what lies at that point of the
    // window, brought to the front first as the window system does.
    QWidget* window = widget->window();
    const QPointer<QWidget> held(widget);
    bringToFront(window);
    if (!held) {
        ADD_FAILURE() << "the widget to click went while its window came to the front";
        return;
    }
    const QPoint centre = widget->mapTo(window, widget->rect().center());
    QWidget* target = window->childAt(centre);
    if (!target || (target != widget && !widget->isAncestorOf(target) && !target->isAncestorOf(widget)))
        target = widget;
    const QPoint local = target->mapFrom(window, centre);
    QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, local);
    settle(0);
}

bool Journey::waitForPhoto(const QString& fileName)
{
    return photoTile(fileName).first != nullptr;
}

std::pair<LocalPhotoGrid*, int> Journey::photoTile(const QString& fileName)
{
    // The grid of the dialog in front, when one is open, as a user can reach no other.
    const auto shownTile = [&]() -> std::pair<LocalPhotoGrid*, int> {
        for (QWidget* widget : shownInFront()) {
            auto* grid = qobject_cast<LocalPhotoGrid*>(widget);
            if (!grid)
                continue;
            for (int row = 0; row < grid->count(); ++row) {
                const std::optional<QString>& path = grid->tile(row).image.localPath;
                if (path && QFileInfo(*path).fileName() == fileName)
                    return {grid, row};
            }
        }
        return {nullptr, -1};
    };
    // A library still loading shows its photos once it has them, as a user waits for them;
    // a refresh that captures a web page waits for a real browser.
    QElapsedTimer waited;
    waited.start();
    runUntil(
        [&] {
            return shownTile().first != nullptr
                   || (waited.elapsed() >= kWatchdogMs && !shows(QStringLiteral("Loading images...")));
        },
        kBrowserCaptureMs);
    const auto [grid, row] = shownTile();
    if (!grid) {
        QStringList seen;
        for (QWidget* widget : shownInFront()) {
            if (auto* shown = qobject_cast<LocalPhotoGrid*>(widget)) {
                QStringList names;
                for (int at = 0; at < shown->count(); ++at)
                    names << QFileInfo(shown->tile(at).image.localPath.value_or(QStringLiteral("(remote)"))).fileName();
                seen << QStringLiteral("a grid of %1: %2").arg(shown->count()).arg(names.join(QStringLiteral(", ")));
            }
        }
        ADD_FAILURE()
            << "no photo grid shows " << fileName.toStdString() << "; "
            << (seen.isEmpty() ? QStringLiteral("no grid shows") : seen.join(QStringLiteral("; "))).toStdString();
        return {nullptr, -1};
    }
    // Brought into view; a library listed anew meanwhile (a refresh reorders it) is looked at again,
    // so the tile pressed is the photo's, as a user's eye follows it.
    std::pair<LocalPhotoGrid*, int> found{grid, row};
    for (int look = 0; look < 5; ++look) {
        LocalPhotoGrid* const shown = found.first;
        const int at = found.second;
        shown->scrollTo(shown->model()->index(at, 0));
        // A grid as tall as its rows scrolls with the page around it.
        for (QWidget* up = shown->parentWidget(); up; up = up->parentWidget()) {
            if (auto* page = qobject_cast<QScrollArea*>(up); page && page->widget()) {
                const QRect tile = shown->tileRect(at);
                const QPoint centre = shown->viewport()->mapTo(page->widget(), tile.center());
                page->ensureVisible(centre.x(), centre.y(), tile.width() / 2, tile.height() / 2);
                break;
            }
        }
        const QPointer<LocalPhotoGrid> kept(shown);
        settle(0);
        const std::pair<LocalPhotoGrid*, int> now = shownTile();
        if (!now.first && !kept) {
            ADD_FAILURE() << "the grid showing " << fileName.toStdString() << " went";
            return {nullptr, -1};
        }
        if (now == found || !now.first)
            break;
        found = now;
    }
    return found;
}

void Journey::clickPhoto(const QString& fileName)
{
    const auto [grid, row] = photoTile(fileName);
    if (!grid)
        return;
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, grid->tileRect(row).center());
    settle(0);
}

void Journey::longPressPhoto(const QString& fileName)
{
    const auto [grid, row] = photoTile(fileName);
    if (!grid)
        return;
    QTest::mouseClick(grid->viewport(), Qt::RightButton, Qt::NoModifier, grid->tileRect(row).center());
    settle(0);
}

void Journey::clickPhotoAction(const QString& fileName, const QString& action)
{
    const auto [grid, row] = photoTile(fileName);
    if (!grid)
        return;
    QTest::mouseMove(grid->viewport(), grid->tileRect(row).center());
    settle(0);
    const QList<LocalPhotoGrid::HoverAction> labels =
        grid->hoverActions ? grid->hoverActions(row) : QList<LocalPhotoGrid::HoverAction>();
    const QList<QRect> boxes = grid->hoverActionRects(row);
    for (int i = 0; i < labels.size() && i < boxes.size(); ++i) {
        if (labels.at(i).label != action)
            continue;
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, boxes.at(i).center());
        settle(0);
        return;
    }
    ADD_FAILURE() << fileName.toStdString() << " offers no " << action.toStdString();
}

void Journey::choose(QComboBox* box, const QString& entry)
{
    const int index = box ? box->findText(entry) : -1;
    if (index < 0) {
        ADD_FAILURE() << "the list offers no " << entry.toStdString() << ": "
                      << (box ? textsOf(box).join(QLatin1Char('/')).toStdString() : std::string("no list"));
        return;
    }
    click(box);
    QAbstractItemView* list = box->view();
    if (!waitFor([list] { return list->isVisible(); }, QStringLiteral("the list to open")))
        return;
    for (int step = 0; step <= box->count() && list->currentIndex().row() != index; ++step)
        QTest::keyClick(list, list->currentIndex().row() < index ? Qt::Key_Down : Qt::Key_Up);
    QTest::keyClick(list, Qt::Key_Return);
    settle(0);
}

void Journey::pointAt(QWidget* widget)
{
    if (!widget || !widget->isVisible()) {
        ADD_FAILURE() << "cannot point at a widget that is not shown";
        return;
    }
    const QPoint centre = widget->rect().center();
    QWidget* window = widget->window();
    QWindow* target = window->windowHandle();
    const QPoint local = widget->mapTo(window, centre);
    const QPoint global = widget->mapToGlobal(centre);
    // Into another window: the window system tells the one left and the one
    // entered, which tell their widgets.
    if (_pointerWindow != target) {
        if (_pointerWindow) {
            QEvent left(QEvent::Leave);
            QCoreApplication::sendEvent(_pointerWindow, &left);
        }
        QEnterEvent entered{QPointF(local), QPointF(local), QPointF(global)};
        QCoreApplication::sendEvent(target, &entered);
        _pointerWindow = target;
    }
    // The move it reports to the window, then the cursor left there for
    // whatever asks where it is (a move to where it already is reports nothing).
    QTest::mouseMove(target, local);
    QCursor::setPos(global);
    settle(50); // what the window system reports of the cursor, and what the widgets do on it
}

void Journey::drag(QWidget* over, QPoint from, QPoint to)
{
    if (!over || !over->isVisible() || !over->isEnabled()) {
        ADD_FAILURE() << "cannot drag over a widget that is not shown and enabled: "
                      << (over ? textsOf(over).join(QLatin1Char('/')).toStdString() : std::string("none"));
        return;
    }
    QWidget* window = over->window();
    const QPointer<QWidget> held(over);
    bringToFront(window);
    if (!held) {
        ADD_FAILURE() << "the widget to drag over went while its window came to the front";
        return;
    }
    QWidget* target = window->childAt(over->mapTo(window, from));
    if (!target || (target != over && !over->isAncestorOf(target)))
        target = over;
    const auto at = [&](QPoint point) { return target->mapFrom(over, point); };
    QTest::mousePress(target, Qt::LeftButton, Qt::NoModifier, at(from));
    constexpr int kMoves = 8;
    for (int move = 1; move <= kMoves; ++move)
        QTest::mouseMove(target, at(from + (to - from) * move / kMoves));
    QTest::mouseRelease(target, Qt::LeftButton, Qt::NoModifier, at(to));
    settle(0);
}

void Journey::slide(QSlider* slider, int value)
{
    if (!slider || !slider->isVisible() || !slider->isEnabled()) {
        ADD_FAILURE() << "cannot move a slider that is not shown and enabled";
        return;
    }
    slider->setFocus(Qt::TabFocusReason);
    while (slider->value() != value) {
        const int before = slider->value();
        QTest::keyClick(slider, slider->value() < value ? Qt::Key_Right : Qt::Key_Left);
        if (slider->value() == before) {
            ADD_FAILURE() << "the slider stopped at " << before << " on its way to " << value;
            return;
        }
    }
    settle(0);
}

void Journey::wheel(QWidget* over, int notches)
{
    if (!over || !over->isVisible()) {
        ADD_FAILURE() << "cannot turn the wheel over a widget that is not shown";
        return;
    }
    QWidget* window = over->window();
    const QPoint at = over->mapTo(window, over->rect().center());
    QWidget* under = window->childAt(at);
    if (!window->rect().contains(at) || (under != over && !over->isAncestorOf(under))) {
        ADD_FAILURE() << "the pointer over " << textsOf(over).join(QLatin1Char('/')).toStdString()
                      << " is over something else";
        return;
    }
    // A window a dialog blocks gets no turn.
    if (const QWidget* modal = QApplication::activeModalWidget(); modal && modal->window() != window) {
        settle(0);
        return;
    }
    // To the widget under the pointer, and on up its parents while none takes
    // it, as Qt hands on a turn from the window system. (An event sent from
    // here is never marked as the window system's, so Qt would not hand it on.)
    const QPoint global = window->mapToGlobal(at);
    QPoint local = under->mapFrom(window, at);
    for (QWidget* widget = under; widget; widget = widget->parentWidget()) {
        QWheelEvent turn(QPointF(local), QPointF(global), QPoint(), QPoint(0, -120 * notches), Qt::NoButton,
                         Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(widget, &turn);
        if (turn.isAccepted() || widget->isWindow())
            break;
        local += widget->pos();
    }
    settle(0);
}

void Journey::type(QLineEdit* field, const QString& text)
{
    typeInto(
        field, [field] { field->selectAll(); }, text);
}

void Journey::type(QPlainTextEdit* box, const QString& text)
{
    typeInto(
        box, [box] { box->selectAll(); }, text);
}

void Journey::typeInto(QWidget* field, const std::function<void()>& selectAll, const QString& text)
{
    if (!field || !field->isVisible() || !field->isEnabled()) {
        ADD_FAILURE() << "cannot type into a field that is not shown and enabled";
        return;
    }
    field->setFocus(Qt::MouseFocusReason);
    selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, text);
    settle(0);
}

QLineEdit* Journey::field(const QString& placeholderOrLabel) const
{
    const QList<QWidget*> shown = shownInFront();
    for (QWidget* widget : shown) {
        auto* edit = qobject_cast<QLineEdit*>(widget);
        if (edit && (edit->placeholderText() == placeholderOrLabel || says(edit, placeholderOrLabel)))
            return edit;
    }
    // A field that follows the label naming it.
    bool afterLabel = false;
    for (QWidget* widget : shown) {
        if (qobject_cast<QLabel*>(widget) && says(widget, placeholderOrLabel))
            afterLabel = true;
        else if (auto* edit = qobject_cast<QLineEdit*>(widget); edit && afterLabel)
            return edit;
    }
    return nullptr;
}

bool Journey::waitFor(const std::function<bool()>& condition, const QString& what, int timeoutMs)
{
    // A window notice goes by itself in seconds: one that came and went while
    // waiting is named with the failure, or the watchdog's view would hide it.
    QStringList notices;
    const auto noting = [&] {
        const WindowNoticeHost* host = WindowNoticeHost::find(_root);
        if (host && host->isShowing() && !notices.contains(host->text()))
            notices << host->text();
        return condition();
    };
    if (runUntil(noting, timeoutMs))
        return true;
    ADD_FAILURE() << "waited " << timeoutMs << " ms for " << what.toStdString()
                  << "; shown: " << shownTexts().join(QStringLiteral(" | ")).toStdString()
                  << (notices.isEmpty()
                          ? std::string()
                          : "; window notices meanwhile: " + notices.join(QStringLiteral(" | ")).toStdString());
    return false;
}

bool Journey::waitForText(const QString& text, int timeoutMs)
{
    return waitFor([this, text] { return shows(text); }, QStringLiteral("\"%1\" to show").arg(text), timeoutMs);
}

bool Journey::waitUntilGone(const QString& text, int timeoutMs)
{
    return waitFor([this, text] { return !shows(text); }, QStringLiteral("\"%1\" to go").arg(text), timeoutMs);
}

bool Journey::waitUntilEnabled(const QString& text, const QString& near, int timeoutMs)
{
    return waitFor(
        [this, text, near] {
            QWidget* widget = find(text, near);
            return widget && widget->isEnabled();
        },
        QStringLiteral("\"%1\" to be enabled").arg(text), timeoutMs);
}

void Journey::settle(int ms)
{
    QDeadlineTimer deadline(ms);
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    } while (!deadline.hasExpired());
}

void Journey::idle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// --- dialogs ----------------------------------------------------------------------------

void Journey::armDialogWatch()
{
    if (_dialogWatch)
        return;
    _dialogWatch = new QTimer;
    _dialogWatch->setInterval(20);
    QObject::connect(_dialogWatch, &QTimer::timeout, _dialogWatch, [this] { serviceDialogs(); });
    _dialogWatch->start();
}

void Journey::serviceDialogs()
{
    if (_answering || _answers.isEmpty())
        return;
    // A pop-up menu runs in front of everything while it is open.
    QWidget* front = QApplication::activePopupWidget();
    if (!front)
        front = dialog() ? dialog() : modelessDialog(_root);
    if (!front || !_answers.first().matches(front))
        return;
    const DialogAnswer answer = _answers.takeFirst();
    _answering = true;
    answer.answer(front);
    _answering = false;
}

void Journey::whenDialog(std::function<bool(QWidget*)> matches, std::function<void(QWidget*)> answer)
{
    armDialogWatch();
    _answers.append({std::move(matches), std::move(answer)});
}

void Journey::answerFolderPicker(const QString& path)
{
    whenDialog([](QWidget* dialog) { return qobject_cast<QFileDialog*>(dialog) != nullptr; },
               [path](QWidget* dialog) {
                   auto* picker = qobject_cast<QFileDialog*>(dialog);
                   const QFileInfo folder(path);
                   const auto choose = [picker, folder] {
                       if (picker->fileMode() == QFileDialog::Directory && folder.isDir()) {
                           // Opened in the folder with nothing selected, the picker chooses that folder;
                           // a selection would wait for the folder's parent to be listed.
                           picker->setDirectory(folder.absoluteFilePath());
                       } else {
                           picker->setDirectory(folder.absolutePath());
                           picker->selectFile(folder.fileName());
                           // selectFile leaves the name field alone while it has the keyboard focus
                           // (the picker gives it the focus as it is shown): typed there, as a user would.
                           auto* name = picker->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                           if (name && name->text() != folder.fileName())
                               name->setText(folder.absoluteFilePath());
                       }
                       static_cast<QDialog*>(picker)->accept(); // the file dialog's own accept checks the choice
                   };
                   choose();
                   // A folder still being listed can clear the choice before the accept takes it: chosen
                   // again, as a user would, until the picker closes.
                   auto retry = std::make_shared<std::function<void(int)>>();
                   // Only the waiting timer holds it: a journey that ends meanwhile leaves nothing behind.
                   const std::weak_ptr<std::function<void(int)>> again = retry;
                   *retry = [picker = QPointer<QFileDialog>(picker), choose, again, folder](int left) {
                       if (!picker || !picker->isVisible())
                           return;
                       if (left == 0) {
                           // Left open, the picker's own loop would hold the journey until it is killed.
                           ADD_FAILURE() << "the file picker never took " << folder.absoluteFilePath().toStdString();
                           picker->reject();
                           return;
                       }
                       choose();
                       QTimer::singleShot(50, qApp, [next = again.lock(), left] { (*next)(left - 1); });
                   };
                   QTimer::singleShot(50, qApp, [retry] { (*retry)(100); });
               });
}

void Journey::answerMenu(const QString& item)
{
    whenDialog([](QWidget* front) { return qobject_cast<QMenu*>(front) != nullptr; },
               [item](QWidget* front) {
                   QPointer<QMenu> menu = qobject_cast<QMenu*>(front);
                   for (QAction* action : menu->actions()) {
                       if (action->text() == item) {
                           // As a user does: once the menu is laid out and its item can be chosen
                           // (a slow run finds the menu before that and its Return goes nowhere).
                           (void)QTest::qWaitFor(
                               [&] { return !menu || (menu->isVisible() && !menu->actionGeometry(action).isEmpty()); },
                               5000);
                           if (!menu)
                               return;
                           menu->setActiveAction(action);
                           QTest::keyClick(menu, Qt::Key_Return);
                           return;
                       }
                   }
                   ADD_FAILURE() << "the menu has no " << item.toStdString();
                   menu->close();
               });
}

bool Journey::dialogsAnswered() const { return _answers.isEmpty(); }

void Journey::pressEscape()
{
    QWidget* target = dialog() ? dialog() : modelessDialog(_root);
    if (!target)
        target = _root;
    QWidget* focused = target->focusWidget() ? target->focusWidget() : target;
    QTest::keyClick(focused, Qt::Key_Escape);
    settle(0);
}

void Journey::pressKey(Qt::Key key)
{
    if (QWindow* active = QGuiApplication::focusWindow())
        QTest::keyClick(active, key);
    settle(0);
}

// --- what is stored ------------------------------------------------------------------

QString Journey::home() const { return _world->home.path(); }

QString Journey::preferencesFile() const
{
    // Where the program's QSettings keeps them on this platform.
    return QDir(home()).filePath(QStringLiteral(".config/Tavelo/Tavelo.conf"));
}

QVariant Journey::stored(const QString& key) const
{
    QSettings file(preferencesFile(), QSettings::IniFormat);
    return file.value(key);
}

std::optional<Json> Journey::storedJson(const QString& key) const
{
    const QVariant value = stored(key);
    if (!value.isValid())
        return std::nullopt;
    return parseJson(value.toString().toUtf8());
}

MemorySecretStore& Journey::keyring() { return _world->keyring; }
void Journey::holdKeyring() { _world->keyring.hold(); }
void Journey::answerKeyring() { _world->keyring.answer(); }
int Journey::keyringCallsWaiting() const { return _world->keyring.waiting(); }
void Journey::declineKeyringPrompts(bool declined) { _world->keyring.declining = declined; }
void Journey::cancelKeyringCreatePrompts(bool cancelled) { _world->keyring.cancellingCreate = cancelled; }
int Journey::keyringPromptsRefused() const { return _world->keyring.prompts; }

// --- the world around it -----------------------------------------------------------------

FakeFrame& Journey::frame() { return _world->frame; }

void Journey::setFrameFixture(const QString& name, const Json& answer)
{
    QFile file(QDir(home()).filePath(QStringLiteral(".fake-frame/") + name + QStringLiteral(".json")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(QByteArray::fromStdString(dumpJson(answer))) < 0)
        ADD_FAILURE() << "the fake frame's fixture " << name.toStdString() << " was not written";
}

quint16 Journey::photoServerPort() const { return _world->serverPort; }
TestHttpPeer& Journey::cloud() { return _world->cloud; }
TestHttpPeer& Journey::openAi() { return _world->openAi; }
TestHttpPeer& Journey::gemini() { return _world->gemini; }
TestHttpPeer& Journey::photoLibrary() { return _world->photoLibrary; }
FakeBleCentral& Journey::bluetooth() { return _world->bluetooth; }

NetworkManagerMock& Journey::networkManager()
{
    if (!_world->networkManager)
        throw std::logic_error("the journey was started without NetworkManager");
    return *_world->networkManager;
}

QString Journey::wifiDevice() const { return _world->homeWifi.device; }
QString Journey::homeWifiProfile() const { return _world->homeWifi.homeProfile; }

QString Journey::currentWifi()
{
    if (!_world->networkManager)
        return {};
    const QString profile = _world->networkManager->activeProfile(wifiDevice());
    if (profile.isEmpty())
        return {};
    const auto settings = _world->networkManager->profileSettings(profile);
    return QString::fromUtf8(
        settings.value(QStringLiteral("802-11-wireless")).value(QStringLiteral("ssid")).toByteArray());
}

void Journey::setSerialPorts(const QStringList& ports)
{
    World& world = *_world;
    if (!world.serialPorts)
        world.serialPorts = std::make_shared<SerialPorts>();
    QMutexLocker locker(&world.serialPorts->lock);
    world.serialPorts->names = ports;
}

QString Journey::photoFolder(const QString& name, const QStringList& photos)
{
    const QString path = QDir(home()).filePath(QStringLiteral("Pictures/") + name);
    QDir().mkpath(path);
    for (const QString& photo : photos) {
        const QString source = QStringLiteral(TAVELO_TEST_DATA_DIR "/photos/") + photo;
        if (!QFile::copy(source, QDir(path).filePath(photo)))
            ADD_FAILURE() << "test photo not copied: " << source.toStdString();
    }
    return path;
}

const QStringList& Journey::log() const { return _world->log.lines; }

bool Journey::logged(const QString& part) const { return _world->log.count(part) > 0; }

QStringList Journey::outsideHosts() const { return _world->proxies ? _world->proxies->hosts : QStringList(); }

} // namespace tavelo::testing
