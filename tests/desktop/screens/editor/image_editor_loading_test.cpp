// The photo editor opening: loading the photo, its settings and its AI copy,
// and the watch on how frames are reached.
#include "tests/desktop/screens/editor/editor_test_support.h"

#include "tavelo_desktop/logic/editor_rules.h"
#include "tavelo_desktop/screens/editor/editor_adjustment_panel.h"
#include "tavelo_desktop/screens/editor/preview_canvas.h"
#include "tavelo_desktop/services/frames_link/connection_detector.h"
#include "tavelo_desktop/services/server_access/remote_enhancement_storage_service.h"
#include "tavelo_desktop/services/server_access/remote_server_client.h"
#include "tavelo_desktop/utils/ai_enhanced_copies.h"
#include "tavelo_shared/models/default_enhancements.h"
#include "tavelo_shared/util/json.h"
#include "tests/support/server_clients_for_tests.h"
#include "tests/support/log_recorder.h"
#include "tests/support/test_http_peer.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>

namespace tavelo::testing {
namespace {

// Compares the label's whole text, so part of a longer message does not count. isVisibleTo(root)
// asks whether the label would show if root did, which also works for an editor that is not on
// screen.
bool showsText(QWidget* root, const QString& text)
{
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->isVisibleTo(root) && label->text() == text)
            return true;
    return false;
}

// The file is closed on return, so an editor opened afterwards finds it complete. A failed open
// ends this helper and not the calling test.
void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Gives empty bytes for a missing file, which fails any comparison with real image bytes.
QByteArray readBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Sets the mode and leaves all other fields at their defaults, which is enough for the send
// button.
ConnectionContext contextIn(ConnectionMode mode)
{
    ConnectionContext context;
    context.mode = mode;
    return context;
}

using EditorLoading = EditorFixture;

TEST_F(EditorLoading, ThePageShowsItsSpinnerBeforeAnyWorkStarts)
{
    // open() returns without waiting, unlike openLoaded(), so the state before the first fetch can
    // be seen.
    auto editor = open();
    // Nothing has run yet: the page is up with its spinner, the fetch waits.
    EXPECT_TRUE(editor->isLoading());
    EXPECT_TRUE(showsText(editor.get(), QStringLiteral("Loading image...")));
    EXPECT_EQ(source->fetches, 0);
    EXPECT_FALSE(editor->adjustmentPanel()->cropButton(false)->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return !editor->isLoading(); }));
    EXPECT_EQ(source->fetches, 1);
    EXPECT_EQ(editor->originalBytes(), source->bytes);
}

TEST_F(EditorLoading, AFailedFetchShowsItsTextAndRunsNoPreview)
{
    // Has to be set before the opening, since the fetch runs as soon as events are processed.
    source->failure = QStringLiteral("No path available for remote image");
    auto editor = open();
    ASSERT_TRUE(waitUntil([&] { return !editor->isLoading(); }));
    // Leaves time for a wrongly started preview to show up, as its absence gives nothing to wait
    // for.
    QTest::qWait(20);
    EXPECT_EQ(editor->loadError(), QStringLiteral("No path available for remote image"));
    // The heading and the reason are separate labels, and each is matched in full.
    EXPECT_TRUE(showsText(editor.get(), QStringLiteral("Error loading image")));
    EXPECT_TRUE(showsText(editor.get(), QStringLiteral("No path available for remote image")));
    EXPECT_TRUE(processing->previews.empty());
    EXPECT_FALSE(editor->exportButton()->isEnabled());
    EXPECT_FALSE(editor->adjustmentPanel()->cropButton(false)->isEnabled());
    EXPECT_FALSE(editor->adjustmentPanel()->cropButton(true)->isEnabled());
}

// The context stays at unknown when nobody reports one, and unknown is among the modes that hide
// the button.
TEST_F(EditorLoading, WithoutADetectorThereIsNoSendButton)
{
    auto editor = openLoaded();
    EXPECT_EQ(editor->connectionContext().mode, ConnectionMode::unknown);
    EXPECT_TRUE(editor->sendButton()->isHidden());
}

