/*
 * Runs the image sources page against a real manager and checks what the user sees (cards, chips,
 * grid, notices) together with what ends up in the preference and secret stores. The fixture owns
 * the manager, sources, exclusions, stores and a scripted folder picker; open() builds the page on
 * them, so what is set before it is there at start-up. Tests then run the page's tasks with
 * runTask, let the rest finish with settle or waitFor, and find widgets by object name. Where a
 * store must refuse, the test builds the page itself with that store in place of the fixture's.
 */
#include "tavelo_desktop/screens/image_sources/image_sources_screen.h"

#include "tavelo_desktop/screens/image_sources/ai_source_dialog.h"
#include "tavelo_desktop/screens/image_sources/local_photo_grid.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/image_sources/photo_settings_stores.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/services/enhancement_storage_service.h"
#include "tavelo_shared/util/json.h"
#include "tests/desktop/screens/image_sources/image_sources_test_fixture.h"
#include "tests/support/refusing_preferences.h"
#include "tests/support/refusing_secret_store.h"
#include "tests/support/test_http_peer.h"

#include <QAbstractButton>
#include <QDragEnterEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

namespace tavelo {
namespace {

using testing::ImageSourcesFixture;
using testing::ScriptedPickerSource;
using testing::waitFor;

class ImageSourcesScreenTest : public ImageSourcesFixture
{
protected:
    // Lists the texts of the chips that are not hidden, in the order the page holds them, so a
    // test can compare the whole row at once.
    QStringList chips() const
    {
        QStringList texts;
        for (auto* chip : screen->findChildren<QPushButton*>(QStringLiteral("chip")))
            if (chip->isVisibleTo(screen.get()))
                texts << chip->text();
        return texts;
    }
    // Matches the start of the text because a chip ends with its count: "Google Photos" finds
    // "Google Photos (1)". Gives null when no visible chip fits.
    QPushButton* chip(const QString& textStart) const
    {
        for (auto* chip : screen->findChildren<QPushButton*>(QStringLiteral("chip")))
            if (chip->isVisibleTo(screen.get()) && chip->text().startsWith(textStart))
                return chip;
        return nullptr;
    }
    // A widget that does not exist and one that is hidden both give false, so tests need not care
    // which way the page takes it away.
    bool showing(const QString& name) const
    {
        QWidget* widget = find(name);
        return widget && widget->isVisibleTo(screen.get());
    }
    // Goes through the page's own add, so the folder is also saved, refreshed and watched. The
    // picker's answer stays set afterwards: a later add returns this folder again unless nextPick
    // is changed.
    void addFolderWithPhotos(int count)
    {
        nextPick = photoFolder(QStringLiteral("photos"), count);
        runTask(screen->_addLocalFolder());
        settle();
    }
    // Null as long as the page has no notice host, which is why tests check the pointer before
    // reading a text.
    WindowNoticeHost* notices() const { return WindowNoticeHost::find(screen.get()); }
};

// --- start-up and modes ---------------------------------------------------------------

TEST_F(ImageSourcesScreenTest, WithNoSourcesRegisteredOneOfEachIsRegisteredInOrderAndNothingRefreshes)
{
    // Nothing is registered beforehand, so the four types below come from the page, and the
    // comparison also fixes their order.
    open();
    QStringList types;
    for (const auto& source : manager->sources())
        types << source->sourceType();
    EXPECT_EQ(types, (QStringList{"local", "google_photos", "ai_generated", "web_screenshot"}));
    EXPECT_FALSE(screen->_isRemoteMode());
    EXPECT_FALSE(screen->isRefreshing());
    EXPECT_TRUE(showing(QStringLiteral("refreshSources")));
    EXPECT_FALSE(showing(QStringLiteral("sourcesSpinner")));
    EXPECT_EQ(text(QStringLiteral("emptyText")), QStringLiteral("Add a photo folder to get started"));
    EXPECT_TRUE(showing(QStringLiteral("emptyAddFolder")));
    EXPECT_EQ(text(QStringLiteral("imageCount")), QStringLiteral("0 images"));
}

TEST_F(ImageSourcesScreenTest, RegisteredSourcesAreAdoptedAndNothingIsRegistered)
{
    registerSources();
    open();
    EXPECT_EQ(manager->sources().size(), 4);
    // Comparing pointers shows that the page works on the registered objects themselves and not on
    // new ones of the same type.
    EXPECT_EQ(screen->localSource(), folders);
    EXPECT_EQ(screen->googlePhotosSource(), picker);
    EXPECT_EQ(screen->aiSource(), ai);
    EXPECT_EQ(screen->webScreenshotSource(), web);
}

TEST_F(ImageSourcesScreenTest, TheStoredTileShapeIsReadAndAToggleStoresIt)
{
    // The shape is read while the page is built, so it has to be stored first.
    prefs.store.setValue(ImageSourcesScreen::kOrientationKey, QStringLiteral("portrait"));
    open();
    EXPECT_EQ(screen->previewOrientation(), QStringLiteral("portrait"));
    EXPECT_TRUE(find<QToolButton>(QStringLiteral("portraitButton"))->property("highlighted").toBool());
    // One click has to do two things: store the new shape and take the highlight off the other
    // button.
    find<QToolButton>(QStringLiteral("landscapeButton"))->click();
    EXPECT_EQ(prefs.store.getString(ImageSourcesScreen::kOrientationKey), QStringLiteral("landscape"));
    EXPECT_FALSE(find<QToolButton>(QStringLiteral("portraitButton"))->property("highlighted").toBool());
}

TEST_F(ImageSourcesScreenTest, EveryButtonWithoutWordsShowsAnIconAndSaysWhatItDoes)
{
    registerSources();
    open();
    addFolderWithPhotos(2);
    screen->selectAll(); // the selection toolbar too
    settle();
    int seen = 0;
    // Hidden buttons are found too, so a button is covered even when its part of the page is not
    // showing.
    for (QAbstractButton* button : screen->findChildren<QAbstractButton*>()) {
        if (!button->text().isEmpty())
            continue;
        ++seen;
        EXPECT_FALSE(button->icon().isNull()) << button->objectName().toStdString();
        EXPECT_FALSE(button->toolTip().isEmpty()) << button->objectName().toStdString();
    }
    // Guards the loop: if no button without a text were found, the checks inside it would never
    // have run.
    EXPECT_GE(seen, 2) << "the tile shape buttons at least";
}

TEST_F(ImageSourcesScreenTest, ThePillCountsOneImageAsImages)
{
    open();
    addFolderWithPhotos(1);
    // The pill does not switch to a singular, unlike the folders card, which says "1 folder".
    EXPECT_EQ(text(QStringLiteral("imageCount")), QStringLiteral("1 images"));
}

TEST_F(ImageSourcesScreenTest, DraggingFilesShowsTheOverlayAndLeavingHidesIt)
{
    open();
    // The event keeps a pointer to this data and no copy, so the data has to live until the event
    // has been handled.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a.jpg"))});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // The event is sent straight to the page, so no real drag and no pointer movement are needed.
    QCoreApplication::sendEvent(screen.get(), &enter);
    EXPECT_TRUE(screen->isDragging());
    EXPECT_TRUE(showing(QStringLiteral("dropOverlay")));
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(screen.get(), &leave);
    EXPECT_FALSE(screen->isDragging());
    EXPECT_FALSE(showing(QStringLiteral("dropOverlay")));
}

TEST_F(ImageSourcesScreenTest, ClosingEndsOnlyThePagesOwnSubscription)
{
    // Counted before opening, because the page may not be the only subscriber; what matters is the
    // difference of one.
    const int before = manager->imagesUpdated.count();
    open();
    EXPECT_EQ(manager->imagesUpdated.count(), before + 1);
    screen.reset();
    EXPECT_EQ(manager->imagesUpdated.count(), before) << "its own subscription goes";

    open();
    bool othersCalled = false;
    // Subscribed after the page, so a page that dropped the newest subscription or cleared the
    // whole list on closing would take this one with it.
    const Subscription other =
        manager->imagesUpdated.subscribe([&](const QList<TaveloImageInfo>&) { othersCalled = true; });
    screen.reset();
    // Notifying after the page is gone also shows that no callback into the destroyed page is left
    // behind.
    manager->imagesUpdated.notify({});
    EXPECT_TRUE(othersCalled) << "a frame page's subscription made since stays";
}

TEST_F(ImageSourcesScreenTest, TheProviderDecidesTheModeAndOnlyAChangeOfModeReloads)
{
    TestHttpPeer remote;
    // Whatever the page asks of the remote gets an empty JSON object, so no request of remote mode
    // goes unanswered.
    remote.setFallback(HttpAnswer::json("{}"));
    FrameManager frames;
    ServerProvider provider(ServerProvider::Options{});
    runTask(provider.initialize([](const QString&, const QString&) {}, &frames));
    // The mode is set before the page opens, so the page has to start in remote mode instead of
    // switching to it.
    runTask(provider.setMode(ServerMode::remote, remote.baseUrl().toString()));
    // The folder source is registered with the manager, so a null localSource below means that the
    // page did not adopt it, not that there was none.
    registerSources();
    open(&provider);
    EXPECT_TRUE(screen->_isRemoteMode());
    EXPECT_TRUE(showing(QStringLiteral("remoteLine")));
    EXPECT_EQ(text(QStringLiteral("remoteUrl")), remote.baseUrl().toString());
    EXPECT_EQ(screen->localSource(), nullptr) << "the local set-up does not run in remote mode";

    // The page is open during this switch. It follows the provider by itself: the test calls
    // nothing on the page but waits for it to settle.
    runTask(provider.setStandalone());
    settle();
    EXPECT_FALSE(screen->_isRemoteMode());
    EXPECT_FALSE(screen->remoteError().has_value());
    EXPECT_EQ(screen->localSource(), folders) << "switching to local sets the local side up";
    EXPECT_FALSE(showing(QStringLiteral("remoteLine")));
    screen.reset(); // before the provider it listens to
}

// --- sources panel -----------------------------------------------------------------------

TEST_F(ImageSourcesScreenTest, TheLocalFoldersCardCountsFoldersAndShowsPhotosOnlyWithFolders)
{
    open();
    QWidget* card = find(QStringLiteral("localFoldersCard"));
    EXPECT_EQ(text(QStringLiteral("cardDescription"), card), QStringLiteral("No folders added"));
    EXPECT_EQ(text(QStringLiteral("cardTitle"), card), QStringLiteral("Local Folders"));

    addFolderWithPhotos(2);
    // Looked up again, because a refresh may put a new card in the place of the old one.
    card = find(QStringLiteral("localFoldersCard"));
    EXPECT_EQ(text(QStringLiteral("cardDescription"), card), QStringLiteral("1 folder"));
    EXPECT_EQ(text(QStringLiteral("cardTitle"), card), QStringLiteral("Local Folders (2)"));

    // Folders without photos: they raise the folder count from 1 to 3, so the description counts
    // folders while the title counts photos.
    for (const QString& name : {QStringLiteral("b"), QStringLiteral("c")}) {
        nextPick = photoFolder(name, 0);
        runTask(screen->_addLocalFolder());
    }
    settle();
    EXPECT_EQ(text(QStringLiteral("cardDescription"), find(QStringLiteral("localFoldersCard"))),
              QStringLiteral("3 folders"));
}

TEST_F(ImageSourcesScreenTest, AddingAFolderSavesRefreshesWatchesAndLeavesBreadcrumbsInOrder)
{
    open();
    const QString path = photoFolder(QStringLiteral("Holiday"), 3);
    nextPick = path;
    runTask(screen->_addLocalFolder());
    settle();

    // Read from the store and not from the page, since this is the form a later start has to
    // understand. The label is the last part of the path.
    const Json stored = parseJsonOrThrow(prefs.store.getString(ImageSourcesScreen::kFoldersKey).toStdString());
    ASSERT_EQ(stored["folders"].size(), 1u);
    const Json& folder = stored["folders"][0];
    EXPECT_EQ(folder["path"].get<std::string>(), path.toStdString());
    EXPECT_EQ(folder["label"].get<std::string>(), "Holiday");
    EXPECT_TRUE(folder["includeSubfolders"].get<bool>());
    EXPECT_FALSE(folder["subfoldersChosen"].get<bool>());
    EXPECT_EQ(manager->allImages().size(), 3);
    EXPECT_EQ(manager->watchedFolderCount(), 1);
    EXPECT_EQ(screen->grid()->count(), 3);

    // The whole trail is compared, so a step added, dropped or moved shows up here. The folder is
    // saved before the refresh, and the refreshing flag is put back after the watching has
    // started.
    const QString p = QStringLiteral("[ImageSources] _addLocalFolder: ");
    EXPECT_EQ(crumbs(), (QStringList{p + "START", p + "picker returned " + path, p + "addFolder", p + "saveConfig",
                                     p + "loadEnhancements", p + "setting refreshing=true", p + "refreshAllSources",
                                     p + "startFileWatching", p + "setting refreshing=false", p + "DONE"}));

    // The same folder again saves and refreshes but stays one entry.
    runTask(screen->_addLocalFolder());
    settle();
    EXPECT_EQ(screen->localSource()->folders().size(), 1);
    EXPECT_EQ(crumbs().count(p + "DONE"), 2);
}

TEST_F(ImageSourcesScreenTest, ACancelledPickerChangesNothingAndASecondAddWhileOpenIsIgnored)
{
    open();
    // An empty answer stands for a cancelled picker. The trail ends there, and not even an empty
    // folder list is written.
    nextPick.reset();
    runTask(screen->_addLocalFolder());
    EXPECT_EQ(crumbs().last(), QStringLiteral("[ImageSources] _addLocalFolder: picker returned null"));
    EXPECT_TRUE(screen->localSource()->folders().isEmpty());
    EXPECT_FALSE(prefs.store.contains(ImageSourcesScreen::kFoldersKey));

    holdPicker = true;
    // Not waited for: this call stays suspended at the held picker, so the next one meets a picker
    // that is still open.
    screen->_addLocalFolder(); // stays at the picker
    runTask(screen->_addLocalFolder());
    // One opening for the cancelled add and one for the held add; the ignored call opened none.
    EXPECT_EQ(pickerOpened, 2);
    EXPECT_EQ(crumbs().last(), QStringLiteral("[ImageSources] _addLocalFolder: picker already open, ignoring"));
    // Lets the held picker return, and the wait sees the suspended call to its end before the test
    // is over.
    gate.start(0);
    waitFor([&] { return crumbs().last().endsWith(QStringLiteral("picker returned null")); });
}

TEST_F(ImageSourcesScreenTest, ARefusingStoreEndsAddingWithTheRedMessageAndThePageStaysUsable)
{
    testing::RefusingPreferences refusing;
    refusing.refuse = true;
    // Built by hand because open() would use the fixture's preferences, which accept what they are
    // given.
    screen = std::make_unique<ImageSourcesScreen>(
        ImageSourcesScreen::Services{*manager, *exclusions, nullptr, refusing, secrets.store}, seams());
    screen->show();
    nextPick = photoFolder(QStringLiteral("x"), 1);
    runTask(screen->_addLocalFolder());
    ASSERT_NE(notices(), nullptr);
    EXPECT_TRUE(notices()->text().startsWith(QStringLiteral("Failed to add folder: ")));
    EXPECT_TRUE(crumbs().filter(QStringLiteral("_addLocalFolder: EXCEPTION: ")).size() == 1) << "with its stack";
    // The failure must not leave the page busy, or its refresh spinner would stay.
    EXPECT_FALSE(screen->isRefreshing());
    runTask(screen->_addLocalFolder()); // the picker was released
    // Two calls, two openings: had the failed add kept its mark of an open picker, the second
    // would have been ignored.
    EXPECT_EQ(pickerOpened, 2);
}

TEST_F(ImageSourcesScreenTest, RemovingAFolderDropsItWithoutAQuestion)
{
    open();
    addFolderWithPhotos(2);
    // Copied while the entry exists; the list is empty by the time the path is compared.
    const QString path = screen->localSource()->folders().first().path;
    auto* row = find(QStringLiteral("folderRow"));
    ASSERT_NE(row, nullptr);
    row->findChild<QToolButton*>(QStringLiteral("remove"))->click();
    settle();
    // The click just starts the removal. An empty list alone is not the end of it, so the wait
    // also asks for the refresh to be over.
    waitFor([&] { return screen->localSource()->folders().isEmpty() && !screen->isRefreshing(); });
    EXPECT_TRUE(screen->localSource()->folders().isEmpty());
    // The key stays with an empty list in it, whereas a cancelled first add leaves no key at all.
    EXPECT_EQ(prefs.store.getString(ImageSourcesScreen::kFoldersKey), QStringLiteral("{\"folders\":[]}"));
    EXPECT_TRUE(crumbs().contains(QStringLiteral("[ImageSources] _removeLocalFolder: START ") + path));
    EXPECT_EQ(crumbs().last(), QStringLiteral("[ImageSources] _removeLocalFolder: DONE"));
}

TEST_F(ImageSourcesScreenTest, SourceCardsReadTheirSourcesState)
{
    registerSources();
    // Signed in but with nothing picked: the card still offers Add and has no remove button.
    picker->signedIn = true;
    web->addUrl(QStringLiteral("https://example.com/weather"), QStringLiteral("Weather"));
    open();
    // Finds the card anew at each use, so a card replaced by a refresh is not read.
    const auto card = [&](const QString& name) { return find(name); };
    struct Expect {
        QString card;
        QString description;
        QString action;
        bool remove;
    } expectations[] = {
        {"card_google_photos", "No photos selected - click to pick", "Add", false},
        {"card_ai_generated", "API key not set", "Add", false},
        {"card_web_screenshot", "Weather", "Edit", true},
    };
    for (const Expect& e : expectations) {
        QWidget* c = card(e.card);
        ASSERT_NE(c, nullptr) << e.card.toStdString();
        EXPECT_EQ(text(QStringLiteral("cardDescription"), c), e.description) << e.card.toStdString();
        EXPECT_EQ(c->findChild<QPushButton*>(QStringLiteral("cardAction"))->text(), e.action);
        // The remove button is not merely hidden but absent for a source that is not configured,
        // so its existence is compared.
        EXPECT_EQ(c->findChild<QToolButton*>(QStringLiteral("remove")) != nullptr, e.remove) << e.card.toStdString();
    }
    // Added behind the page's back, so the page needs a refresh to notice. With one address the
    // card shows its label, with two it shows the count.
    web->addUrl(QStringLiteral("https://example.org"));
    runTask(screen->refreshSources());
    EXPECT_EQ(text(QStringLiteral("cardDescription"), card(QStringLiteral("card_web_screenshot"))),
              QStringLiteral("2 URLs configured"));
}

TEST_F(ImageSourcesScreenTest, RemovingAConfiguredPickerSignsItOut)
{
    registerSources();
    picker->signedIn = true;
    // One selected photo makes the source configured, which gives its card the remove button
    // clicked below.
    picker->selected = {ScriptedPickerSource::photo(QStringLiteral("g1"))};
    open();
    QWidget* card = find(QStringLiteral("card_google_photos"));
    EXPECT_EQ(text(QStringLiteral("cardDescription"), card), QStringLiteral("1 photos selected"));
    card->findChild<QToolButton*>(QStringLiteral("remove"))->click();
    // The sign-out runs on after the click. The card is searched for in each round, as the one
    // clicked may have been replaced by then.
    waitFor([&] {
        return text(QStringLiteral("cardDescription"), find(QStringLiteral("card_google_photos")))
               == QStringLiteral("Not connected");
    });
    EXPECT_FALSE(picker->signedIn);
    EXPECT_EQ(text(QStringLiteral("cardDescription"), find(QStringLiteral("card_google_photos"))),
              QStringLiteral("Not connected"));
}

TEST_F(ImageSourcesScreenTest, TheAiKeyStaysInTheSecretStoreAndANewPromptKeepsIt)
{
    registerSources();
    open();
    runTask(screen->saveAiSettings(QStringLiteral("sk-secret-1"), QStringLiteral("Misty hills")));
    settle();
    const QString config = prefs.store.getString(ImageSourcesScreen::kAiKey);
    EXPECT_TRUE(config.contains(QStringLiteral("Misty hills")));
    // Goes through the whole preference store and not just the AI entry, so the key cannot turn up
    // under another name.
    for (const QString& key : prefs.store.keys())
        EXPECT_FALSE(prefs.store.value(key).toString().contains(QStringLiteral("sk-secret-1"))) << key.toStdString();
    EXPECT_EQ(secrets.store.peek(ImageSourcesScreen::kAiSecretKey), QStringLiteral("sk-secret-1"));
    EXPECT_TRUE(find(QStringLiteral("card_ai_generated"))->findChild<QToolButton*>(QStringLiteral("remove")));

    // A fresh page: the dialog shows the key as saved without showing it, and a
    // new prompt saved with the field left empty keeps the key.
    open();
    auto* dialog = qobject_cast<AiSourceDialog*>(screen->_configureAI());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->keyField()->echoMode(), QLineEdit::Password);
    // The saved key is not put into the field; the placeholder alone tells that there is one.
    EXPECT_TRUE(dialog->keyField()->text().isEmpty());
    EXPECT_EQ(dialog->keyField()->placeholderText(), QStringLiteral("Key saved — type a new one to replace it"));
    EXPECT_EQ(dialog->promptField()->toPlainText(), QStringLiteral("Misty hills"));
    // Just the prompt is changed. An empty key field means keep the key, not delete it.
    dialog->promptField()->setPlainText(QStringLiteral("Snowy peaks"));
    dialog->saveButton()->click();
    // Saving goes on after the click, and the new prompt in the source is the sign that it got
    // through.
    waitFor([&] { return ai->prompt() == QStringLiteral("Snowy peaks"); });
    settle();
    EXPECT_EQ(ai->apiKey(), QStringLiteral("sk-secret-1"));
    EXPECT_EQ(secrets.store.peek(ImageSourcesScreen::kAiSecretKey), QStringLiteral("sk-secret-1"));

