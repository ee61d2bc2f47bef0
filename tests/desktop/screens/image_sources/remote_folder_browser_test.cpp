// The server folder browser in both modes against a loopback server that
// records every listing asked for, and against the in-process server, which
// lists nothing. Time limits are injected, never waited out.

#include "tavelo_desktop/screens/image_sources/remote_folder_browser_dialog.h"
#include "tavelo_desktop/services/server_access/remote_server_client.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/util/json.h"
#include "tests/support/app_services_fixture.h"
#include "tests/support/fake_local_server.h"
#include "tests/support/log_recorder.h"
#include "tests/support/remote_server_handle.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/widget_look.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

using namespace std::chrono_literals;
using testing::waitFor;

// The way to `server` as the Photos page holds it; it keeps its provider alive.
std::shared_ptr<ServerHandle> clientOf(TestHttpPeer& server)
{
    // The returned pointer shares ownership with `reach` but points at its handle. Handing out
    // reach->handle.get() on its own would leave a dangling pointer as soon as this function
    // returned, since `reach` is the local owner. In the tests the server is declared before the
    // dialog, so it is destroyed after the dialog that holds this handle.
    auto reach = std::make_shared<testing::RemoteServerReach>(server);
    return std::shared_ptr<ServerHandle>(reach, reach->handle.get());
}

// Answers every listing with the folder asked for (the default folder is
// /srv/photos) and the given entries.
void answerListings(TestHttpPeer& server, QByteArray entries = "[]")
{
    // The handler takes its own copy of `entries` because it runs later, when the request arrives
    // and this function has long returned. Since it echoes the folder asked for, one script serves
    // a whole walk: a request for /srv/other is answered as /srv/other, and the dialog's current
    // path follows.
    server.handle("GET", "/admin/api/browse", [entries](const RecordedRequest& request) {
        // A listing without a "path" query stands for the server's own choice of folder.
        // FullyDecoded turns percent escapes back into plain characters, so the echoed path equals
        // the one the dialog was given.
        const QString path = request.query.hasQueryItem(QStringLiteral("path"))
                                 ? request.query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded)
                                 : QStringLiteral("/srv/photos");
        // The path goes through the JSON writer for its quotes and escapes. D:\Photos\2024 holds
        // backslashes, which pasted in raw would make broken escapes and an answer that does not
        // parse.
        const QByteArray encodedPath = QByteArray::fromStdString(Json(path.toStdString()).dump());
        return HttpAnswer::json("{\"path\": " + encodedPath + ", \"entries\": " + entries + "}");
    });
}

// Prefers the label's "fullText" property to its visible text, so a label that shows something
// shorter is still compared by its whole content. A missing label reads "(none)", which makes a
// comparison fail with a message instead of crashing on a null pointer.
QString labelText(const QDialog& dialog, const QString& name)
{
    auto* label = dialog.findChild<QLabel*>(name);
    if (!label)
        return QStringLiteral("(none)");
    // A property that was never set comes back as an invalid QVariant; that case and an empty
    // string both fall through to the visible text.
    const QVariant full = label->property("fullText");
    return full.isValid() && !full.toString().isEmpty() ? full.toString() : label->text();
}

// The "path" query of each listing, "(default)" for none.
QStringList askedPaths(const TestHttpPeer& server)
{
    // Gives one entry for each recorded listing, repeats included, so a comparison with a whole
    // list also catches a folder asked for twice.
    QStringList paths;
    for (const RecordedRequest& request : server.requestsTo(QStringLiteral("/admin/api/browse")))
        paths << (request.query.hasQueryItem(QStringLiteral("path"))
                      ? request.query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded)
                      : QStringLiteral("(default)"));
    return paths;
}