// Puts a loopback peer in the frame's place. Its 404 for /transfer_info makes the detector's first
// answer homeNetwork. The tests then send further contexts by hand.
class EditorDetector : public EditorFixture
{
protected:
    EditorDetector()
    {
        frame.answer("GET", "/transfer_info", HttpAnswer::text("not here", 404));
        detector.onFrameSubnet = nullptr;
    }
    // Declared before the detector, whose initialiser already needs the peer's address.
    TestHttpPeer frame;
    ConnectionDetector detector{ConnectionDetector::Presence{}, frame.baseUrl()};
};

TEST_F(EditorDetector, SendShowsOnlyOnAFramesAccessPointAndEarlierListenersHearFirst)
{
    QList<ConnectionMode> heard;
    bool editorSawItFirst = false;
    ImageEditorScreen* current = nullptr;
    // Subscribed before the editor exists, so it should be told first. Each mode sent in this test
    // differs from the one before, so an editor that already has the new mode at this moment must
    // have heard it earlier.
    const Subscription earlier = detector.contextChanged.subscribe([&](const ConnectionContext& context) {
        heard << context.mode;
        // The editor has not taken the new context yet when the earlier listener hears it.
        if (current && current->connectionContext().mode == context.mode)
            editorSawItFirst = true;
    });
    {
        auto editor = open(photo(), hallFrame(detector, frame.baseUrl()));
        current = editor.get();
        // The editor asked at once; the answer is "not a frame".
        ASSERT_TRUE(waitUntil([&] { return editor->connectionContext().mode == ConnectionMode::homeNetwork; }));
        EXPECT_TRUE(editor->sendButton()->isHidden());

        detector.contextChanged.notify(contextIn(ConnectionMode::directTransfer));
        // notify() calls its listeners directly, so the new context can be checked without
        // waiting.
        EXPECT_EQ(editor->connectionContext().mode, ConnectionMode::directTransfer);
        EXPECT_FALSE(editor->sendButton()->isHidden());
        // The button disappears with the first of these modes and must stay hidden through the
        // others.
        for (ConnectionMode other :
             {ConnectionMode::serverMode, ConnectionMode::homeNetwork, ConnectionMode::unknown}) {
            detector.contextChanged.notify(contextIn(other));
            EXPECT_TRUE(editor->sendButton()->isHidden());
        }
        // The listener outlives the editor and runs again after this block. Without the reset it
        // would read an editor that has been destroyed.
        current = nullptr;
    }
    EXPECT_FALSE(editorSawItFirst);
    // The first entry comes from the editor's own question at opening, and the other four from the
    // contexts sent by hand, in the same order.
    EXPECT_EQ(heard, (QList<ConnectionMode>{ConnectionMode::homeNetwork, ConnectionMode::directTransfer,
                                            ConnectionMode::serverMode, ConnectionMode::homeNetwork,
                                            ConnectionMode::unknown}));
    // Closed: the earlier listener still hears.
    detector.contextChanged.notify(contextIn(ConnectionMode::serverMode));
    EXPECT_EQ(heard.last(), ConnectionMode::serverMode);
}

TEST_F(EditorDetector, ClosingEndsTheEditorsSubscription)
{
    {
        auto editor = open(photo(), hallFrame(detector, frame.baseUrl()));
        // The editor subscribes exactly once. The subscription has to end with it, or the next
        // context would call into a destroyed editor.
        EXPECT_EQ(detector.contextChanged.count(), 1);
    }
    EXPECT_TRUE(detector.contextChanged.isEmpty());
}

// ---- the AI copy ---------------------------------------------------------------

class EditorAiCopy : public EditorFixture
{
protected:
    // The file name is derived from the photo's id, in the copies folder that the fixture gives
    // the editor.
    QString cacheFileFor(const QString& id) const { return aiEnhancedCacheFile(copiesFolder.path(), id); }
    void storeRecord(const QString& id, const ImageEnhancementSettings& settings)
    {
        runTask(store.updateSettings(QStringLiteral("local"), id, settings));
    }
    // Differs from the source photo, so the input of a preview tells which of the two was used.
    const QByteArray aiBytes = flatPhotoBytes(60, 40, QColor(20, 90, 200), "JPG");
};

