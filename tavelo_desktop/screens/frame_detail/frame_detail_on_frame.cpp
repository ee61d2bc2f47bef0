// The photos stored on a standalone frame: keeping the frame record's list
// true to what the frame reports (with thumbnails fetched from the frame when
// missing), and the per-photo actions of the "On Frame" card.

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/screens/frame_detail/frame_detail_screen.h"
#include "tavelo_desktop/screens/frame_detail/on_frame_section.h"
#include "tavelo_desktop/services/frames_link/frame_ap_client.h"
#include "tavelo_desktop/widgets/confirm_dialog.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QVBoxLayout>

namespace tavelo {

namespace {

void logSync(const QString& message) { logLine(QStringLiteral("Sync"), message); }

// These labels also serve as identifiers: _showOnFrameTileMenu compares the text it gets back with
// them to choose the action, so the menu entries and the comparison have to keep using the same
// constants.
const QString kFrameThis = QStringLiteral("Frame This Photo");
const QString kDelete = QStringLiteral("Delete");

// Renders ids for the log, for example a and b as "[a, b]" and an empty list as "[]".
QString listed(const QStringList& ids) { return QLatin1Char('[') + ids.join(QStringLiteral(", ")) + QLatin1Char(']'); }

// The texts of the list's summary and of the delete question.
QString syncSummary(const QStringList& parts, int total)
{
    // The total is shown only when nothing changed. With 12 photos and no parts the text is "✓ 12
    // images synced"; with the parts "added 2" and "removed 1 stale" it is "✓ Synced: added 2,
    // removed 1 stale".
    if (parts.isEmpty())
        return QStringLiteral("✓ %1 images synced").arg(total);
    return QStringLiteral("✓ Synced: ") + parts.join(QStringLiteral(", "));
}

QString deleteQuestion(bool connected)
{
    // The wording has to match what _deleteFromFrame does next, so both start from the same value,
    // taken before the dialog opens.
    if (connected)
        return QStringLiteral("This will remove the photo from both the frame and this list.");
    return QStringLiteral("This will remove the photo from this list. Connect to the frame to also delete from its "
                          "cache.");
}

} // namespace

// Evaluated afresh on each call, since the computer can change networks at any moment. True does
// not yet allow a request: _openFrame or _openOrRefuse still decides that.
bool FrameDetailScreen::_onFrameConnected() const
{
    // Another frame's access point lists, pins and deletes that frame's photos.
    return _connectionContext.mode == ConnectionMode::directTransfer && !_connectedToOtherFrame();
}

// --- the card ---------------------------------------------------------------------------

void FrameDetailScreen::_buildOnFrameSection()
{
    // In the other modes no section is created here, which is why _redrawOnFrame tests the pointer
    // first.
    if (_frame.mode != FrameMode::standalone)
        return;
    // The callbacks hold a QPointer instead of a bare this, so one that fires after the screen is
    // destroyed finds null and does nothing; isOpen then covers a screen that still exists but is
    // closed.
    QPointer<FrameDetailScreen> self(this);
    OnFrameSection::Actions actions;
    actions.onFrame = [self](const SyncedImage& photo) {
        if (self && self->isOpen())
            self->_start(self->_frameSyncedImage(photo));
    };
    actions.onDelete = [self](const SyncedImage& photo) {
        if (self && self->isOpen())
            self->_start(self->_deleteFromFrame(photo));
    };
    actions.onConnect = [self] {
        if (self && self->isOpen())
            self->_start(self->_showConnectGuide());
    };
    // The connection is read when the menu is asked for, not when the card is built, so the
    // entries fit the network of that moment.
    actions.onTileMenu = [self](const SyncedImage& photo, std::optional<QPoint> at) {
        if (self && self->isOpen())
            self->_start(self->_showOnFrameTileMenu(photo, at, self->_onFrameConnected()));
    };
    // Needs _column, which _buildPage creates, so the page has to be built before this runs.
    _onFrameSection = new OnFrameSection(std::move(actions), this);
    // Above every other section of the Photos tab.
    _column->insertWidget(0, _onFrameSection);
    _redrawOnFrame();
}

void FrameDetailScreen::_redrawOnFrame()
{
    if (!_onFrameSection)
        return;
    _onFrameSection->setValues(_frame.syncedImages, _frame.orientation == QLatin1String("landscape"),
                               _onFrameConnected());
}

// --- keeping the list true ----------------------------------------------------------------

QCoro::Task<void> FrameDetailScreen::_syncOnFrameList(bool onArrival)
{
    // Works in stages: the gate, the frame's id list, a comparison with the local entries, and one
    // stored change at the end. Each wait lets the event loop close or destroy the screen, so self
    // is tested before isOpen afterwards; the other order would call a method on a destroyed
    // object. The record is not written before the last stage, so leaving early keeps the old
    // list.
    QPointer<FrameDetailScreen> self(this);
    if (!_onFrameConnected()) {
        if (isOpen()) {
            setStatusMessage(QStringLiteral("Connect to Wi-Fi to sync list"));
            QCoro::Task<void> guiding = _showConnectGuide();
            co_await std::move(guiding);
        }
        co_return;
    }
    if (!isOpen())
        co_return;
    // What another frame holds must never become this frame's list.
    QCoro::Task<FramePass> opening = _openFrame(FrameAct::read, QStringLiteral("List sync"));
    const FramePass pass = co_await std::move(opening);
    if (!self || !isOpen())
        co_return;
    if (!pass.mayGo()) {
        // A home frame is reached through the photo server, not an access point: the one the
        // computer happens to be on asks nothing of the user (the gate has logged its refusal).
        if (!onArrival || _frame.mode == FrameMode::standalone)
            _showRefusal(pass);
        co_return;
    }
    // Being let through to read is not enough to overwrite the record; that takes mayStore as
    // well. Without it the list stays as it was, with a log line and no message to the user.
    if (!pass.mayStore()) {
        logSync(QStringLiteral("List not synced: the access point does not say it is %1's").arg(_frame.displayName()));
        co_return;
    }
    // Keeps the progress text standing through the requests below. It is a local, so any way out
    // of the coroutine releases it.
    const auto busy = _holdProgress();
    setStatusMessage(QStringLiteral("Syncing On Frame list..."));
    const std::shared_ptr<FrameApClient> client = pass.client;
    QCoro::Task<ApAnswer> asking = client->get(QStringLiteral("/images"), 15000);
    const ApAnswer answer = co_await std::move(asking);
    if (!self || !isOpen())
        co_return;

    // With frame ids [a, b, c] and local ids [b, d], b is kept, d is dropped and counted as
    // removed, and a and c are added. The stored list becomes [b, a, c]: kept entries hold their
    // local order and new ones follow in the frame's order.
    if (answer.status == 200) {
        // The frame's ids in its order; a repeated id's later flag wins.
        QStringList frameIds;
        QHash<QString, bool> hasThumbnail;
        for (const FrameImageEntry& entry : parseFrameImageList(answer.body)) {
            if (!hasThumbnail.contains(entry.id))
                frameIds << entry.id;
            hasThumbnail.insert(entry.id, entry.hasThumbnail);
        }
        // A copy, because the loop over it waits for thumbnails and _frame may change during those
        // waits.
        const QList<SyncedImage> local = _frame.syncedImages;
        QStringList localIds;
        for (const SyncedImage& entry : local)
            localIds << entry.id;
        logSync(QStringLiteral("Frame has %1 images: %2").arg(frameIds.size()).arg(listed(frameIds)));
        logSync(QStringLiteral("Local has %1 images: %2").arg(localIds.size()).arg(listed(localIds)));

        QList<SyncedImage> kept;
        int removed = 0;
        int repaired = 0;
        for (const SyncedImage& entry : local) {
            if (!hasThumbnail.contains(entry.id)) {
                logSync(QStringLiteral("Local ID \"%1\" not found on frame - removing").arg(entry.id));
                ++removed;
                continue;
            }
            bool needsThumbnail = entry.originalPath.isEmpty();
            if (!needsThumbnail && !QFileInfo(entry.originalPath).isFile()) {
                logSync(QStringLiteral("Thumbnail file missing for %1: %2").arg(entry.id, entry.originalPath));
                needsThumbnail = true;
            }
            // A repair is tried only if the frame says it has a thumbnail. Without one, or when
            // the fetch fails, the entry is kept unchanged, because the photo itself is still on
            // the frame.
            if (needsThumbnail && hasThumbnail.value(entry.id)) {
                logSync(QStringLiteral("Repairing missing thumbnail for: %1").arg(entry.id));
                QCoro::Task<std::optional<QString>> fetching = _fetchThumbnailFromFrame(client, entry.id);
                const std::optional<QString> path = co_await std::move(fetching);
                if (!self || !isOpen())
                    co_return;
                if (path) {
                    // Orientation and sync time carry over, so a repaired photo does not look
                    // newly synced.
                    kept << SyncedImage{entry.id, *path, entry.orientation, entry.syncedAt, std::nullopt};
                    logSync(QStringLiteral("✅ Repaired thumbnail: %1").arg(*path));
                    ++repaired;
                    continue;
                }
            }
            kept << entry;
        }

        QSet<QString> keptIds;
        for (const SyncedImage& entry : kept)
            keptIds.insert(entry.id);
        QList<SyncedImage> added;
        // Whatever the frame holds and no kept entry covers is new to the list. A library photo
        // with the same id supplies its local path, which saves a request; if the library knows
        // the id but has no local path, the thumbnail is fetched after all.
        for (const QString& id : frameIds) {
            if (keptIds.contains(id))
                continue;
            QString path;
            for (const TaveloImageInfo& photo : _libraryImages) {
                if (photo.id == id) {
                    path = photo.localPath.value_or(QString());
                    break;
                }
            }
            if (!path.isEmpty()) {
                logSync(QStringLiteral("Matched frame ID \"%1\" with library image: %2").arg(id, path));
            } else {
                // Unlike the repair above, this asks without looking at the hasThumbnail flag. If
                // nothing comes, the photo is still added with an empty path, which a later sync
                // treats as a missing thumbnail.
                logSync(QStringLiteral("Fetching thumbnail from frame for: %1").arg(id));
                QCoro::Task<std::optional<QString>> fetching = _fetchThumbnailFromFrame(client, id);
                const std::optional<QString> fetched = co_await std::move(fetching);
                if (!self || !isOpen())
                    co_return;
                if (fetched) {
                    logSync(QStringLiteral("✅ Fetched thumbnail: %1").arg(*fetched));
                    path = *fetched;
                } else {
                    logSync(QStringLiteral("Adding image from frame: %1 (no thumbnail available)").arg(id));
                }
            }
            added << SyncedImage{id, path, _frame.orientation, _services.clock().now(), std::nullopt};
        }

        // Applied to the list as stored by then: a photo a send recorded meanwhile stays.
        const QSet<QString> readIds(localIds.cbegin(), localIds.cend());
        // Only ids read at the start may be dropped. If a send stores e while thumbnails load, the
        // list is [b, d, e]: d was read but not kept, so it goes, while e was not read and stays,
        // giving [b, e, a, c]. The captures are copies, so the change does not depend on this
        // coroutine's locals.
        QCoro::Task<void> saving = _changeFrame(
            [readIds, kept, added](FrameConfig& frame) {
                QHash<QString, SyncedImage> keptById;
                for (const SyncedImage& entry : kept)
                    keptById.insert(entry.id, entry);
                QList<SyncedImage> next;
                QSet<QString> ids;
                for (const SyncedImage& entry : frame.syncedImages) {
                    if (readIds.contains(entry.id) && !keptById.contains(entry.id))
                        continue; // no longer on the frame
                    next << keptById.value(entry.id, entry);
                    ids.insert(entry.id);
                }
                // If a was recorded by a send in the meantime, that entry stands and the added one
                // is skipped, so the id is not doubled.
                for (const SyncedImage& entry : added) {
                    if (!ids.contains(entry.id))
                        next << entry;
                }
                frame.syncedImages = next;
            },
            false);
        co_await std::move(saving);
        if (!self || !isOpen())
            co_return;
        const int total = static_cast<int>(_frame.syncedImages.size());
        QStringList parts;
        if (!added.isEmpty())
            parts << QStringLiteral("added %1").arg(added.size());
        if (removed > 0)
            parts << QStringLiteral("removed %1 stale").arg(removed);
        if (repaired > 0)
            parts << QStringLiteral("repaired %1 thumbnails").arg(repaired);
        setStatusMessage(syncSummary(parts, total));
        co_return;
    }

    // Firmware without "/images": at least the number of photos it holds.
    if (answer.status == 0)
        logSync(QStringLiteral("/images endpoint failed: %1").arg(answer.error));
    // Reached for any status but 200. Zero means there was no HTTP answer, and then the error text
    // is what gets logged.
    QCoro::Task<ApAnswer> checking = client->get(QStringLiteral("/command/status"), 10000);
    const ApAnswer status = co_await std::move(checking);
    if (!self || !isOpen())
        co_return;
    if (status.status != 200) {
        if (status.status == 0)
            logSync(QStringLiteral("Status fallback failed: %1").arg(status.error));
        setStatusMessage(QStringLiteral("✗ Sync failed"));
        co_return;
    }
    const qint64 cacheCount = findJsonInteger(status.body, QStringLiteral("cache_count")).value_or(0);
    // A count cannot say which photos differ, so a non-zero one is only shown and the list is left
    // alone: 12 on the frame against 10 entries reads "⚠ Frame: 12, Local: 10".
    if (cacheCount != 0) {
        setStatusMessage(QStringLiteral("⚠ Frame: %1, Local: %2").arg(cacheCount).arg(_frame.syncedImages.size()));
        co_return;
    }
    QCoro::Task<void> saving = _changeFrame([](FrameConfig& frame) { frame.syncedImages.clear(); }, false);
    co_await std::move(saving);
    if (self && isOpen())
        setStatusMessage(QStringLiteral("✓ Frame empty - list cleared"));
}

// Returns the saved file's path, or nothing if the request, the answer or the file fails. The
// screen may vanish during the request, so the target path is worked out before the wait and just
// parameters and locals are used after it; the self check is left to the caller.
QCoro::Task<std::optional<QString>> FrameDetailScreen::_fetchThumbnailFromFrame(std::shared_ptr<FrameApClient> client,
                                                                                QString imageId)
{
    const QString target = _frameThumbPath(imageId);
    // An id such as "a&b" goes out as "a%26b"; unencoded, the & would start a second query
    // parameter.
    const QString request = QStringLiteral("/thumb?id=") + QString::fromLatin1(QUrl::toPercentEncoding(imageId));
    logSync(QStringLiteral("Requesting thumbnail: %1").arg(client->url(request).toString()));
    QCoro::Task<ApAnswer> asking = client->get(request, 10000);
    const ApAnswer answer = co_await std::move(asking);
    if (answer.status == 0) {
        logSync(QStringLiteral("❌ Failed to fetch thumbnail for %1: %2").arg(imageId, answer.error));
        co_return std::nullopt;
    }
    logSync(QStringLiteral("Thumbnail response: %1, %2 bytes").arg(answer.status).arg(answer.body.size()));
    // A 200 with an empty body is refused too; saved as an empty file, it would pass the sync's
    // isFile test and not be repaired.
    if (answer.status != 200 || answer.body.isEmpty()) {
        logSync(QStringLiteral("⚠️ No thumbnail from frame: status=%1, size=%2")
                    .arg(answer.status)
                    .arg(answer.body.size()));
        co_return std::nullopt;
    }
    QFile file(target);
    // Evaluated left to right, stopping at the first failure: the folder, then the open, then the
    // write. A write shorter than the body counts as failed.
    if (!QDir().mkpath(QFileInfo(target).path()) || !file.open(QIODevice::WriteOnly)
        || file.write(answer.body) != answer.body.size()) {
        logSync(QStringLiteral("❌ Failed to fetch thumbnail for %1: %2").arg(imageId, file.errorString()));
        co_return std::nullopt;
    }
    logSync(QStringLiteral("Saved thumbnail: %1 (%2 bytes)").arg(target).arg(answer.body.size()));
    co_return target;
}

// --- one photo's actions ----------------------------------------------------------------------

QCoro::Task<void> FrameDetailScreen::_showOnFrameTileMenu(SyncedImage photo, std::optional<QPoint> position,
                                                          bool connected)
{
    QPointer<FrameDetailScreen> self(this);
    // Global coordinates, as QMenu::exec expects; the window's centre serves when the caller has
    // no position.
    QPoint at = window()->mapToGlobal(window()->rect().center());
    if (position)
        at = *position;
    QStringList labels;
    if (connected)
        labels << kFrameThis;
    labels << kDelete;
    std::optional<QString> chosen;
    // When set, this hook replaces the real menu. It gets the same place and labels and answers
    // with a label, or with nothing for no choice.
    if (_seams.tileMenu) {
        chosen = _seams.tileMenu(this, at, labels);
    } else {
        QMenu menu(this);
        menu.setObjectName(QStringLiteral("onFrameTileMenu"));
        if (connected)
            menu.addAction(theme::icon(QStringLiteral("wallpaper")), kFrameThis);
        QAction* remove =
            menu.addAction(theme::icon(QStringLiteral("delete"), QColor::fromRgba(theme::kError)), kDelete);
        remove->setProperty("destructive", true);
        // exec runs its own event loop until the menu closes, so the screen can be closed or
        // destroyed meanwhile; hence the test that follows.
        if (QAction* picked = menu.exec(at))
            chosen = picked->text();
    }
    if (!self || !isOpen() || !chosen)
        co_return;
    if (*chosen == kFrameThis) {
        QCoro::Task<void> framing = _frameSyncedImage(photo);
        co_await std::move(framing);
    } else if (*chosen == kDelete) {
        QCoro::Task<void> deleting = _deleteFromFrame(photo);
        co_await std::move(deleting);
    }
}

QCoro::Task<void> FrameDetailScreen::_frameSyncedImage(SyncedImage photo)
{
    if (!_onFrameConnected())
        co_return;
    QPointer<FrameDetailScreen> self(this);
    const auto busy = _holdProgress();
    setStatusMessage(QStringLiteral("Framing %1...").arg(photo.id));
    // The id travels with the pin request, so it is checked before the gate is opened and an unfit
    // one leads to no request.
    if (!isHeaderSafe(photo.id)) {
        setStatusMessage(QStringLiteral("✗ Error: the photo's id cannot be sent to the frame"));
        co_return;
    }
    QCoro::Task<std::optional<FramePass>> opening = _openOrRefuse(FrameAct::send, QStringLiteral("Frame This Photo"));
    const std::optional<FramePass> pass = co_await std::move(opening);
    // Between this wait and the next self check just the pass and the photo are used, since the
    // screen may be gone by now.
    if (!pass)
        co_return;
    QCoro::Task<ApAnswer> pinning = pass->client->postEmpty(QStringLiteral("/command/pin"), 10000, photo.id.toLatin1());
    const ApAnswer answer = co_await std::move(pinning);
    if (!self || !isOpen())
        co_return;
    if (answer.status == 200)
        setStatusMessage(QStringLiteral("✓ Framed: %1").arg(photo.id));
    else if (answer.status != 0)
        setStatusMessage(QStringLiteral("✗ Failed: %1").arg(answer.status));
    else
        setStatusMessage(QStringLiteral("✗ Error: %1").arg(answer.error));
}

QCoro::Task<void> FrameDetailScreen::_deleteFromFrame(SyncedImage photo)
{
    QPointer<FrameDetailScreen> self(this);
    bool connected = _onFrameConnected();
    const QString body = deleteQuestion(connected);
    const ConfirmDialog::Look look{QStringLiteral("delete"), theme::kError, theme::kError};
    QCoro::Task<bool> asking = ConfirmDialog::ask(this, QStringLiteral("Delete Photo?"), body, kDelete, look);
    const bool yes = co_await std::move(asking);
    if (!self || !isOpen() || !yes)
        co_return;
    // The computer may have moved to another frame while the question was open.
    connected = connected && _onFrameConnected();
    // The value can only have gone from true to false. If the frame came into reach while the
    // question was open, the list alone is changed, as that is what the user agreed to.
    if (!connected) {
        QCoro::Task<void> removing = _removeFromGallery(photo);
        co_await std::move(removing);
        // Replaces the text that _removeFromGallery has just set.
        if (self && isOpen())
            setStatusMessage(QStringLiteral("✓ Removed from list"));
        co_return;
    }
    const auto busy = _holdProgress();
    setStatusMessage(QStringLiteral("Deleting from frame..."));
    if (!isHeaderSafe(photo.id)) {
        setStatusMessage(QStringLiteral("✗ Delete error: the photo's id cannot be sent to the frame"));
        co_return;
    }
    // Another frame would delete a photo of its own of that name; the entry stays.
    QCoro::Task<std::optional<FramePass>> opening = _openOrRefuse(FrameAct::send, QStringLiteral("Delete"));
    const std::optional<FramePass> pass = co_await std::move(opening);
    if (!pass)
        co_return;
    QCoro::Task<ApAnswer> deleting =
        pass->client->postEmpty(QStringLiteral("/command/delete"), 10000, photo.id.toLatin1());
    const ApAnswer answer = co_await std::move(deleting);
    if (!self || !isOpen())
        co_return;
    if (answer.status == 0) {
        setStatusMessage(QStringLiteral("✗ Delete error: %1").arg(answer.error));
        co_return;
    }
    if (answer.status != 200) {
        setStatusMessage(QStringLiteral("✗ Delete failed: %1").arg(answer.status));
        co_return;
    }
    // The entry goes only after the frame has answered 200. On the failures above it stays in the
    // list, so the delete can be tried again.
    QCoro::Task<void> removing = _removeFromGallery(photo);
    co_await std::move(removing);
    if (self && isOpen())
        setStatusMessage(QStringLiteral("✓ Deleted"));
}

// Changes the list and nothing on the frame. Matching is by id alone, so all entries with that id
// go, whatever their other fields hold.
QCoro::Task<void> FrameDetailScreen::_removeFromGallery(SyncedImage photo)
{
    QPointer<FrameDetailScreen> self(this);
    const QString id = photo.id;
    QCoro::Task<void> saving = _changeFrame(
        [id](FrameConfig& frame) {
            frame.syncedImages.removeIf([&id](const SyncedImage& entry) { return entry.id == id; });
        },
        false);
    co_await std::move(saving);
    if (self && isOpen())
        setStatusMessage(QStringLiteral("✓ Removed from synced photos"));
}

} // namespace tavelo