    // Another source's save leaves the key, also while the source holds none.
    runTask(ai->configure(Json{{"prompt", "Snowy peaks"}}));
    runTask(screen->_saveConfigs());
    EXPECT_EQ(secrets.store.peek(ImageSourcesScreen::kAiSecretKey), QStringLiteral("sk-secret-1"));

    // The card's Remove is what clears it, there and in the store.
    runTask(screen->saveAiSettings(QStringLiteral("sk-secret-2"), QStringLiteral("Snowy peaks")));
    EXPECT_EQ(secrets.store.peek(ImageSourcesScreen::kAiSecretKey), QStringLiteral("sk-secret-2"));
    runTask(screen->removeSourceConfig(ai));
    settle();
    EXPECT_EQ(text(QStringLiteral("cardDescription"), find(QStringLiteral("card_ai_generated"))),
              QStringLiteral("API key not set"));
    // The entry is gone from the store, not merely emptied.
    EXPECT_FALSE(secrets.store.peek(ImageSourcesScreen::kAiSecretKey).has_value());
}

TEST_F(ImageSourcesScreenTest, AKeyTheKeyringRefusesIsNamedToTheUserAndTheRestIsSaved)
{
    // A keyring that refuses until the user lets it keep secrets.
    struct Keyring : MemorySecretStore {
        // Starts out refusing and is switched later in the test, so one page sees both the refusal
        // and the later success.
        bool refusing = true;
        // Taken by value, because a coroutine can resume after references to its caller's strings
        // have gone. Refusal comes back as a result and is not thrown, and reading is left to the
        // base class.
        QCoro::Task<SecretWriteResult> write(QString key, QString value) override
        {
            if (refusing)
                co_return SecretWriteResult::failed(kNoKeyringMessage);
            co_return co_await MemorySecretStore::write(std::move(key), std::move(value));
        }
    } keyring;
    registerSources();
    screen = std::make_unique<ImageSourcesScreen>(
        ImageSourcesScreen::Services{*manager, *exclusions, nullptr, prefs.store, keyring}, seams());
    screen->resize(1200, 800);
    screen->show();
    settle();
    runTask(screen->saveAiSettings(QStringLiteral("sk-secret-2"), QStringLiteral("Quiet lake")));
    settle();
    ASSERT_NE(notices(), nullptr);
    EXPECT_EQ(notices()->text(), QStringLiteral("The API key was not kept. ") + kNoKeyringMessage);
    EXPECT_EQ(notices()->current()->kind, Notice::Kind::failure);
    // The prompt is saved although the key was not: one refusal does not hold back the other
    // settings.
    EXPECT_TRUE(prefs.store.getString(ImageSourcesScreen::kAiKey).contains(QStringLiteral("Quiet lake")));
    // The refused key must not end up in the preferences as a substitute, under whatever name.
    for (const QString& key : prefs.store.keys())
        EXPECT_FALSE(prefs.store.value(key).toString().contains(QStringLiteral("sk-secret-2"))) << key.toStdString();
    EXPECT_FALSE(keyring.peek(ImageSourcesScreen::kAiSecretKey).has_value());
    EXPECT_FALSE(screen->isRefreshing()) << "the page refreshed and settled";

    // The dialog does not call the key in use saved, and says why it is not.
    auto* dialog = qobject_cast<AiSourceDialog*>(screen->_configureAI());
    ASSERT_NE(dialog, nullptr);
    // The source works with the key while the store has none. This third state has a placeholder
    // of its own, so the user is not told that the key is saved.
    EXPECT_EQ(dialog->keyField()->placeholderText(),
              QStringLiteral("Key not saved — Save keeps it, or type a new one"));
    auto* why = dialog->findChild<QLabel*>(QStringLiteral("keyNotKept"));
    ASSERT_NE(why, nullptr);
    EXPECT_EQ(why->text(), QStringLiteral("The API key was not kept. ") + kNoKeyringMessage);
    dialog->reject();

    // Saved again with the field left empty: the key in use is written.
    keyring.refusing = false;
    // The empty field again means keep, but here keeping takes a write: the key lives in the
    // source and not yet in the store.
    runTask(screen->saveAiSettings(QString(), QStringLiteral("Quiet lake")));
    EXPECT_EQ(keyring.peek(ImageSourcesScreen::kAiSecretKey), QStringLiteral("sk-secret-2"));
    // Opened anew, because the placeholder and the reason are checked as they stand when the
    // dialog opens.
    dialog = qobject_cast<AiSourceDialog*>(screen->_configureAI());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->keyField()->placeholderText(), QStringLiteral("Key saved — type a new one to replace it"));
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("keyNotKept")), nullptr);
    dialog->reject();
    screen.reset(); // before the store it was given
}

