#pragma once
// "Now Displaying": the photo the frame shows now in the right rail, with its
// name, how long ago it was sent, "Next" while the frame is reached through a
// photo server, "Unframe" for a pinned photo and the "Settings pending"
// badge. The page works out what to show; the card only draws it: a file
// through its saved crop (CroppedFileThumbnail), the remote server's picture
// through a RemoteThumbnailLoader. A model whose picture is unchanged updates
// the texts without loading it again; a new picture replaces the shown one
// once it is there.

#include "tavelo_shared/models/crop_parameters.h"

#include <QByteArray>
#include <QDateTime>
#include <QFrame>
#include <QImage>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace tavelo {

class ElidedLabel;
class ImageSourceManager;
class Spinner;
class TappableFrame;

// "just now" under a minute (and for a time ahead), then whole minutes, hours, days.
QString formatTimeAgo(const QDateTime& time, const QDateTime& now);
// Longer than 20 characters: the first 17 and "...".
QString truncateImageName(const QString& name);

class CurrentPhotoCard : public QFrame
{
    Q_OBJECT
public:
    static constexpr int kDecodeWidth = 800;
    static constexpr int kMaxPhotoHeight = 320;

    enum class Picture { placeholder, file, remote };

    struct Model {
        bool showNext = false;
        bool landscape = true;
        Picture picture = Picture::placeholder;
        QString path;                       // the file, or the remote server's path
        std::optional<CropParameters> crop; // a file's saved crop (pickThumbnailCrop)
        bool tapToEdit = false;
        std::optional<QString> name; // shortened already
        std::optional<QDateTime> time;
        bool pinned = false;
        bool settingsPending = false;

        bool samePicture(const Model& other) const
        {
            return picture == other.picture && path == other.path && crop == other.crop && landscape == other.landscape;
        }
    };

    struct Actions {
        std::function<void()> onNext;
        std::function<void()> onUnframe;
        std::function<void()> onTap;
        // The remote server's bytes of a path, kept in `thumbnailCache` under "<path>:800".
        std::function<QCoro::Task<QByteArray>(QString path)> fetchRemote;
        ImageSourceManager* thumbnailCache = nullptr;
        std::function<QDateTime()> now;
    };

    CurrentPhotoCard(Actions actions, QWidget* parent = nullptr);
    ~CurrentPhotoCard() override;

    void setModel(const Model& model);
    const Model& model() const { return _model; }
    // Keeps "Sent … ago" current.
    void refreshTimes();
    // Asks again for a picture that could not be had (the remote server was
    // away and answers again); one shown or on its way is left alone.
    void retryFailedPicture();

    // For tests and the look of the page.
    bool showsPlaceholder() const;
    bool isLoadingPicture() const;
    QString sentText() const;
    QString nameText() const;
    QPushButton* nextChip() const { return _next; }
    QPushButton* unframeChip() const { return _unframe; }
    QWidget* pendingBadge() const { return _pending; }
    QWidget* photoArea() const;
    int pictureLoads() const { return _pictureLoads; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _loadPicture();
    QWidget* _makeView();
    void _viewReady(QWidget* view);
    void _showPlaceholder();
    void _refreshLoading();
    void _sizePhotoArea();

    Actions _actions;
    Model _model;
    bool _hasModel = false;
    int _pictureLoads = 0;

    QPushButton* _next = nullptr;
    QWidget* _photoBox = nullptr; // the row the photo is centred in; follows the card's width
    TappableFrame* _photo = nullptr;
    QWidget* _view = nullptr;   // the picture shown
    QWidget* _coming = nullptr; // the next picture, while it loads under the shown one
    QWidget* _placeholder = nullptr;
    Spinner* _spinner = nullptr;
    QWidget* _tapHint = nullptr;
    ElidedLabel* _name = nullptr;
    QLabel* _sent = nullptr;
    QWidget* _chips = nullptr; // "Unframe" and "Settings pending"
    QPushButton* _unframe = nullptr;
    QWidget* _pending = nullptr;
};

} // namespace tavelo