// Four entries arrive and two stay: the dot folder and the file are dropped, and the rest is
// sorted. After that the select button is followed from disabled, through a selection, to the
// chosen path and an accepted dialog.
TEST(RemoteFolderBrowser, ListsSortedVisibleFoldersAndHandsTheChoiceBack)
{
    TestHttpPeer server;
    server.answer("GET", "/admin/api/browse", HttpAnswer::json(R"({"path": "/srv/photos", "entries": [
        {"name": "trips", "path": "/srv/photos/trips", "type": "directory", "image_count": 12},
        {"name": ".cache", "path": "/srv/photos/.cache", "type": "directory"},
        {"name": "a.jpg", "path": "/srv/photos/a.jpg", "type": "file"},
        {"name": "Archive", "path": "/srv/photos/Archive", "type": "directory", "image_count": 0}]})"));
    // Fonts and theme are applied before the dialog is built, as the screen shot further down
    // draws it with them.
    theme::loadResourceFonts();
    theme::applyTheme(*qApp);
    // The recorder has to exist before the dialog is shown, or the messages of the first listing
    // would be missed.
    testing::LogRecorder log;
    RemoteFolderBrowserDialog dialog(clientOf(server), QStringLiteral("Select Folder to Import"));
    dialog.show();
    // The listing arrives asynchronously, so nothing the server supplied can be checked before
    // loading has ended.
    ASSERT_TRUE(waitFor([&] { return !dialog.isLoading(); }));
    EXPECT_EQ(dialog.currentPath(), QStringLiteral("/srv/photos")) << "the server's default folder";
    EXPECT_EQ(askedPaths(server), QStringList{QStringLiteral("(default)")});
    // The logged number is the server's, taken before hidden entries and files are dropped: 4
    // here, against the 2 the dialog keeps.
    EXPECT_EQ(log.count(QStringLiteral("[FolderBrowser] Got 4 entries from /srv/photos")), 1)
        << log.all().toStdString();
    ASSERT_EQ(dialog.entries().size(), 2);
    // The server sent "trips" ahead of "Archive", so this order comes from the dialog's sort. The
    // comparison minds case: "A" has a lower code than "t", and any upper-case name goes before a
    // lower-case one.
    EXPECT_EQ(dialog.entries()[0].name, QStringLiteral("Archive")) << "upper case sorts first";
    EXPECT_EQ(dialog.entries()[1].imageCount, 12);
    EXPECT_EQ(labelText(dialog, QStringLiteral("serverAddress")), server.baseUrl().toString());
    EXPECT_EQ(labelText(dialog, QStringLiteral("currentPath")), QStringLiteral("/srv/photos"));
    EXPECT_TRUE(dialog.findChild<QToolButton*>(QStringLiteral("goUp"))->isVisible());
    // Only a positive count makes a badge.
    const QList<QLabel*> badges = dialog.findChildren<QLabel*>(QStringLiteral("imageCount"));
    // "trips" counts 12 and gets the badge; "Archive" counts 0 and gets none, although the server
    // did send the number.
    ASSERT_EQ(badges.size(), 1);
    EXPECT_EQ(badges[0]->text(), QStringLiteral("12 images"));
    testing::saveScreenShot(dialog, QStringLiteral("folder_browser_listing"));

    auto* select = dialog.findChild<QPushButton*>(QStringLiteral("selectFolder"));
    EXPECT_EQ(select->text(), QStringLiteral("Select Folder"));
    // Nothing is selected at first, so there is no path to hand back and the button has to stay
    // disabled.
    EXPECT_FALSE(select->isEnabled());
    QString chosen;
    // Connected before the click, since a signal sent earlier would be lost and the wait below
    // would run out.
    QObject::connect(&dialog, &RemoteFolderBrowserDialog::folderChosen, [&](const QString& path) { chosen = path; });
    dialog.select(QStringLiteral("/srv/photos/trips"));
    ASSERT_TRUE(select->isEnabled());
    select->click();
    ASSERT_TRUE(waitFor([&] { return !chosen.isEmpty(); }));
    EXPECT_EQ(chosen, QStringLiteral("/srv/photos/trips"));
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