// A source's configuration removed: whatever could not be stored is said, and
// the library follows the source as it is now. Removing a web page never
// touches the generated images' key, so a declining keyring changes nothing.
TEST_F(ImageSourcesScreenTest, RemovingAWebPageSaysWhatWasNotStoredAndTheLibraryFollows)
{
    // Both rounds use a declining keyring; the second adds a preference store that refuses. The
    // first shows that the keyring alone causes no notice here.
    for (const bool refusePreferences : {false, true}) {
        SCOPED_TRACE(refusePreferences ? "the preference store refuses" : "the keyring declines");
        registerSources();
        const QString url = QStringLiteral("https://dashboard.example.test/kitchen");
        web->addUrl(url, QStringLiteral("Kitchen"));
        // A capture from an earlier run stands for the page (no browser starts here).
        const QString cache = dir.filePath(QStringLiteral("support/web_screenshots"));
        // Saving an image does not create missing directories.
        QDir().mkpath(cache);
        // The file name is derived from the address, which is how the source finds this picture as
        // the page's capture.
        QImage(8, 6, QImage::Format_RGB32).save(QDir(cache).filePath(WebScreenshotSource::cacheFileName(url)), "PNG");
        testing::RefusingPreferences preferences;
        testing::RefusingSecretStore keyring;
        // The qualified call goes past the refusing override and places a key in the store, so the
        // test can see whether the removal touches it.
        runTask(keyring.MemorySecretStore::write(ImageSourcesScreen::kAiSecretKey, QStringLiteral("sk-kept")));
        screen = std::make_unique<ImageSourcesScreen>(
            ImageSourcesScreen::Services{*manager, *exclusions, nullptr, preferences, keyring}, seams());
        screen->resize(1200, 800);
        screen->show();
        settle();
        // Without the one tile to begin with, a count of 0 after the removal would say nothing.
        ASSERT_EQ(screen->_totalImageCount(), 1);

        // Switched on after start-up, so the refusal meets the removal and not whatever the page
        // stores while opening.
        preferences.refuse = refusePreferences;
        runTask(screen->removeSourceConfig(web));
        settle();
        // Holds in both rounds: the library follows the source in memory even when the new
        // configuration could not be stored.
        EXPECT_EQ(screen->_totalImageCount(), 0) << "the removed page's tile is gone";
        EXPECT_EQ(text(QStringLiteral("cardDescription"), find(QStringLiteral("card_web_screenshot"))),
                  QStringLiteral("No URLs configured"));
        EXPECT_EQ(keyring.peek(ImageSourcesScreen::kAiSecretKey), QStringLiteral("sk-kept"));
        if (refusePreferences) {
            ASSERT_NE(notices(), nullptr);
            EXPECT_EQ(notices()->text(), QStringLiteral("Could not save the photo sources: the preference store "
                                                        "refused the source configurations"));
            EXPECT_EQ(notices()->current()->kind, Notice::Kind::failure);
        } else {
            // The message after << is built just when the check fails, and it fails only if a host
            // with a text exists, so the pointer is not null there.
            EXPECT_TRUE(!notices() || notices()->text().isEmpty()) << notices()->text().toStdString();
            EXPECT_TRUE(preferences.getString(ImageSourcesScreen::kWebKey).contains(QStringLiteral("\"urls\":[]")));
        }
        screen.reset(); // before the stores it was given
        // The next round registers its sources again and needs an empty manager. The page refers
        // to the old one and therefore has to go first.
        manager = std::make_unique<ImageSourceManager>();
    }
}

