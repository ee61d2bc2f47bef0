#pragma once
// The photos of one burst group on the remote photo server, to tidy it up:
// make another photo the primary one, take photos out, reject them, dissolve
// the group or merge it with another (BurstGroupPickerDialog). Every change
// is made on the server; a change that ends the group runs its callback,
// closes the dialog and confirms in a window notice. The remote library
// opens it from a burst tile and waits until it closes:
//
//     BurstGroupDialog::Callbacks callbacks;
//     callbacks.onImageTap = [this](const QString& path) { /* open the editor on path */ };
//     callbacks.onUngrouped = [this] { startGuarded(_loadRemoteImages()); };
//     ... onPrimaryChanged, onRejected, onMerged likewise
//     QCoro::Task<> showing = BurstGroupDialog::open(this, _remoteServer(), groupId, answer["alternates"], callbacks);
//     co_await std::move(showing);
//
// `server` is the page's way to the remote server; each call asks it anew, so
// a server lost or switched meanwhile fails the call with why, instead of
// reaching a client that is gone or the server standing in. A click
// on a photo closes the dialog before onImageTap runs. Thumbnails come from
// the server at its default size, without the library's cache.

#include "tavelo_shared/util/json_fwd.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;

namespace tavelo {

struct Notice;
class ServerHandle;
class Spinner;
class ThumbnailLoader;

namespace burst_dialog_detail {
class PhotoTile;
class HoverPreview;
} // namespace burst_dialog_detail

class BurstGroupDialog : public QDialog
{
    Q_OBJECT
public:
    static constexpr int kContentWidth = 600;
    static constexpr int kContentHeight = 400;
    static constexpr int kColumns = 4;
    static constexpr int kSpacing = 8;
    static constexpr int kPreviewSize = 250;

    struct Callbacks {
        std::function<void(const QString& path)> onImageTap;
        std::function<void()> onPrimaryChanged;
        std::function<void()> onUngrouped;
        std::function<void()> onRejected;
        std::function<void()> onMerged;
    };

    // One photo of the group as the server's "alternates" list gives it.
    struct Photo {
        QString path;
        bool isBestPick = false;
        QString name; // "name", empty when absent
    };

    // `alternates`: the server's list of maps with "path" and "is_best_pick";
    // items without a "path" are left out.
    BurstGroupDialog(QString groupId, const Json& alternates, std::shared_ptr<ServerHandle> server, Callbacks callbacks,
                     QWidget* parent = nullptr);
    ~BurstGroupDialog() override;

    // Shows the dialog window-modal over `parent` and completes once it closed.
    static QCoro::Task<> open(QWidget* parent, std::shared_ptr<ServerHandle> server, QString groupId, Json alternates,
                              Callbacks callbacks);

    static QList<Photo> photosOf(const Json& alternates);

    const QList<Photo>& photos() const { return _photos; }
    bool isBusy() const { return _isBusy; }
    const QSet<QString>& rejectedPaths() const { return _rejectedPaths; }
    const QSet<QString>& ungroupedPaths() const { return _ungroupedPaths; }
    std::optional<int> hoveredIndex() const { return _hoveredIndex; }
    void setHoveredIndex(std::optional<int> index);
    ThumbnailLoader* thumbnails() const { return _thumbnails; }
    QWidget* tile(int index) const;
    QWidget* preview() const;

    QCoro::Task<> _setPrimary(QString path);
    QCoro::Task<> _ungroupImage(QString path);
    QCoro::Task<> _rejectImage(QString path);
    QCoro::Task<> _mergeWithGroup();
    QCoro::Task<> _rejectAll();
    QCoro::Task<> _ungroup();

    // Opens the picker; tests replace it to choose without a dialog.
    using PickGroup = std::function<QCoro::Task<std::optional<QString>>(
        QWidget* parent, std::shared_ptr<ServerHandle> server, Json groups)>;
    void setGroupPicker(PickGroup pick) { _pickGroup = std::move(pick); }

    // The tile's click, not on one of its buttons.
    void tapPhoto(int index);

signals:
    void busyChanged(bool busy);

private:
    friend class burst_dialog_detail::PhotoTile;
    friend class burst_dialog_detail::HoverPreview;

    ServerHandle& server() const; // throws ServerError without a remote server
    // One server call inside the busy frame; true when it succeeded. A failure
    // shows `failurePrefix` and the error's text.
    using Call = std::function<QCoro::Task<>(ServerHandle& server)>;
    QCoro::Task<bool> runCall(Call call, QString failurePrefix);
    void setBusy(bool busy);
    void closeWithMessage(const std::function<void()>& callback, const Notice& notice);
    void showFailure(const QString& prefix, const std::exception& error);
    void refreshTiles();

    QString _groupId;
    QList<Photo> _photos;
    std::shared_ptr<ServerHandle> _server;
    Callbacks _callbacks;
    PickGroup _pickGroup;

    bool _isBusy = false;
    QSet<QString> _rejectedPaths;
    QSet<QString> _ungroupedPaths;
    std::optional<int> _hoveredIndex;

    ThumbnailLoader* _thumbnails = nullptr;
    QList<burst_dialog_detail::PhotoTile*> _tiles;
    burst_dialog_detail::HoverPreview* _preview = nullptr;
    Spinner* _busySpinner = nullptr;
    QPushButton* _merge = nullptr;
    QPushButton* _rejectAllButton = nullptr;
    QPushButton* _ungroupAll = nullptr;
};

// The server's other burst groups, most similar first, to merge a group into;
// closes with the chosen group's identifier.
class BurstGroupPickerDialog : public QDialog
{
    Q_OBJECT
public:
    static constexpr int kContentWidth = 450;
    static constexpr int kContentHeight = 350;

    // `groups`: maps with "group_id", "count", "best_pick_path" and an optional
    // "similarity" (percent), shown in the given order.
    BurstGroupPickerDialog(const Json& groups, std::shared_ptr<ServerHandle> server, QWidget* parent = nullptr);

    static QCoro::Task<std::optional<QString>> pick(QWidget* parent, std::shared_ptr<ServerHandle> server, Json groups);

    std::optional<QString> chosen() const { return _chosen; }
    void choose(const QString& groupId);
    ThumbnailLoader* thumbnails() const { return _thumbnails; }

private:
    std::optional<QString> _chosen;
    ThumbnailLoader* _thumbnails = nullptr;
};

} // namespace tavelo