// With an answer 3000 ms away and a limit of 20 ms, no candidate folder can succeed. The search
// has to give up on one, go on to the next, and end in the error text with the custom path row
// open instead of staying in its loading state.
TEST(RemoteFolderBrowser, ASilentServerEndsTheSearchWithTheCustomPathRowOpen)
{
    TestHttpPeer server;
    server.answer("GET", "/admin/api/browse", HttpAnswer::json(R"({"path": "/", "entries": []})").withDelay(3000));
    RemoteFolderBrowserDialog::Options options;
    options.timeLimit = 20ms;
    testing::LogRecorder log;
    RemoteFolderBrowserDialog dialog(clientOf(server), options);
    dialog.show();
    ASSERT_TRUE(waitFor([&] { return !dialog.isLoading(); }));
    // Read from what the dialog tried: a request its time limit cut off may never reach the server.
    const QStringList tried = log.lines.filter(QStringLiteral("[FolderBrowser] Trying path: "));
    EXPECT_EQ(tried, (QStringList{"[FolderBrowser] Trying path: (default)", "[FolderBrowser] Trying path: /home",
                                  "[FolderBrowser] Trying path: /Users", "[FolderBrowser] Trying path: /"}))
        << "each candidate in turn";
    // One timeout for each of the four candidates, so a limit applies to a single request and not
    // to the search as a whole.
    EXPECT_EQ(log.count(QStringLiteral("failed: Timeout")), 4);
    EXPECT_EQ(dialog.error(), QStringLiteral("Could not browse server filesystem. Try entering a custom path."));
    EXPECT_TRUE(dialog.showsCustomPath());
    EXPECT_TRUE(dialog.findChild<QLineEdit*>(QStringLiteral("customPath"))->isVisible());
    EXPECT_EQ(labelText(dialog, QStringLiteral("errorText")), *dialog.error());
}

// The first listing succeeds and sets the folder shown; the two that follow fail in different
// ways. Both failures set an error text, and the timeout must not move the dialog to the folder it
// could not list.
TEST(RemoteFolderBrowser, AListingPastItsTimeLimitReadsAsTimedOut)
{
    TestHttpPeer server;
    answerListings(server);
    RemoteFolderBrowserDialog::Options options;
    // Room for a loaded machine's answers, well short of the slow one.
    options.timeLimit = 1000ms;
    RemoteFolderBrowserDialog dialog(clientOf(server), options);
    dialog.show();
    ASSERT_TRUE(waitFor([&] { return !dialog.isLoading(); }));
    // The echoing answers are removed first, so that the next listing meets the slow one.
    server.clearScript();
    server.answer("GET", "/admin/api/browse", HttpAnswer::json("{}").withDelay(5000));
    // runTask returns when the listing has ended, here through its time limit of 1000 ms and not
    // the 5000 ms answer, so the error can be read straight afterwards.
    runTask(dialog._browsePath(QStringLiteral("/srv/photos/slow")));
    EXPECT_EQ(dialog.error(), QStringLiteral("Request timed out"));
    EXPECT_EQ(dialog.currentPath(), QStringLiteral("/srv/photos")) << "the folder shown before stays";

    // A refused listing carries the server's own words.
    server.clearScript();
    server.answer("GET", "/admin/api/browse", HttpAnswer::text("no such folder", 404));
    runTask(dialog._browsePath(QStringLiteral("/srv/gone")));
    // Status and body are joined into one text: 404 and "no such folder" give "404 - no such
    // folder".
    EXPECT_EQ(dialog.error(), QStringLiteral("Failed to browse: 404 - no such folder"));
}

// Each case first goes to a folder and then up, and looks at the first listing the step up asked
// for. A root has no parent, so there the dialog starts its search again with a listing that names
// no path.
TEST(RemoteFolderBrowser, GoingUpListsTheParentOrSearchesAgainAtARoot)
{
    TestHttpPeer server;
    answerListings(server, R"([{"name": "x", "path": "/x", "type": "directory"}])");
    RemoteFolderBrowserDialog dialog(clientOf(server), QStringLiteral("Browse"));
    dialog.show();
    ASSERT_TRUE(waitFor([&] { return !dialog.isLoading(); }));

    // Pairs of the folder shown and the path asked for next. "/srv" goes to "/", while "/" and
    // "D:\" are roots and lead to the default folder. Drive paths keep their backslashes.
    const QList<QPair<QString, QString>> cases{{"/srv/photos/2024", "/srv/photos"},
                                               {"/srv", "/"},
                                               {"D:\\Photos\\2024", "D:\\Photos"},
                                               {"/", "(default)"},
                                               {"D:\\", "(default)"}};
    for (const auto& [from, asked] : cases) {
        runTask(dialog._browsePath(from));
        // Drops the request made by going to `from`; otherwise first() below would return that one
        // and not the step up.
        server.clearRequests();
        runTask(dialog._goUp());
        // This has to stop the test when no listing was made, because first() must not be called
        // on an empty list.
        ASSERT_FALSE(askedPaths(server).isEmpty()) << from.toStdString();
        EXPECT_EQ(askedPaths(server).first(), asked) << from.toStdString();
    }
    // The search lands on the default folder again.
    EXPECT_EQ(dialog.currentPath(), QStringLiteral("/srv/photos"));
}

