#pragma once
// A user's journey through the real application: the program's own start-up
// (appMain, the real AppServices, window and dialogs) on a home folder of its
// own with a real preference file, started, quit and started again on that
// home. Around it everything is on loopback: the fake frame as the frame's
// access point, scripted peers for the cloud backend, the AI services, the
// photo libraries and the guides, a fake Bluetooth adapter, and a proxy that
// turns away (and notes) any connection to another machine. Wi-Fi joining
// finds no tool, or (Wifi::networkManager) python-dbusmock's NetworkManager
// on a private system bus.
//
// A journey acts as a user does, through what is shown: it clicks widgets by
// their visible text, types into fields, answers the dialogs that open, and
// then checks what the window says and what is stored on disk.
//
//     Journey journey;
//     journey.start();
//     journey.click("Photos");
//     journey.answerFolderPicker(journey.photoFolder("Holiday", {"chelsea.png"}));
//     journey.click("Add", "Local Folders");
//     journey.waitForText("Holiday");
//     journey.restart();
//     EXPECT_TRUE(journey.shows("Holiday"));

#include "tavelo_shared/util/json_fwd.h"

#include <QList>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QSlider;
class QTimer;
class QWindow;

namespace tavelo {
class AppServices;
class LocalPhotoGrid;
class FakeFrame;
class MainScreen;
class MemorySecretStore;
class TestHttpPeer;
} // namespace tavelo

namespace tavelo::testing {

class FakeBleCentral;
class NetworkManagerMock;

class Journey
{
public:
    // Every wait gives up after this long and fails the test with what the window shows.
    static constexpr int kWatchdogMs = 20000;
    // What a wait on a web page's capture allows: a real browser's start, the
    // page's load and its wait, on a machine busy with other journeys' browsers.
    static constexpr int kBrowserCaptureMs = 120000;

    enum class Wifi {
        // No Wi-Fi tool, and the test programs' private system bus without
        // NetworkManager: every join fails as on a computer without one.
        none,
        // NetworkManager (python-dbusmock) on a private system bus: the
        // computer's Wi-Fi is on "Home WiFi" with the frame's network in
        // range, and the fake frame answers only while the computer is on
        // the frame's network.
        networkManager,
    };

    explicit Journey(Wifi wifi = Wifi::none);
    ~Journey(); // quits a running application and puts the process's settings back

    Journey(const Journey&) = delete;
    Journey& operator=(const Journey&) = delete;

    // --- the application ------------------------------------------------------
    // How far start() waits: until the start-up has run through, or only until
    // the window shows (a start-up that waits on the keyring's prompt).
    enum class Until { startedUp, windowShown };
    // Starts the application on this home as the program does and waits until
    // its start-up has run through. Arguments go to the application after the
    // addresses of the loopback peers.
    void start(const QStringList& arguments = {}, Until until = Until::startedUp);
    // Closes the window and lets the application go, as quitting does; also
    // checks that nothing tried to reach another machine.
    void quit();
    // quit(), then start() on the same home.
    void restart(const QStringList& arguments = {}, Until until = Until::startedUp);
    // Sends the process `signal` (SIGTERM, as a logout does), waits until the
    // application has closed its window, then lets it go as quit() does.
    void stopBySignal(int signal);
    bool isRunning() const { return _root != nullptr; }
    // The window's size at this and every later start (1280x800 unless set).
    void setWindowSize(QSize size);
    // How often a remote server that could not be reached is asked again, at
    // this and every later start (the application's own interval unless set).
    void setRemoteRetryMs(int ms) { _remoteRetryMs = ms; }
    // How long a remote server's answer may take in all, at this and every
    // later start (the application's own deadline unless set).
    void setRemoteAnswerDeadlineMs(int ms) { _remoteAnswerDeadlineMs = ms; }
    // How long a connected remote server may go unasked before its reach is
    // checked, at this and every later start (the application's own unless set).
    void setRemoteReachCheckMs(int ms) { _remoteReachCheckMs = ms; }
    // How long the frames' reported status waits before it is written, at
    // this and every later start (a minute unless set).
    void setStatusSaveIntervalMs(int ms) { _statusSaveIntervalMs = ms; }

    QWidget* window() const { return _root; }
    MainScreen& mainScreen() const;
    // The page on top of the window's page stack (the home screen or a page pushed over it).
    QWidget* topPage() const;
    // For waiting on the application's own progress; a journey checks what the user sees.
    AppServices& services() const;