// A folder list the preference store refuses: the page says so and shows the
// folders as they are stored, so a restart brings no surprise.
TEST_F(ImageSourcesScreenTest, AFolderChangeTheStoreRefusesIsUndoneAndSaid)
{
    registerSources();
    testing::RefusingPreferences preferences;
    screen = std::make_unique<ImageSourcesScreen>(
        ImageSourcesScreen::Services{*manager, *exclusions, nullptr, preferences, secrets.store}, seams());
    screen->resize(1200, 800);
    screen->show();
    settle();
    // Added while the store still accepts, so there is a stored state to fall back to.
    addFolderWithPhotos(2);
    ASSERT_EQ(folders->folders().size(), 1);

    preferences.refuse = true;
    nextPick = photoFolder(QStringLiteral("more"), 1);
    runTask(screen->_addLocalFolder());
    settle();
    // The new folder was in the list before saving failed, so the page has to take it out again to
    // match the store.
    EXPECT_EQ(folders->folders().size(), 1) << "the folder not stored is not shown";
    EXPECT_EQ(notices()->text(), QStringLiteral("Failed to add folder: the preference store refused the folder list"));

    // The other direction: the folder has to come back after its removal could not be stored.
    runTask(screen->_removeLocalFolder(folders->folders().first().path));
    settle();
    EXPECT_EQ(folders->folders().size(), 1) << "the folder still stored is still shown";
    EXPECT_EQ(notices()->text(),
              QStringLiteral("Failed to remove folder: the preference store refused the folder list"));
    // The two photos of the stored folder are still in the library, so the fallback covers the
    // images as well as the folder list.
    EXPECT_EQ(screen->_totalImageCount(), 2);
    screen.reset();
}