// Here the server's default folder is "/" itself. The dialog shows a heading in place of the bare
// slash and hides the up button. The second half covers the custom path field, where blanks are
// trimmed before the path is used.
TEST(RemoteFolderBrowser, TheTopLevelReadsCommonLocationsWithoutAnUpButton)
{
    TestHttpPeer server;
    server.answer(
        "GET", "/admin/api/browse",
        HttpAnswer::json(R"({"path": "/", "entries": [{"name": "srv", "path": "/srv", "type": "directory"}]})"));
    RemoteFolderBrowserDialog dialog(clientOf(server), QStringLiteral("Browse"));
    dialog.show();
    ASSERT_TRUE(waitFor([&] { return !dialog.isLoading(); }));
    // The label does not show the path as it is: for "/" it reads "Common Locations".
    EXPECT_EQ(labelText(dialog, QStringLiteral("currentPath")), QStringLiteral("Common Locations"));
    EXPECT_FALSE(dialog.findChild<QToolButton*>(QStringLiteral("goUp"))->isVisible());

    // "Go" with a blank path asks for nothing.
    server.clearRequests();
    dialog.findChild<QToolButton*>(QStringLiteral("customPathToggle"))->click();
    // Three blanks trim down to an empty path. Text that merely looks filled must not get past the
    // check for an empty field.
    dialog.findChild<QLineEdit*>(QStringLiteral("customPath"))->setText(QStringLiteral("   "));
    dialog.findChild<QPushButton*>(QStringLiteral("go"))->click();
    // Gives a listing that was wrongly started the chance to show itself before the count is
    // compared with zero.
    QCoreApplication::processEvents();
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_FALSE(dialog.isLoading());
    // Nor does Enter in the field, which never reaches the main button.
    dialog.select(QStringLiteral("/srv"));
    // A folder has just been selected, so the main button could be pressed. If Enter passed from
    // the field to that button, the dialog would accept the selection and close, which the
    // visibility check below would catch.
    auto* blank = dialog.findChild<QLineEdit*>(QStringLiteral("customPath"));
    blank->setFocus();
    QTest::keyClick(blank, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_TRUE(dialog.isVisible()) << "the selection was not taken";

    // A path with blanks around it is listed without them.
    auto* field = dialog.findChild<QLineEdit*>(QStringLiteral("customPath"));
    field->setText(QStringLiteral("  /srv/x  "));
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Return);
    // The request list was cleared above and still counted 0, so the one awaited here comes from
    // this press of Enter.
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(askedPaths(server), QStringList{QStringLiteral("/srv/x")});
    EXPECT_TRUE(dialog.isVisible());
}