    // --- what the user sees -----------------------------------------------------
    // A shown widget whose text, accessible name or tooltip is `text` (mnemonic
    // marks and rich text aside), in the dialog in front when one is open, else
    // in the window. With `near`: the one closest to a widget whose text begins
    // with `near` (a card's title). Null when none.
    QWidget* find(const QString& text, const QString& near = {}) const;
    // The shown widget of type T nearest to a widget whose text begins with
    // `anchor` (the slider of a labelled row, the field of a card); null when none.
    template<typename T>
    T* findNear(const QString& anchor) const
    {
        return qobject_cast<T*>(findNear(anchor, [](QWidget* widget) { return qobject_cast<T*>(widget) != nullptr; }));
    }
    QWidget* findNear(const QString& anchor, const std::function<bool(QWidget*)>& kind) const;
    // Whether a shown widget's text is `text`, or contains `part`.
    bool shows(const QString& text) const;
    bool showsContaining(const QString& part) const;
    // How often a shown widget says `text`; each line of a list counts on its own.
    int timesShown(const QString& text) const;
    // Every text shown now, for failure messages.
    QStringList shownTexts() const;

    // Clicks the widget as a mouse would, at its centre (failing the test when
    // it is not shown or not enabled).
    void click(const QString& text, const QString& near = {});
    void click(QWidget* widget);
    // Clicks the tile of the photo whose file is named `fileName` in the shown
    // photo grid (the Photos page's library, a frame's library), in the dialog
    // in front when one is open; a library still loading is waited for.
    void clickPhoto(const QString& fileName);
    // Waits, as clickPhoto does, for the shown photo grid to hold that photo.
    bool waitForPhoto(const QString& fileName);
    // Points at that photo's tile and clicks the button it then shows, by its
    // label ("Edit", "Send", "Frame", "Reject", "Approve"), in the dialog in
    // front when one is open.
    void clickPhotoAction(const QString& fileName, const QString& action);
    // Presses the tile long (a right click, the desktop's long press).
    void longPressPhoto(const QString& fileName);
    // Moves the mouse pointer onto the widget's centre and leaves it resting
    // there, as a user pointing at it (a wheel turned over it then turns under
    // the pointer). Fails the test when it is not shown.
    void pointAt(QWidget* widget);
    // Presses the left button at `from` (in the widget's coordinates), moves
    // the mouse to `to` in a few steps with the button held and lets go
    // there: the press goes to what lies at `from`, and the moves and the
    // release follow it, as a mouse grabbed by a press does (failing the test
    // when the widget is not shown and enabled).
    void drag(QWidget* over, QPoint from, QPoint to);
    // Moves the slider to `value` with the arrow keys, as a keyboard user does.
    void slide(QSlider* slider, int value);
    // Opens the drop-down list with a click and chooses its entry `entry`
    // with the arrow keys and Enter (failing the test when it has none).
    void choose(QComboBox* box, const QString& entry);
    // Turns the mouse wheel `notches` notches towards the user (away when
    // negative) with the pointer over the widget's centre: the turn goes to
    // what lies at that point of the window and on up its parents, as the
    // window system delivers it (failing the test when it is not shown).
    void wheel(QWidget* over, int notches = 1);
    // Focuses the field, clears it and types `text` key by key.
    void type(QLineEdit* field, const QString& text);
    void type(QPlainTextEdit* box, const QString& text);
    // The shown line edit whose placeholder is `placeholder` (or, failing that,
    // that follows a label showing it); null when none.
    QLineEdit* field(const QString& placeholderOrLabel) const;

    // Runs the event loop until `condition` holds; false (and a test failure
    // naming `what` with the texts shown) when the watchdog runs out first.
    bool waitFor(const std::function<bool()>& condition, const QString& what, int timeoutMs = kWatchdogMs);
    bool waitForText(const QString& text, int timeoutMs = kWatchdogMs);
    bool waitUntilGone(const QString& text, int timeoutMs = kWatchdogMs);
    // Until the widget `find(text, near)` names is shown and enabled (a button
    // that waits for the application's own work to end).
    bool waitUntilEnabled(const QString& text, const QString& near = {}, int timeoutMs = kWatchdogMs);
    // Lets queued work run for a moment (no condition to wait for).
    void settle(int ms = 50);
    // Leaves the application alone for `ms`: the event loop sleeps between its
    // events as the program's own does, so what the process uses meanwhile is
    // the application's (settle() keeps asking for events).
    void idle(int ms);

    // --- dialogs ------------------------------------------------------------------
    // The modal dialog in front, or null.
    QWidget* dialog() const;
    // Answers the next dialog that opens and satisfies `matches` with `answer`.
    // Armed before the action that opens it: a dialog may run its own event
    // loop, and the answer runs inside it.
    void whenDialog(std::function<bool(QWidget*)> matches, std::function<void(QWidget*)> answer);
    // Escape on the dialog in front (else on the window), as a keyboard user closes it.
    void pressEscape();
    // A key pressed as on the keyboard: it goes to the widget with the keyboard
    // focus in the window the system has made active, and nowhere without one.
    void pressKey(Qt::Key key);
    // The platform's folder picker chooses `path`.
    void answerFolderPicker(const QString& path);
    // Armed before the click that opens a pop-up menu: chooses its entry `item`.
    void answerMenu(const QString& item);
    // Every armed answer has been given.
    bool dialogsAnswered() const;