// --- library -----------------------------------------------------------------------------

TEST_F(ImageSourcesScreenTest, ChipsCountEachConfiguredSourceAndAHiddenFilterShowsItsEmptyState)
{
    registerSources();
    picker->signedIn = true;
    picker->selected = {ScriptedPickerSource::photo(QStringLiteral("g1"))};
    open();
    addFolderWithPhotos(2);
    // Two local photos and one picked photo make 3. The AI and web sources are registered too, but
    // have no configuration and so no chip.
    EXPECT_EQ(chips(), (QStringList{"All (3)", "Local Folders (2)", "Google Photos (1)"}))
        << "no chip for the unconfigured sources";

    // Hides the one photo of this source, so filtering by it leaves nothing to list and brings up
    // the text for an empty source.
    exclusions->excludePaths({QStringLiteral("g1")});
    chip(QStringLiteral("Google Photos"))->click();
    EXPECT_EQ(screen->sourceFilter(), QStringLiteral("google_photos"));
    EXPECT_EQ(text(QStringLiteral("emptyText")), QStringLiteral("No images found in this source"));
    EXPECT_TRUE(chips().contains(QStringLiteral("Google Photos (1)"))) << "the chip still counts the hidden photo";
    chip(QStringLiteral("Google Photos"))->click();
    EXPECT_FALSE(screen->sourceFilter().has_value()) << "the selected chip again clears the filter";
}