// An empty listing has no row to select, so the empty view offers its own button for the folder
// being shown. The choice belongs to a path and not to the view: moving on hides the mark but
// keeps the selected path and the enabled button.
TEST(RemoteFolderBrowser, AnEmptyFolderCanBeUsedAndTheChoiceOutlivesNavigation)
{
    TestHttpPeer server;
    answerListings(server);
    RemoteFolderBrowserDialog dialog(clientOf(server), QStringLiteral("Browse"));
    dialog.show();
    ASSERT_TRUE(waitFor([&] { return !dialog.isLoading(); }));
    auto* use = dialog.findChild<QPushButton*>(QStringLiteral("useThisFolder"));
    ASSERT_TRUE(use->isVisible()) << "the empty-folder view";
    auto* mark = dialog.findChild<QLabel*>(QStringLiteral("selectedMark"));
    EXPECT_FALSE(mark->isVisible());
    // Selects the current folder, /srv/photos, which is the path the echoing server gives for the
    // default listing.
    use->click();
    EXPECT_TRUE(mark->isVisible());
    EXPECT_EQ(mark->text(), QStringLiteral("✓ Selected"));
    auto* select = dialog.findChild<QPushButton*>(QStringLiteral("selectFolder"));
    EXPECT_TRUE(select->isEnabled());

    // This folder is empty too, so the same view is shown again and the mark must be hidden
    // because the path differs, not because the view went away.
    runTask(dialog._browsePath(QStringLiteral("/srv/other")));
    EXPECT_FALSE(mark->isVisible()) << "another folder is shown";
    EXPECT_TRUE(select->isEnabled()) << "the earlier choice still stands";
    EXPECT_EQ(dialog.selectedPath(), QStringLiteral("/srv/photos"));
}

// Setting onAdd turns the dialog from handing a path back to adding the folder itself. The first
// add throws and the second succeeds, with no new selection in between, so the dialog must keep
// its choice and its name across a failure.
TEST(RemoteFolderBrowser, AddingModeKeepsTheDialogOpenUntilTheAddSucceeds)
{
    TestHttpPeer server;
    answerListings(server);
    QList<QPair<QString, QString>> calls;
    bool fail = true;
    RemoteFolderBrowserDialog::Options options;
    // The callback refers to `calls` and `fail`, which are declared before the dialog and so
    // outlive it. An exception thrown inside the coroutine is kept in its task and reaches whoever
    // awaits it, here the dialog.
    options.onAdd = [&](QString path, QString name) -> QCoro::Task<> {
        calls.append({path, name});
        if (fail)
            throw ServerError(QStringLiteral("Failed to add source: 500"));
        co_return;
    };
    RemoteFolderBrowserDialog dialog(clientOf(server), options);
    dialog.show();
    ASSERT_TRUE(waitFor([&] { return !dialog.isLoading(); }));
    EXPECT_FALSE(dialog.isSelectOnly());
    auto* add = dialog.findChild<QPushButton*>(QStringLiteral("selectFolder"));
    EXPECT_EQ(add->text(), QStringLiteral("Add Selected Folder"));
    dialog.findChild<QPushButton*>(QStringLiteral("useThisFolder"))->click();
    dialog.findChild<QLineEdit*>(QStringLiteral("displayName"))->setText(QStringLiteral("  Holidays "));

    add->click();
    // Both conditions are needed. Right after the click the dialog may not be loading yet, and the
    // recorded call alone shows that the add has begun, not that its failure has been dealt with.
    ASSERT_TRUE(waitFor([&] { return !calls.isEmpty() && !dialog.isLoading(); }));
    EXPECT_EQ(calls.first(), qMakePair(QStringLiteral("/srv/photos"), QStringLiteral("Holidays")));
    EXPECT_TRUE(dialog.isVisible()) << "a failed add leaves the dialog open";
    EXPECT_TRUE(add->isEnabled());
    const WindowNoticeHost* notice = WindowNoticeHost::find(&dialog);
    ASSERT_NE(notice, nullptr);
    // The notice puts the dialog's own words in front of the text of the exception thrown by the
    // callback.
    EXPECT_EQ(notice->text(), QStringLiteral("Failed to add folder: Failed to add source: 500"));
    EXPECT_EQ(notice->current()->kind, Notice::Kind::failure);

    fail = false;
    add->click();
    ASSERT_TRUE(waitFor([&] { return !dialog.isVisible(); }));
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // One failed call and one successful call; the retry runs the callback again and nothing runs
    // it a third time.
    EXPECT_EQ(calls.size(), 2);
}

