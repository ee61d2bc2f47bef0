// The burst group dialog and its group picker against a loopback remote
// server that serves real photos as thumbnails and records every call.

#include "tavelo_desktop/screens/image_sources/burst_group_dialog.h"
#include "tavelo_desktop/services/server_access/remote_server_client.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/thumbnail_loader.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/util/json.h"
#include "tests/support/app_services_fixture.h"
#include "tests/support/remote_server_handle.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/test_photos.h"
#include "tests/support/widget_look.h"

#include <QEnterEvent>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

using testing::waitFor;

// Checks the dialog's actions from three sides: the request that reaches the loopback server, the
// notice in the parent window and the callbacks that fire. The fixture prepares the server's
// answers and the client handle first; open() then builds a dialog whose callbacks write into
// calls and tapped. A test starts an action with a click and waits for the outcome, or runs the
// dialog's coroutine to its end with runTask. The merge tests put a lambda in the picker's place,
// and the last test looks at the picker dialog on its own.
QByteArray photoBytes(const char* name)
{
    QFile file(QString::fromStdString(testing::testPhotoPath(name).string()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Lets bodies be compared as parsed values, so spacing in the sent text does not matter.
Json bodyOf(const RecordedRequest& request) { return Json::parse(request.body.toStdString()); }

class BurstGroupDialogTest : public ::testing::Test
{
protected:
    BurstGroupDialogTest()
    {
        theme::loadResourceFonts();
        theme::applyTheme(*qApp);
        window.resize(1000, 760);
        window.show();
        const QList<QByteArray> photos{photoBytes("coffee.png"), photoBytes("chelsea.png"), photoBytes("astronaut.png"),
                                       photoBytes("motorcycle_left.png")};
        // The handler owns its copy of the photos, since it answers long after the constructor's
        // local list is gone.
        server.handle("GET", "/admin/api/thumbnail", [photos](const RecordedRequest& request) {
            const QString path = request.query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded);
            // Tested before the digit, so /burst/broken2 gets its 404 although it ends in one.
            if (path.contains(QStringLiteral("broken")))
                return HttpAnswer::text("no thumbnail", 404);
            // The last character picks the photo: /burst/p1 gives 1, /burst/p7 gives 7 % 4 = 3. A
            // character that is no digit has the value -1, which max() lifts to 0; the path must
            // not be empty.
            const int index = path.back().digitValue();
            return HttpAnswer::bytes(photos[std::max(0, index) % photos.size()], "image/png");
        });
        // Success for the writing calls by default; a test about failure sets its own answer for
        // the path afterwards.
        for (const char* path :
             {"/admin/api/set_best_pick", "/admin/api/ungroup_image", "/admin/api/reject", "/admin/api/ungroup_burst",
              "/admin/api/reject_similar", "/admin/api/combine_burst_groups"})
            server.answer("POST", QString::fromUtf8(path), HttpAnswer::json("{}"));
        reach = std::make_unique<testing::RemoteServerReach>(server);
        client = reach->handle;
    }

    // A group of `count` photos "/burst/p0" ... with the first as its primary.
    BurstGroupDialog& open(int count, std::function<void(BurstGroupDialog::Callbacks&)> adjust = {})
    {
        Json alternates = Json::array();
        for (int i = 0; i < count; ++i)
            alternates.push_back(Json{{"path", QStringLiteral("/burst/p%1").arg(i).toStdString()},
                                      {"is_best_pick", i == 0},
                                      {"name", QStringLiteral("p%1.jpg").arg(i).toStdString()}});
        BurstGroupDialog::Callbacks callbacks;
        callbacks.onImageTap = [this](const QString& path) { tapped << path; };
        callbacks.onPrimaryChanged = [this] { calls << QStringLiteral("primary"); };
        callbacks.onUngrouped = [this] { calls << QStringLiteral("ungrouped"); };
        callbacks.onRejected = [this] { calls << QStringLiteral("rejected"); };
        callbacks.onMerged = [this] { calls << QStringLiteral("merged"); };
        if (adjust)
            adjust(callbacks);
        // On the heap, because WA_DeleteOnClose deletes it; a dialog left open goes with its
        // parent window.
        dialog = new BurstGroupDialog(QStringLiteral("g-1"), alternates, client, callbacks, &window);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->show();
        return *dialog;
    }

    QString notice() const
    {
        const WindowNoticeHost* host = WindowNoticeHost::find(&window);
        return host ? host->text() : QString();
    }
    // A host can exist while it has no current notice, which gives nullopt just as a missing host
    // does.
    std::optional<Notice::Kind> noticeKind() const
    {
        const WindowNoticeHost* host = WindowNoticeHost::find(&window);
        return host && host->current() ? std::optional<Notice::Kind>(host->current()->kind) : std::nullopt;
    }
    // Null when the tile has no such child. Tests use this to tell a control that was not built
    // from one that is merely hidden; a null name matches the first child of the type.
    template<typename T = QWidget>
    T* inTile(int index, const QString& name) const
    {
        return dialog->tile(index)->findChild<T*>(name);
    }
    // Closing hides the dialog at once but deletes it later from the event loop, so both states
    // count as closed.
    bool closed() const { return !dialog || !dialog->isVisible(); }
    // A picture for a look at the dialog, once the tile frames have faded in.
    void shoot(const QString& name)
    {
        // The fade matters to pictures alone, so runs without a picture folder skip the wait.
        if (qEnvironmentVariableIsSet("TAVELO_SCREENSHOT_DIR"))
            QTest::qWait(200);
        testing::saveScreenShot(*dialog, name);
    }
    void settle()
    {
        ASSERT_TRUE(waitFor([&] { return !dialog || !dialog->isBusy(); }));
        QCoreApplication::processEvents();
    }

    QWidget window;
    TestHttpPeer server;
    std::unique_ptr<testing::RemoteServerReach> reach;
    std::shared_ptr<ServerHandle> client;
    QPointer<BurstGroupDialog> dialog;
    QStringList tapped;
    QStringList calls;
};

TEST_F(BurstGroupDialogTest, TilesLoadTheirPhotosAndHoverShowsThePreviewAndTheTileActions)
{
    // Built by hand: open() gives each item a path, and here one item lacks it and one has a
    // thumbnail that fails. Five items leave four tiles, with the failing photo at index 2.
    Json alternates =
        Json::array({Json{{"path", "/burst/p0"}, {"is_best_pick", true}}, Json{{"path", "/burst/p1"}},
                     Json{{"path", "/burst/broken2"}}, Json{{"path", "/burst/p3"}}, Json{{"no_path", "x"}}});
    dialog = new BurstGroupDialog(QStringLiteral("g-1"), alternates, client, {}, &window);
    dialog->show();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Group (4 photos)")) << "an item without a path is left out";
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("title"))->text(), QStringLiteral("Group (4 photos)"));
    ThumbnailLoader* loader = dialog->thumbnails();
    ASSERT_TRUE(waitFor([&] {
        return loader->state(QStringLiteral("/burst/p1")) == ThumbnailLoader::State::ready
               && loader->state(QStringLiteral("/burst/broken2")) == ThumbnailLoader::State::failed;
    }));
    for (const RecordedRequest& request : server.requestsTo(QStringLiteral("/admin/api/thumbnail")))
        EXPECT_EQ(request.query.queryItemValue(QStringLiteral("size")), QStringLiteral("400"));
    // Gives the tiles a turn of the event loop to follow the loader's new state.
    QCoreApplication::processEvents();
    // A failed thumbnail shows the broken-picture mark, not a spinner.
    EXPECT_FALSE(inTile<Spinner>(2, QString())->isVisible());
    EXPECT_FALSE(inTile<Spinner>(1, QString())->isVisible());

    EXPECT_NE(inTile<QLabel>(0, QStringLiteral("primaryBadge")), nullptr);
    EXPECT_EQ(inTile<QLabel>(1, QStringLiteral("primaryBadge")), nullptr);
    EXPECT_EQ(inTile<QPushButton>(0, QStringLiteral("setPrimary")), nullptr) << "never on the primary photo";

    EXPECT_FALSE(dialog->preview()->isVisible());
    dialog->setHoveredIndex(1);
    EXPECT_TRUE(dialog->preview()->isVisible());
    // The preview must let mouse events through, or it could take the pointer from a tile and end
    // the hover that shows it.
    EXPECT_TRUE(dialog->preview()->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(inTile(1, QStringLiteral("setPrimary"))->isVisible());
    EXPECT_TRUE(inTile(1, QStringLiteral("reject"))->isVisible());
    EXPECT_TRUE(inTile(1, QStringLiteral("ungroup"))->isVisible());
    EXPECT_FALSE(inTile(3, QStringLiteral("reject"))->isVisible()) << "only the tile under the pointer";
    shoot(QStringLiteral("burst_group_hover_preview"));

    // The failed photo's own actions stay usable.
    dialog->setHoveredIndex(2);
    EXPECT_TRUE(inTile(2, QStringLiteral("reject"))->isVisible());
    shoot(QStringLiteral("burst_group_hover_broken"));
    dialog->setHoveredIndex(std::nullopt);
    EXPECT_FALSE(dialog->preview()->isVisible());
    // This dialog was built without WA_DeleteOnClose, so closing would not delete it; it goes
    // here, while the server and client still exist.
    delete dialog;
}

TEST_F(BurstGroupDialogTest, ThePreviewOfEachPhotoLiesBesideTheTilesItIsComparedWith)
{
    open(8); // two full rows
    ASSERT_TRUE(waitFor(
        [&] { return dialog->thumbnails()->state(QStringLiteral("/burst/p7")) == ThumbnailLoader::State::ready; }));
    for (int index = 0; index < 8; ++index) {
        dialog->setHoveredIndex(index);
        QCoreApplication::processEvents();
        ASSERT_TRUE(dialog->preview()->isVisible());
        // Measured without the preview's own margins, which kPreviewSize leaves out, and mapped
        // into the dialog's coordinates.
        const QRect shown(dialog->preview()->mapTo(dialog, dialog->preview()->contentsRect().topLeft()),
                          dialog->preview()->contentsRect().size());
        EXPECT_EQ(shown.size(), QSize(BurstGroupDialog::kPreviewSize, BurstGroupDialog::kPreviewSize));
        for (int other = 0; other < 8; ++other) {
            // Mapped into the same coordinates as the preview; 8 previews against 8 tiles make 64
            // comparisons, the hovered tile included.
            const QRect tile(dialog->tile(other)->mapTo(dialog, QPoint(0, 0)), dialog->tile(other)->size());
            EXPECT_FALSE(shown.intersects(tile)) << "the preview of " << index << " over tile " << other;
        }
        // While a preview is up just overlaps count; the check after the hover ends allows no
        // finding at all.
        const std::string problems = testing::lookProblems(dialog);
        EXPECT_EQ(problems.find("lies over"), std::string::npos) << problems;
    }
    shoot(QStringLiteral("burst_group_preview_beside_the_tiles"));
    dialog->setHoveredIndex(std::nullopt);
    EXPECT_FALSE(dialog->preview()->isVisible());
    EXPECT_EQ(testing::lookProblems(dialog), "");
    shoot(QStringLiteral("burst_group_preview_place"));
}

TEST_F(BurstGroupDialogTest, TakingOneOutOfAGroupOfTwoDisbandsIt)
{
    open(2);
    // Two less one leaves a single photo, which is no group any more, so the dialog closes by
    // itself.
    inTile<QToolButton>(1, QStringLiteral("ungroup"))->click();
    ASSERT_TRUE(waitFor([&] { return closed(); }));
    EXPECT_EQ(calls, QStringList{QStringLiteral("ungrouped")});
    EXPECT_EQ(notice(), QStringLiteral("Group disbanded"));
    EXPECT_EQ(noticeKind(), Notice::Kind::caution);
    const RecordedRequest& request = server.requestsTo(QStringLiteral("/admin/api/ungroup_image")).first();
    EXPECT_EQ(bodyOf(request), (Json{{"path", "/burst/p1"}}));
}

TEST_F(BurstGroupDialogTest, ARejectedPhotoCountsTowardsDisbanding)
{
    open(3);
    // Rejecting this photo keeps the dialog open and fires no callback, but the photo no longer
    // counts: 3 - 1 = 2 are left.
    runTask(dialog->_rejectImage(QStringLiteral("/burst/p2")));
    EXPECT_FALSE(closed());
    EXPECT_EQ(bodyOf(server.requestsTo(QStringLiteral("/admin/api/reject")).first()),
              (Json{{"path", "/burst/p2"}, {"find_similar", false}}));
    // Taking one more out leaves 2 - 1 = 1, which disbands the group; calls holds just this one
    // entry.
    runTask(dialog->_ungroupImage(QStringLiteral("/burst/p1")));
    EXPECT_TRUE(closed()) << "three, less one rejected, less one taken out";
    EXPECT_EQ(calls, QStringList{QStringLiteral("ungrouped")});
}

TEST_F(BurstGroupDialogTest, RejectingOneByOneClosesOnlyOnceEveryPhotoIsRejected)
{
    open(4);
    runTask(dialog->_rejectImage(QStringLiteral("/burst/p0")));
    // Still open after this: 4 less one rejected less one taken out leaves 2.
    runTask(dialog->_ungroupImage(QStringLiteral("/burst/p1")));
    // One photo is left now, but rejecting has its own rule: it closes the dialog when the
    // rejected photos make up the whole group, and here they are 2 of 4.
    runTask(dialog->_rejectImage(QStringLiteral("/burst/p2")));
    EXPECT_FALSE(closed()) << "a photo taken out is not a rejected one";
    EXPECT_EQ(dialog->rejectedPaths().size(), 2);
    // A placeholder reacts to nothing: the pointer over it hovers nothing.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    // Tile 0 belongs to a rejected photo, tile 3 to one still in the group. sendEvent delivers at
    // once, so hoveredIndex() can be read right after it.
    QCoreApplication::sendEvent(dialog->tile(0), &enter);
    EXPECT_FALSE(dialog->hoveredIndex().has_value());
    QEnterEvent enterLive(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(dialog->tile(3), &enterLive);
    EXPECT_EQ(dialog->hoveredIndex(), 3);

    // "Reject All" sends every photo again and counts them all.
    runTask(dialog->_rejectAll());
    ASSERT_TRUE(closed());
    const Json sent = bodyOf(server.requestsTo(QStringLiteral("/admin/api/reject_similar")).first());
    EXPECT_EQ(sent, (Json{{"paths", {"/burst/p0", "/burst/p1", "/burst/p2", "/burst/p3"}}}));
    EXPECT_EQ(notice(), QStringLiteral("Rejected 4 photos"));
    // One entry for the whole run: the two single rejections before it reported nothing.
    EXPECT_EQ(calls, QStringList{QStringLiteral("rejected")});
}

TEST_F(BurstGroupDialogTest, RejectingEveryPhotoClosesWithItsMessage)
{
    open(2);
    // 1 of 2 rejected keeps the dialog open; the second call below makes it 2 of 2.
    runTask(dialog->_rejectImage(QStringLiteral("/burst/p0")));
    EXPECT_FALSE(closed());
    runTask(dialog->_rejectImage(QStringLiteral("/burst/p1")));
    EXPECT_TRUE(closed());
    EXPECT_EQ(notice(), QStringLiteral("All photos rejected"));
    EXPECT_EQ(noticeKind(), Notice::Kind::failure);
    EXPECT_EQ(calls, QStringList{QStringLiteral("rejected")});
}

TEST_F(BurstGroupDialogTest, SetPrimaryAndUngroupAllCloseWithTheirMessages)
{
    open(3);
    // The tile shows its actions while hovered, so this puts the button on screen before the
    // click.
    dialog->setHoveredIndex(2);
    inTile<QPushButton>(2, QStringLiteral("setPrimary"))->click();
    ASSERT_TRUE(waitFor([&] { return closed(); }));
    EXPECT_EQ(bodyOf(server.requestsTo(QStringLiteral("/admin/api/set_best_pick")).first()),
              (Json{{"path", "/burst/p2"}}));
    EXPECT_EQ(notice(), QStringLiteral("Primary image updated"));
    EXPECT_EQ(calls, QStringList{QStringLiteral("primary")});

    // open() does not reset the lists, so the first dialog's entry would still be in the
    // comparison below.
    calls.clear();
    open(3);
    dialog->findChild<QPushButton*>(QStringLiteral("ungroupAll"))->click();
    ASSERT_TRUE(waitFor([&] { return closed(); }));
    EXPECT_EQ(bodyOf(server.requestsTo(QStringLiteral("/admin/api/ungroup_burst")).first()),
              (Json{{"group_id", "g-1"}}));
    EXPECT_EQ(notice(), QStringLiteral("Photos ungrouped"));
    EXPECT_EQ(calls, QStringList{QStringLiteral("ungrouped")});
}

TEST_F(BurstGroupDialogTest, AFailedCallShowsItsTextAndChangesNothing)
{
    server.answer("POST", "/admin/api/reject", HttpAnswer::text("locked", 500));
    server.answer("POST", "/admin/api/set_best_pick", HttpAnswer::text("", 500));
    open(3);
    runTask(dialog->_rejectImage(QStringLiteral("/burst/p1")));
    // Two parts meet here: the dialog's own "Failed to reject: " and the client's error, which
    // ends in the server's text "locked".
    EXPECT_EQ(notice(), QStringLiteral("Failed to reject: Failed to reject image: locked"));
    EXPECT_EQ(noticeKind(), Notice::Kind::failure);
    // A failed call must not count the photo as rejected, since that count decides when the dialog
    // closes.
    EXPECT_TRUE(dialog->rejectedPaths().isEmpty());
    // The busy state has to end on failure too, so that the user can try again.
    EXPECT_FALSE(dialog->isBusy());
    EXPECT_TRUE(dialog->findChild<QPushButton*>(QStringLiteral("rejectAll"))->isEnabled());
    runTask(dialog->_setPrimary(QStringLiteral("/burst/p1")));
    EXPECT_EQ(notice(), QStringLiteral("Failed to update: Failed to set best pick: Unknown error"));
    EXPECT_FALSE(closed());
    EXPECT_TRUE(calls.isEmpty());
}

TEST_F(BurstGroupDialogTest, MergingAsksThePickerAndCombinesWithTheChosenGroup)
{
    // Serves the first listing; the answer set further down takes over for the later ones.
    server.answerOnce("GET", "/admin/api/list_burst_groups_by_similarity", HttpAnswer::json(R"({"groups": []})"));
    open(3);
    int picked = 0;
    std::optional<QString> choice;
    // Takes the place of the picker dialog. It refers to the test's locals, so choice can be
    // changed between runs and picked counts the calls.
    dialog->setGroupPicker(
        [&](QWidget*, std::shared_ptr<ServerHandle>, Json groups) -> QCoro::Task<std::optional<QString>> {
            ++picked;
            EXPECT_EQ(groups.size(), 2u);
            std::optional<QString> answer = choice;
            co_return answer;
        });
    runTask(dialog->_mergeWithGroup());
    EXPECT_EQ(notice(), QStringLiteral("No other groups to merge with"));
    EXPECT_EQ(noticeKind(), Notice::Kind::caution);
    // An empty listing ends in the notice before the picker is asked.
    EXPECT_EQ(picked, 0);
    EXPECT_FALSE(closed());
    EXPECT_EQ(server.requestsTo(QStringLiteral("/admin/api/list_burst_groups_by_similarity"))
                  .first()
                  .query.queryItemValue(QStringLiteral("group_id")),
              QStringLiteral("g-1"));

    server.answer("GET", "/admin/api/list_burst_groups_by_similarity", HttpAnswer::json(R"({"groups": [
        {"group_id": "g-2", "count": 3, "best_pick_path": "/burst/p1", "similarity": 91},
        {"group_id": "g-3", "count": 2, "best_pick_path": "/burst/p2"}]})"));
    // choice is still nullopt, which the dialog takes as a cancelled picker: no combine request
    // follows.
    runTask(dialog->_mergeWithGroup());
    EXPECT_EQ(picked, 1);
    EXPECT_FALSE(closed()) << "a cancelled picker changes nothing";
    EXPECT_TRUE(server.requestsTo(QStringLiteral("/admin/api/combine_burst_groups")).isEmpty());

    choice = QStringLiteral("g-3");
    runTask(dialog->_mergeWithGroup());
    ASSERT_TRUE(closed());
    // The open group is the source and the chosen one the target, so g-1 goes into g-3.
    EXPECT_EQ(bodyOf(server.requestsTo(QStringLiteral("/admin/api/combine_burst_groups")).first()),
              (Json{{"source_group_id", "g-1"}, {"target_group_id", "g-3"}}));
    EXPECT_EQ(notice(), QStringLiteral("Groups merged successfully"));
    EXPECT_EQ(noticeKind(), Notice::Kind::success);
    EXPECT_EQ(calls, QStringList{QStringLiteral("merged")});
}

TEST_F(BurstGroupDialogTest, AFailedGroupListingOpensNoPicker)
{
    server.answer("GET", "/admin/api/list_burst_groups_by_similarity", HttpAnswer::text("down", 503));
    open(2);
    bool picked = false;
    dialog->setGroupPicker([&](QWidget*, std::shared_ptr<ServerHandle>, Json) -> QCoro::Task<std::optional<QString>> {
        picked = true;
        co_return std::nullopt;
    });
    runTask(dialog->_mergeWithGroup());
    EXPECT_FALSE(picked);
    // Unlike a failed reject, this message leaves out the server's text "down".
    EXPECT_EQ(notice(), QStringLiteral("Failed to load groups: Failed to list burst groups by similarity"));
}

TEST_F(BurstGroupDialogTest, ClickingAPhotoClosesTheDialogAndHandsItsPathOver)
{
    open(3);
    // Closing and the callback both happen inside this call, so no waiting is needed.
    dialog->tapPhoto(2);
    EXPECT_TRUE(closed());
    EXPECT_EQ(tapped, QStringList{QStringLiteral("/burst/p2")});
    EXPECT_TRUE(calls.isEmpty()) << "no other callback";
}

TEST_F(BurstGroupDialogTest, ThePickerListsGroupsInOrderWithSimilarityBadges)
{
    // The four similarities need four different badge colours, even 70 and 69, which are one point
    // apart. The last group has no similarity and gets no badge.
    const Json groups = Json::parse(R"([
        {"group_id": "g-90", "count": 4, "best_pick_path": "/burst/p0", "similarity": 90},
        {"group_id": "g-80", "count": 3, "best_pick_path": "/burst/p1", "similarity": 80},
        {"group_id": "g-70", "count": 2, "best_pick_path": "/burst/broken", "similarity": 70},
        {"group_id": "g-69", "count": 2, "best_pick_path": "/burst/p3", "similarity": 69},
        {"group_id": "g-none", "count": 5, "best_pick_path": "/burst/p2"}])");
    BurstGroupPickerDialog picker(groups, client, &window);
    picker.show();
    const QStringList ids{"g-90", "g-80", "g-70", "g-69", "g-none"};
    QStringList colours;
    for (int i = 0; i < ids.size(); ++i) {
        auto* row = picker.findChild<QWidget*>(QStringLiteral("groupRow%1").arg(i));
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->property("groupId").toString(), ids[i]);
        auto* badge = row->findChild<QLabel*>(QStringLiteral("similarity"));
        colours << (badge ? badge->property("badgeColor").toString() : QStringLiteral("none"));
    }
    EXPECT_EQ(
        picker.findChild<QWidget*>(QStringLiteral("groupRow0"))->findChild<QLabel*>(QStringLiteral("count"))->text(),
        QStringLiteral("4 photos"));
    EXPECT_EQ(colours.last(), QStringLiteral("none"));
    // end() - 1 leaves out the group without a badge, so the set must hold four different colours.
    EXPECT_EQ(QSet<QString>(colours.begin(), colours.end() - 1).size(), 4) << colours.join(',').toStdString();
    ASSERT_TRUE(waitFor([&] {
        return picker.thumbnails()->state(QStringLiteral("/burst/broken")) == ThumbnailLoader::State::failed
               && picker.thumbnails()->state(QStringLiteral("/burst/p0")) == ThumbnailLoader::State::ready;
    }));
    testing::saveScreenShot(picker, QStringLiteral("burst_group_picker"));
    picker.choose(QStringLiteral("g-80"));
    EXPECT_EQ(picker.result(), QDialog::Accepted);
    EXPECT_EQ(picker.chosen(), QStringLiteral("g-80"));
}

} // namespace
} // namespace tavelo