TEST_F(ImageSourcesScreenTest, AConfiguredSourceWithoutPhotosHasAChipOfZero)
{
    registerSources();
    web->addUrl(QStringLiteral("https://example.com"));
    // Pointing to a file that does not exist keeps a capture from being made, so the configured
    // address yields no photo. It has to be set before the page opens and refreshes.
    WebScreenshotSource::setBrowserPath(dir.filePath(QStringLiteral("no-browser")));
    open();
    EXPECT_TRUE(chips().contains(QStringLiteral("Web Screenshot (0)")));
}

TEST_F(ImageSourcesScreenTest, LongPressSelectsTapsToggleAndTheLastRemovedEndsSelection)
{
    open();
    addFolderWithPhotos(3);
    LocalPhotoGrid* grid = screen->grid();
    QTest::mousePress(grid->viewport(), Qt::LeftButton, {}, grid->tileRect(0).center());
    QCoreApplication::processEvents(); // the long press's time (scaled to nothing) passes
    // The release that ends a long press must not count as a tap, or it would take the selection
    // straight back.
    QTest::mouseRelease(grid->viewport(), Qt::LeftButton, {}, grid->tileRect(0).center());
    EXPECT_TRUE(screen->selectionMode());
    EXPECT_EQ(screen->selectedKeys().size(), 1);
    EXPECT_TRUE(showing(QStringLiteral("selectionToolbar")));
    EXPECT_EQ(text(QStringLiteral("selectedCount")), QStringLiteral("1 selected"));

    screen->longPressTile(0);
    EXPECT_EQ(screen->selectedKeys().size(), 1) << "a long press keeps a selected photo selected";
    // In selection mode a click adds the photo to the selection, while outside it the same click
    // asks for the editor.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->tileRect(1).center());
    EXPECT_EQ(screen->selectedKeys().size(), 2);
    // From two selected photos to one and then to none; the second tap also ends the selection
    // mode.
    screen->tapTile(0);
    screen->tapTile(1);
    EXPECT_FALSE(screen->selectionMode());
    EXPECT_FALSE(showing(QStringLiteral("selectionToolbar")));
}