TEST_F(EditorAiCopy, ACacheFileIsShownAndItsFlagStoredBeforeTheFirstPreview)
{
    // The slash, the colon and the space cannot all stand in a file name, and each becomes an
    // underscore. The fixed .jpg is added to the id's own ending, hence .jpg.jpg.
    const QString id = QStringLiteral("album/2024:07 photo.jpg");
    EXPECT_TRUE(cacheFileFor(id).endsWith(QStringLiteral("/ai_enhanced_album_2024_07_photo.jpg.jpg")));
    // No settings are stored for this id: the file alone has to make the editor treat the photo as
    // enhanced.
    writeBytes(cacheFileFor(id), aiBytes);
    std::optional<ImageEnhancementSettings> storedAtFirstPreview;
    // Reads the store from inside the first preview and keeps that first reading. A flag stored
    // after the preview had started would be missing from it.
    processing->onPreview = [&] {
        if (!storedAtFirstPreview)
            storedAtFirstPreview = store.getSettings(QStringLiteral("local"), id);
    };

    auto editor = openLoaded(photo(id));
    ASSERT_TRUE(storedAtFirstPreview);
    EXPECT_TRUE(storedAtFirstPreview->isAiEnhanced);
    EXPECT_EQ(storedAtFirstPreview->aiEnhancedPath, cacheFileFor(id));
    EXPECT_TRUE(editor->usesAiEnhanced());
    EXPECT_EQ(processing->previews.front().input, aiBytes);
    EXPECT_TRUE(editor->previewCanvas()->badgeVisible());
}

TEST_F(EditorAiCopy, AMissingLocalCopyIsClearedAndThePhotoPreviewed)
{
    const QString id = QStringLiteral("beach.jpg");
    // The record names a file within the copies folder that was never written, which is the case
    // where clearing is right. A path outside the folder is left alone.
    storeRecord(id, ImageEnhancementSettings::aiEnhanced(DefaultEnhancements{})
                        .copyWith({.aiEnhancedPath = copiesFolder.filePath(QStringLiteral("gone.jpg"))}));
    // The recorder has to exist before the editor opens, or the message would be logged without
    // it.
    LogRecorder log;
    auto editor = openLoaded(photo(id));
    // Both fields are cleared, so the next opening starts from the plain photo and does not search
    // again.
    const ImageEnhancementSettings stored = store.getSettings(QStringLiteral("local"), id);
    EXPECT_FALSE(stored.isAiEnhanced);
    EXPECT_FALSE(stored.aiEnhancedPath);
    EXPECT_EQ(log.count(QStringLiteral("[ImageEditor] AI enhanced file missing, clearing setting")), 1);
    EXPECT_FALSE(editor->usesAiEnhanced());
    EXPECT_EQ(processing->previews.front().input, source->bytes);
    EXPECT_FALSE(editor->previewCanvas()->badgeVisible());
}

TEST_F(EditorAiCopy, OnlyACopyInsideTheCopiesFolderIsRead)
{
    // A path a settings file brought from elsewhere: read neither it nor anything
    // outside the folder, and keep the record (it may be right where it was written).
    QTemporaryDir elsewhere;
    const QString outside = elsewhere.filePath(QStringLiteral("copy.jpg"));
    writeBytes(outside, aiBytes);
    const ImageEnhancementSettings foreign =
        ImageEnhancementSettings::aiEnhanced(DefaultEnhancements{}).copyWith({.aiEnhancedPath = outside});
    storeRecord(QStringLiteral("a.jpg"), foreign);
    {
        auto editor = openLoaded(photo(QStringLiteral("a.jpg")));
        EXPECT_FALSE(editor->usesAiEnhanced());
        // Both editors in this test share one list of previews, so the last entry is read here and
        // not the first.
        EXPECT_EQ(processing->previews.back().input, source->bytes);
        EXPECT_EQ(store.getSettings(QStringLiteral("local"), QStringLiteral("a.jpg")).aiEnhancedPath, outside);
        // The outside file must not get in by a detour either: copied to the cache name, it would
        // be accepted at the next opening.
        EXPECT_FALSE(QFile::exists(cacheFileFor(QStringLiteral("a.jpg"))));
    }

    // A copy inside the folder under another name is read and kept as the cache file.
    const QString inside = copiesFolder.filePath(QStringLiteral("older_copy.jpg"));
    writeBytes(inside, aiBytes);
    storeRecord(QStringLiteral("b.jpg"),
                ImageEnhancementSettings::aiEnhanced(DefaultEnhancements{}).copyWith({.aiEnhancedPath = inside}));
    auto editor = openLoaded(photo(QStringLiteral("b.jpg")));
    EXPECT_TRUE(editor->usesAiEnhanced());
    EXPECT_EQ(processing->previews.back().input, aiBytes);
    EXPECT_EQ(readBytes(cacheFileFor(QStringLiteral("b.jpg"))), aiBytes);
}