    // --- what is stored -------------------------------------------------------------
    QString home() const;
    QString preferencesFile() const;
    // The preference as the file holds it now (read from disk, not from the application).
    QVariant stored(const QString& key) const;
    // A preference that holds JSON text, parsed; none when absent or not JSON.
    std::optional<Json> storedJson(const QString& key) const;
    // The platform's keyring; it outlives the application's starts.
    MemorySecretStore& keyring();
    // Its unlock prompt stays open with nobody to answer it: from now on every
    // read, write and removal waits. answerKeyring() lets the waiting calls
    // through, and later ones go at once.
    void holdKeyring();
    void answerKeyring();
    // Calls waiting on the held prompt now.
    int keyringCallsWaiting() const;
    // While declined, the user declines the unlock prompt at every read of an
    // entry it holds and at every save: the keyring stays locked, gives
    // nothing and stores nothing, and says "none stored" of an entry it does
    // not hold without a prompt, as the desktop's does.
    void declineKeyringPrompts(bool declined);
    // While cancelled, the keyring has no keyring to keep secrets in yet (a
    // fresh home) and the user cancels its prompt to create one at every save.
    void cancelKeyringCreatePrompts(bool cancelled);
    // The keyring's prompts the user declined or cancelled so far.
    int keyringPromptsRefused() const;

    // --- the world around it ----------------------------------------------------------
    // The fake frame's own Wi-Fi name, as its access point reports it and as
    // a user types it in the add-frame wizard; the frame's identifier is what
    // follows "Tavelo-".
    static inline const QString kFrameWifiName = QStringLiteral("Tavelo-A1B2C3");
    static inline const QString kFrameId = QStringLiteral("A1B2C3");
    FakeFrame& frame();
    // Replaces what the fake frame answers from one of its fixtures
    // ("firmware_status", "transfer_info", ...); the others stay built in.
    void setFrameFixture(const QString& name, const Json& answer);
    // The port the application's photo server listens on (loopback), the same at every start.
    quint16 photoServerPort() const;
    TestHttpPeer& cloud();  // firmware list and files, release feed
    TestHttpPeer& openAi(); // analysis, tagging, generated images
    TestHttpPeer& gemini(); // enhancement
    // The photo library's sign-in, picker and photos; also the photo lab's
    // cloud photo library service, which the settings file names.
    TestHttpPeer& photoLibrary();
    FakeBleCentral& bluetooth();
    // With Wifi::networkManager: NetworkManager as the application reaches it,
    // the Wi-Fi device and the home network's profile.
    NetworkManagerMock& networkManager();
    QString wifiDevice() const;
    QString homeWifiProfile() const;
    // The Wi-Fi network the computer is on now, as NetworkManager holds it; empty when none.
    QString currentWifi();
    // A folder in the home holding copies of photos from tests/data/photos.
    QString photoFolder(const QString& name, const QStringList& photos);
    // The serial ports this computer has, from the next start on: the USB
    // recovery page's flashing service lists these instead of the system's
    // (a test machine has none). A later call changes what the next scan finds.
    void setSerialPorts(const QStringList& ports);
    // Log lines since the journey began.
    const QStringList& log() const;
    bool logged(const QString& part) const; // a line contains `part`
    // Hosts outside the machine something tried to reach (always turned away).
    QStringList outsideHosts() const;

private:
    struct World;
    struct Life;
    void armDialogWatch();
    void serviceDialogs();
    // The shown widgets of the modal dialog in front, else of the window.
    QList<QWidget*> shownInFront() const;
    void typeInto(QWidget* field, const std::function<void()>& selectAll, const QString& text);
    // The shown photo grid holding the photo whose file is named `fileName`
    // (waited for, within the watchdog), scrolled to it, and the photo's row;
    // a failed test and no grid when none.
    std::pair<LocalPhotoGrid*, int> photoTile(const QString& fileName);

    std::unique_ptr<World> _world;
    std::unique_ptr<Life> _life;
    QPointer<QWidget> _root;
    struct DialogAnswer {
        std::function<bool(QWidget*)> matches;
        std::function<void(QWidget*)> answer;
    };
    QList<DialogAnswer> _answers;
    QTimer* _dialogWatch = nullptr;
    bool _answering = false;
    QPointer<QWindow> _pointerWindow; // the window the pointer was last moved into
    QSize _windowSize{1280, 800};
    int _remoteRetryMs = 0;
    int _remoteAnswerDeadlineMs = 0;
    int _remoteReachCheckMs = 0;
    int _statusSaveIntervalMs = 0;
};

} // namespace tavelo::testing