TEST_F(ImageSourcesScreenTest, SelectAllUnderAFilterTakesOnlyItsListedPhotos)
{
    registerSources();
    picker->signedIn = true;
    picker->selected = {ScriptedPickerSource::photo(QStringLiteral("g1")),
                        ScriptedPickerSource::photo(QStringLiteral("g2"))};
    open();
    addFolderWithPhotos(2);
    // Of four photos the filter leaves g1 and g2, and hiding g2 leaves g1, which is all that
    // Select all may take.
    exclusions->excludePaths({QStringLiteral("g2")});
    screen->selectFilter(QStringLiteral("google_photos"));
    // A long press is needed first, because the button belongs to the selection toolbar.
    screen->longPressTile(0);
    find<QPushButton>(QStringLiteral("selectAll"))->click();
    EXPECT_EQ(screen->selectedKeys(), (QList<QString>{QStringLiteral("g1")}));
}

TEST_F(ImageSourcesScreenTest, HideSavesShowsUndoAndUndoRestoresExactlyThoseKeys)
{
    open();
    addFolderWithPhotos(3);
    // Taken before hiding, while tile 0 is still the photo whose path is followed below.
    const QList<TaveloImageInfo> listed = screen->_filteredImages();
    const QString first = *listed[0].localPath;
    screen->longPressTile(0);
    runTask(screen->hideSelected());
    EXPECT_TRUE(exclusions->isExcluded(first));
    // Read from disk, because the exclusion has to be written by the time hideSelected is done and
    // not merely held in memory.
    QFile file(exclusions->filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains(first.toUtf8()));
    EXPECT_EQ(screen->grid()->count(), 2);
    ASSERT_NE(notices(), nullptr);
    EXPECT_EQ(notices()->text(), QStringLiteral("Hidden 1 images"));
    EXPECT_FALSE(notices()->dismissAfterMs().has_value()) << "stays until dismissed";

    // The hidden toggle stands in the local header.
    auto* toggle = find<QPushButton>(QStringLiteral("hiddenToggle"));
    EXPECT_TRUE(toggle->isVisibleTo(screen.get()));
    EXPECT_EQ(toggle->text(), QStringLiteral("1 hidden"));
    EXPECT_EQ(toggle->toolTip(), QStringLiteral("Show excluded images"));
    // Shows all 3 photos again, with the hidden one tinted in its old place at tile 0.
    toggle->click();
    EXPECT_EQ(screen->grid()->count(), 3);
    EXPECT_TRUE(screen->grid()->tile(0).hiddenTint);
    EXPECT_EQ(toggle->toolTip(), QStringLiteral("Hide excluded images"));
    toggle->click();

    // Another photo selected meanwhile stays selected after Undo.
    screen->longPressTile(1);
    const QString other = screen->selectedKeys().first();
    // Calls what the notice's button would call.
    notices()->current()->action();
    waitFor([&] { return !exclusions->isExcluded(first); });
    settle();
    EXPECT_EQ(screen->grid()->count(), 3);
    // Undo gives back the hidden photo and leaves the selection alone: the other key is still the
    // one selected.
    EXPECT_EQ(screen->selectedKeys(), (QList<QString>{other}));
}

TEST_F(ImageSourcesScreenTest, ADeletedFileShowsThePlaceholderAndPortraitTilesAreTall)
{
    prefs.store.setValue(ImageSourcesScreen::kOrientationKey, QStringLiteral("portrait"));
    open();
    addFolderWithPhotos(2);
    LocalPhotoGrid* grid = screen->grid();
    // The portrait shape makes tiles taller than wide, while the width stays within the grid's
    // upper limit.
    EXPECT_GT(grid->tileSize().height(), grid->tileSize().width());
    EXPECT_LE(grid->tileSize().width(), LocalPhotoGrid::kMaxTileWidth);
    grid->showsPlaceholder(0);
    grid->showsPlaceholder(1);
    // Pictures are not there at once, so the test waits until both tiles have theirs.
    waitFor([&] { return !grid->showsPlaceholder(0) && !grid->showsPlaceholder(1); });
    EXPECT_FALSE(grid->showsPlaceholder(0)) << "the decoded picture";
    // Removed after its picture was decoded: the tile must go back to the placeholder without a
    // refresh, even though it had a picture a moment ago.
    QFile::remove(*grid->tile(1).image.localPath);
    EXPECT_TRUE(grid->showsPlaceholder(1));
}