TEST_F(EditorAiCopy, TheRemoteStoresCopyIsDownloadedIntoTheCacheFile)
{
    // Peer, client and storage service are declared before the editor and so are destroyed after
    // it, which keeps them alive for its requests.
    TestHttpPeer server;
    // The server's record says there is an enhanced copy, while nothing lies in the local folder,
    // so the editor has to fetch it.
    const Json record = ImageEnhancementSettings::aiEnhanced(DefaultEnhancements{}).toJson();
    server.answer("GET", "/admin/api/image_settings", HttpAnswer::json(QByteArray::fromStdString(record.dump())));
    server.answer("GET", "/admin/api/ai_enhanced", HttpAnswer::bytes(aiBytes, "image/jpeg"));
    auto client = ServerClientsForTests::remote(server.baseUrl().toString(), std::nullopt);
    RemoteEnhancementStorageService remote(client);

    auto editor = open(photo(QStringLiteral("remote.jpg")), std::nullopt, false, EditorSettingsStore(remote));
    ASSERT_TRUE(waitUntil([&] { return !processing->previews.empty(); }));
    EXPECT_TRUE(editor->settings().isAiEnhanced);
    EXPECT_TRUE(editor->usesAiEnhanced());
    EXPECT_EQ(processing->previews.front().input, aiBytes);
    EXPECT_EQ(readBytes(cacheFileFor(QStringLiteral("remote.jpg"))), aiBytes);
    // One download is enough for both the preview and the cache file.
    EXPECT_EQ(server.requestsTo(QStringLiteral("/admin/api/ai_enhanced")).size(), 1);
}

TEST_F(EditorAiCopy, StoredSettingsAreWhatThePreviewRunsWith)
{
    ImageEnhancementSettings s;
    s.contrastPercent = 30;
    s.ditheringAlgorithm = DitheringAlgorithm::ostromoukhov;
    s.landscapeCrop = CropParameters{10, 20, 300, 200, 1000, 800, 0};
    storeRecord(QStringLiteral("c.jpg"), s);
    // The last argument opens the editor in landscape, which makes the stored landscape crop the
    // one that applies.
    auto editor = openLoaded(photo(QStringLiteral("c.jpg")), std::nullopt, true);
    const FakeProcessing::Call& run = processing->previews.front();
    // The expected values come from the same rule function the editor is meant to use. The test
    // therefore checks that the stored settings reach the preview, not the arithmetic of the
    // rules.
    const EinkProcessOptions expected = editorRunOptions(s, DefaultEnhancements{}, true, false, true);
    EXPECT_TRUE(run.landscape);
    EXPECT_DOUBLE_EQ(run.options.contrast, expected.contrast);
    EXPECT_EQ(run.options.dithering, std::optional<std::string>("ostromoukhov"));
    // The stored crop is a corner and a size, while the run takes two corners: 10 + 300 = 310 and
    // 20 + 200 = 220.
    EXPECT_EQ(run.options.customCrop, (CustomCrop{10, 20, 310, 220}));
    EXPECT_EQ(run.options.colorMixerHues, expected.colorMixerHues);
}

} // namespace
} // namespace tavelo::testing