// A folder is selected before the dialog is left, so an empty answer shows that leaving discards
// the selection, not that there was nothing to return. The three ways out have to give the same
// result.
TEST(RemoteFolderBrowser, LeavingTheSelectOnlyDialogYieldsNoPath)
{
    TestHttpPeer server;
    answerListings(server);
    QWidget window;
    window.resize(900, 700);
    window.show();
    const QStringList ways{QStringLiteral("cancel"), QStringLiteral("close"), QStringLiteral("window")};
    for (const QString& way : ways) {
        // The outer optional tells whether the picker has finished at all, the inner one whether
        // it gave a path. Leaving has to end as a filled outer and an empty inner value; one level
        // could not tell that from a picker that never returned.
        std::optional<std::optional<QString>> answer;
        // The captures of a lambda coroutine live in the lambda object and not in the coroutine's
        // frame. The lambda therefore has a name and lasts for the whole round; as a temporary it
        // would be gone before the coroutine resumes and writes `answer`.
        auto picking = [&]() -> QCoro::Task<> {
            QCoro::Task<std::optional<QString>> task = RemoteFolderBrowserDialog::pickFolder(&window, clientOf(server));
            answer = co_await std::move(task);
        };
        // The task starts running at once, up to its first real wait, so the dialog already exists
        // when the next line looks for it.
        QCoro::Task<> running = picking();
        // findChild returns the first match, so the dialog of the round before must be gone by
        // now. The event processing at the end of the loop is there for that.
        auto* dialog = window.findChild<RemoteFolderBrowserDialog*>();
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(waitFor([&] { return !dialog->isLoading(); }));
        dialog->select(QStringLiteral("/srv/photos"));
        if (way == QStringLiteral("cancel"))
            dialog->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
        else if (way == QStringLiteral("close"))
            dialog->findChild<QToolButton*>(QStringLiteral("close"))->click();
        else
            dialog->close(); // the window closed, as a click outside does
        // Runs the picker's coroutine to its end, since closing the dialog does not by itself mean
        // that `answer` has been written.
        runTask(std::move(running));
        ASSERT_TRUE(answer.has_value()) << way.toStdString();
        EXPECT_FALSE(answer->has_value()) << way.toStdString();
        QCoreApplication::processEvents(); // the dialog deletes itself
    }
}

// A server running inside the application has no folders to list and no address to show. All
// candidates fail without any wait, and the user ends at the same error text as with a silent
// remote server.
TEST(RemoteFolderBrowser, TheInProcessServerFailsAtOnceAndShowsNoAddress)
{
    int disposed = 0;
    ScopedMemoryPreferences prefs;
    ServerProvider::Options standalone;
    // The factory keeps the address of `disposed` for the fake server, so the counter is declared
    // before the provider and outlives it.
    standalone.localFactory = [&disposed](ServerProvider::WakeCallback, FrameManager*) {
        return std::make_unique<FakeLocalServer>(&disposed, false);
    };
    ServerProvider provider(standalone);
    runTask(provider.initialize({}, nullptr));
    testing::LogRecorder log;
    RemoteFolderBrowserDialog dialog(testing::handleOver(provider), QStringLiteral("Browse"));
    dialog.show();
    ASSERT_TRUE(waitFor([&] { return !dialog.isLoading(); }));
    EXPECT_EQ(dialog.error(), QStringLiteral("Could not browse server filesystem. Try entering a custom path."));
    // The address label is not merely hidden: it is not created at all.
    EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("serverAddress")), nullptr);
    // Four messages, one for each candidate, as many as the search logs when a remote server stays
    // silent.
    EXPECT_EQ(log.count(QStringLiteral("[FolderBrowser] Path ")), 4);
}

// A slash at the end does not count as a level: "/srv/photos/2024/" gives "/srv/photos". A drive
// root is its own parent, which is how a path without a way up can be recognised, and "D:\Photos"
// keeps the backslash of "D:\".
TEST(RemoteFolderBrowser, ParentPaths)
{
    const QList<QPair<QString, QString>> cases{{"/srv/photos/2024", "/srv/photos"},
                                               {"/srv/photos/2024/", "/srv/photos"},
                                               {"/srv", "/"},
                                               {"D:\\Photos\\2024", "D:\\Photos"},
                                               {"D:\\Photos", "D:\\"},
                                               {"D:\\", "D:\\"}};
    for (const auto& [path, parent] : cases)
        EXPECT_EQ(RemoteFolderBrowserDialog::parentPath(path), parent) << path.toStdString();
}

} // namespace
} // namespace tavelo