TEST_F(ImageSourcesScreenTest, TheScrollBarComesOnlyWithMoreTilesThanFitAndLeavesTheTilesAsTheyWere)
{
    // A grid by itself at a fixed size, so the page's layout has no say in how many tiles fit.
    LocalPhotoGrid grid;
    grid.resize(640, 400);
    grid.show();
    const auto tiles = [](int n) {
        QList<LocalPhotoGrid::Tile> list;
        for (int i = 0; i < n; ++i) {
            LocalPhotoGrid::Tile tile;
            tile.image.id = QString::number(i);
            tile.image.source = QStringLiteral("local");
            list.append(tile);
        }
        return list;
    };
    grid.setTiles(tiles(2), false);
    settle();
    EXPECT_FALSE(grid.verticalScrollBar()->isVisible());
    // Measured without a scroll bar, to be compared with the same grid once the bar takes some of
    // its width.
    const QSize few = grid.tileSize();
    const int columns = grid.columns();

    grid.setTiles(tiles(60), false);
    settle();
    EXPECT_TRUE(grid.verticalScrollBar()->isVisible());
    EXPECT_EQ(grid.tileSize(), few);
    EXPECT_EQ(grid.columns(), columns);
    // Runs over the first row: the tile indexes below the column count are one tile per column,
    // and none may reach past the viewport that the bar has narrowed.
    for (int row = 0; row < columns; ++row)
        EXPECT_LE(grid.tileRect(row).right(), grid.viewport()->width()) << "column " << row << " is cut off";
}

// A thumbnail asked for during a paint can finish at once and redraw its screen, which gives the
// grid new tiles: the paint goes on reading the tiles it started with, and the new ones follow.
TEST_F(ImageSourcesScreenTest, TilesGivenWhileAPaintAsksForAThumbnailReplaceThemOnceThePaintIsOver)
{
    // The prefix tells old tiles from new ones. Badge and progress give the paint more to read
    // from a tile after it has asked for the thumbnail.
    const auto tiles = [](const QString& prefix, int n) {
        QList<LocalPhotoGrid::Tile> list;
        for (int i = 0; i < n; ++i) {
            LocalPhotoGrid::Tile tile;
            tile.image.id = prefix + QString::number(i);
            tile.image.source = QStringLiteral("local");
            tile.badgeText = QStringLiteral("a badge long enough to live on the heap ") + tile.image.id;
            tile.progress = 0.5;
            list.append(tile);
        }
        return list;
    };
    // Run for both looks, so the rule is checked whichever way the tiles are drawn.
    for (const auto style : {LocalPhotoGrid::Look::Style::library, LocalPhotoGrid::Look::Style::transfer}) {
        SCOPED_TRACE(style == LocalPhotoGrid::Look::Style::library ? "library" : "transfer");
        LocalPhotoGrid grid;
        LocalPhotoGrid::Look look;
        look.style = style;
        grid.setLook(look);
        grid.resize(640, 400);
        grid.setTiles(tiles(QStringLiteral("old"), 6), false);
        grid.show();
        // The first paints pass before the callback is set, so redraws counts just the requests
        // made from then on.
        settle();
        int redraws = 0;
        grid.thumbnail = [&](const TaveloImageInfo&) -> std::optional<QImage> {
            // Called from inside the paint. Swapping the list here at once would pull away the
            // tiles that the paint is still reading.
            grid.setTiles(tiles(QStringLiteral("new"), 3), false); // the screen's redraw
            ++redraws;
            return std::nullopt;
        };
        // Paints before it returns, so the callback has run by the next line.
        grid.grab();
        ASSERT_GT(redraws, 0);
        // The three new tiles are waiting: the grid still has the 6 it began the paint with.
        EXPECT_EQ(grid.count(), 6) << "replaced in the middle of the paint";
        // Cleared before the events run, since a repaint would otherwise hand over new tiles
        // again, and so on without end.
        grid.thumbnail = nullptr;
        settle();
        ASSERT_EQ(grid.count(), 3);
        EXPECT_EQ(grid.tile(0).image.id, QStringLiteral("new0"));
    }
}

TEST_F(ImageSourcesScreenTest, TheEditorOpensWithTheSourceAndItsSaveShowsTheBadge)
{
    prefs.store.setValue(ImageSourcesScreen::kOrientationKey, QStringLiteral("portrait"));
    open();
    addFolderWithPhotos(1);
    std::optional<ImageEditorRequest> request;
    QObject::connect(screen.get(), &ImageSourcesScreen::editorRequested,
                     [&](const ImageEditorRequest& r) { request = r; });
    // Nothing is selected, so the click asks for the editor. The page emits a request and leaves
    // the opening to whoever listens.
    QTest::mouseClick(screen->grid()->viewport(), Qt::LeftButton, {}, screen->grid()->tileRect(0).center());
    ASSERT_TRUE(request.has_value());
    // The stored portrait shape travels along in the request.
    EXPECT_FALSE(request->isLandscape);
    EXPECT_EQ(request->source, screen->localSource());
    EXPECT_FALSE(screen->grid()->tile(0).hasSettings);

    ImageEnhancementSettings settings;
    // Stores settings for the photo through the storage handed over in the request, in the place
    // of a save made in an editor. They are plain defaults, so the badge depends on settings being
    // stored and not on their values.
    runTask(
        request->storage->storeFor(request->image)->updateSettings(request->image.source, request->image.id, settings));
    // The page learns of the save through this callback, after which the tile has to carry its
    // badge.
    request->onSaved();
    EXPECT_TRUE(screen->grid()->tile(0).hasSettings);
}

TEST_F(ImageSourcesScreenTest, APhotoOfAnUnregisteredSourceCannotBeOpened)
{
    // Made by hand, because a photo listed by the page would belong to a registered source.
    TaveloImageInfo photo;
    photo.id = QStringLiteral("x");
    photo.source = QStringLiteral("elsewhere");
    open();
    // Called directly, as there is no tile to click. With no source for the photo the page says so
    // in a notice.
    screen->_openImageEditor(photo);
    ASSERT_NE(notices(), nullptr);
    EXPECT_EQ(notices()->text(), QStringLiteral("Could not find source for image"));
}

} // namespace
} // namespace tavelo
