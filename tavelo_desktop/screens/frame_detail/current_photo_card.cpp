/*
 * Draws the photo a frame shows now, with its texts and chips, from a model handed in whole. The
 * constructor builds the widgets once; after that `setModel` updates them and, for a changed
 * picture, sizes the photo area and starts a load. A load creates a view for a file or a remote
 * path, and the view's signal comes back through `_viewReady`, which puts it in place of the one
 * shown. Two pointers carry this state: `_view` is on show, `_coming` waits hidden beneath it.
 * `_refreshLoading` derives spinner, placeholder and hint from them, so it has to follow each
 * change to either.
 */
#include "tavelo_desktop/screens/frame_detail/current_photo_card.h"

#include "tavelo_desktop/widgets/cropped_file_thumbnail.h"
#include "tavelo_desktop/widgets/elided_label.h"
#include "tavelo_desktop/widgets/flow_layout.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/remote_thumbnail_loader.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/tappable_frame.h"
#include "tavelo_desktop/widgets/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tavelo {

// Each division drops the remainder: 7199 seconds are 119 minutes and read "1h ago", and 47 hours
// read "1d ago". A time ahead of `now` gives negative seconds, which the first test catches.
QString formatTimeAgo(const QDateTime& time, const QDateTime& now)
{
    const qint64 seconds = time.secsTo(now);
    if (seconds < 60)
        return QStringLiteral("just now");
    const qint64 minutes = seconds / 60;
    if (minutes < 60)
        return QStringLiteral("%1m ago").arg(minutes);
    const qint64 hours = minutes / 60;
    if (hours < 24)
        return QStringLiteral("%1h ago").arg(hours);
    return QStringLiteral("%1d ago").arg(hours / 24);
}

// A name of exactly 20 characters stays whole; one of 21 becomes 17 plus three dots, so the result
// is at most 20 long.
QString truncateImageName(const QString& name)
{
    return name.size() > 20 ? name.left(17) + QStringLiteral("...") : name;
}

namespace {

QColor dim(qreal opacity)
{
    QColor c = QColor::fromRgba(theme::kText);
    c.setAlphaF(opacity);
    return c;
}

// The same radius is written as 10px in the style sheet of `#currentPhoto`; the two must change
// together, or the picture's corners no longer match the area behind it.
constexpr qreal kCornerRadius = 10;
constexpr int kSpinnerSize = 24;

// What the photo area shows without a picture.
QWidget* waitingPlaceholder(QWidget* parent)
{
    auto* box = new QWidget(parent);
    // Lets clicks fall through to the tappable frame beneath; without it the placeholder would
    // swallow them.
    box->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* column = new QVBoxLayout(box);
    column->setAlignment(Qt::AlignCenter);
    column->setSpacing(8);
    column->addWidget(iconLabel(QStringLiteral("image"), dim(0.25), 40, box), 0, Qt::AlignHCenter);
    column->addWidget(
        styledLabel(QStringLiteral("Waiting for first photo"), theme::TextRole::BodySmall, dim(0.45), box, false), 0,
        Qt::AlignHCenter);
    return box;
}

// Whether a picture view has its answer: a picture, or its placeholder.
bool hasAnswer(const QWidget* view)
{
    // A file that ended in its placeholder counts as answered too, so a failed load still ends the
    // wait.
    if (const auto* file = qobject_cast<const CroppedFileThumbnail*>(view))
        return file->isLoaded() || file->showsPlaceholder();
    // Anything but loading is an answer, failure included.
    if (const auto* remote = qobject_cast<const RemoteThumbnailLoader*>(view))
        return remote->state() != ThumbnailView::State::loading;
    return true;
}

// Stricter than `hasAnswer`: a failed load has its answer but no picture, so it gets no edit hint
// and is not counted as a load.
bool showsPicture(const QWidget* view)
{
    if (const auto* file = qobject_cast<const CroppedFileThumbnail*>(view))
        return file->isLoaded();
    if (const auto* remote = qobject_cast<const RemoteThumbnailLoader*>(view))
        return remote->state() == ThumbnailView::State::loaded && !remote->picture().isNull();
    return false;
}

bool showsItsPlaceholder(const QWidget* view)
{
    if (const auto* file = qobject_cast<const CroppedFileThumbnail*>(view))
        return file->showsPlaceholder();
    if (const auto* remote = qobject_cast<const RemoteThumbnailLoader*>(view))
        return remote->showsPlaceholder();
    return false;
}

QPushButton* chip(const QString& icon, const QString& text, QRgb color, QWidget* parent)
{
    auto* button = new QPushButton(theme::icon(icon, QColor::fromRgba(color)), text, parent);
    button->setCursor(Qt::PointingHandCursor);
    button->setIconSize(QSize(14, 14));
    // One colour in four strengths, in the order of the placeholders: full for the text, 0.1 for
    // the fill, 0.35 for the border and 0.2 for the fill under the pointer.
    button->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3;"
                       " border-radius: 12px; padding: 3px 10px; font-size: 12px; font-weight: 600; }"
                       "QPushButton:hover { background: %4; }")
            .arg(theme::rgba(color, 1.0), theme::rgba(color, 0.1), theme::rgba(color, 0.35), theme::rgba(color, 0.2)));
    return button;
}

} // namespace

CurrentPhotoCard::CurrentPhotoCard(Actions actions, QWidget* parent) : QFrame(parent), _actions(std::move(actions))
{
    // The style sheet selects by this name, so its border and background stay off the child
    // widgets. Renaming one without the other loses the look; the same holds for the other named
    // parts below.
    setObjectName(QStringLiteral("currentPhotoCard"));
    setStyleSheet(QStringLiteral("#currentPhotoCard { background: %1; border: 1px solid %2; border-radius: 12px; }")
                      .arg(theme::rgba(theme::kTileFill, 0.6), theme::rgba(theme::kText, 0.08)));

    auto* heading = new QHBoxLayout;
    heading->setSpacing(8);
    heading->addWidget(iconLabel(QStringLiteral("image"), QColor::fromRgba(theme::kAccent), 18, this));
    heading->addWidget(styledLabel(QStringLiteral("Now Displaying"), theme::TextRole::TitleSmall,
                                   QColor::fromRgba(theme::kText), this, false));
    heading->addStretch(1);
    _next = chip(QStringLiteral("skip_next"), QStringLiteral("Next"), theme::kAccent, this);
    _next->setToolTip(QStringLiteral("Show the next photo"));
    // The callback is looked up at the click, so an action left empty makes the chip do nothing
    // instead of throwing.
    connect(_next, &QPushButton::clicked, this, [this] {
        if (_actions.onNext)
            _actions.onNext();
    });
    heading->addWidget(_next);

    _photoBox = new QWidget(this);
    _photoBox->setMinimumWidth(0);
    // Ignored lets the layout give the box whatever width there is, without regard to its content;
    // the height is fixed because `_sizePhotoArea` works it out from that width.
    _photoBox->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    _photo = new TappableFrame(_photoBox);
    _photo->setObjectName(QStringLiteral("currentPhoto"));
    _photo->setFocusPolicy(Qt::NoFocus);
    _photo->setStyleSheet(QStringLiteral("#currentPhoto { background: %1; border-radius: 10px; }")
                              .arg(theme::rgba(theme::kBackground, 0.9)));
    // A tap is passed on whatever the model's `tapToEdit` says; that flag steers the cursor, the
    // tool tip and the hint.
    _photo->onTap = [this] {
        if (_actions.onTap)
            _actions.onTap();
    };
    _placeholder = waitingPlaceholder(_photo);
    _spinner = new Spinner(kSpinnerSize, _photo);
    _spinner->hide();
    _tapHint = new QWidget(_photo);
    _tapHint->setObjectName(QStringLiteral("tapHint"));
    _tapHint->setAttribute(Qt::WA_TransparentForMouseEvents);
    _tapHint->setStyleSheet(
        QStringLiteral("#tapHint { background: %1; border-radius: 6px; }").arg(theme::rgba(0xFF000000, 0.6)));
    auto* hintRow = new QHBoxLayout(_tapHint);
    hintRow->setContentsMargins(6, 3, 8, 3);
    hintRow->setSpacing(4);
    hintRow->addWidget(iconLabel(QStringLiteral("edit"), dim(0.9), 12, _tapHint));
    hintRow->addWidget(
        styledLabel(QStringLiteral("Tap to edit"), theme::TextRole::LabelSmall, dim(0.9), _tapHint, false));
    _tapHint->hide();

    _name = new ElidedLabel(QString(), this);
    theme::textStyle(theme::TextRole::BodyMedium).applyTo(_name);
    _name->setObjectName(QStringLiteral("currentName"));
    _sent = styledLabel(QString(), theme::TextRole::BodySmall, dim(0.55), this, false);
    _sent->setObjectName(QStringLiteral("currentSent"));
    auto* facts = new QVBoxLayout;
    facts->setSpacing(2);
    facts->addWidget(_name);
    facts->addWidget(_sent);
    _unframe = chip(QStringLiteral("cancel"), QStringLiteral("Unframe"), theme::kOrange, this);
    _unframe->setToolTip(QStringLiteral("Stop showing this photo and resume the rotation"));
    connect(_unframe, &QPushButton::clicked, this, [this] {
        if (_actions.onUnframe)
            _actions.onUnframe();
    });
    _pending = new QWidget(this);
    _pending->setObjectName(QStringLiteral("settingsPending"));
    _pending->setStyleSheet(
        QStringLiteral("#settingsPending { background: %1; border: 1px solid %2; border-radius: 10px; }")
            .arg(theme::rgba(theme::kAmber, 0.12), theme::rgba(theme::kAmber, 0.4)));
    _pending->setToolTip(QStringLiteral("Settings will sync on next scheduled wake or power button tap"));
    auto* pendingRow = new QHBoxLayout(_pending);
    pendingRow->setContentsMargins(8, 3, 10, 3);
    pendingRow->setSpacing(4);
    pendingRow->addWidget(iconLabel(QStringLiteral("sync"), QColor::fromRgba(theme::kAmber), 13, _pending));
    pendingRow->addWidget(styledLabel(QStringLiteral("Settings pending"), theme::TextRole::LabelSmall,
                                      QColor::fromRgba(theme::kAmber), _pending, false));
    // The chips under the name, wrapping: the rail is narrow and the name may be long.
    _chips = new QWidget(this);
    auto* chips = new FlowLayout(_chips, 8);
    chips->addWidget(_unframe);
    chips->addWidget(_pending);
    auto* footer = new QVBoxLayout;
    footer->setSpacing(8);
    footer->addLayout(facts);
    footer->addWidget(_chips);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 14, 16, 16);
    column->setSpacing(12);
    column->addLayout(heading);
    column->addWidget(_photoBox);
    column->addLayout(footer);

    // Brings the widgets into the state of an empty model: placeholder shown, name, time and chips
    // hidden. It must come last, as it touches nearly everything built above.
    setModel(Model{});
}

CurrentPhotoCard::~CurrentPhotoCard() = default;

void CurrentPhotoCard::setModel(const Model& model)
{
    // Has to be worked out before `_model` is overwritten. The `_hasModel` test makes the first
    // call count as new: an empty model equals the initial `_model`, and the photo area would
    // otherwise get no size. A changed orientation counts as a new picture too.
    const bool newPicture = !_hasModel || !model.samePicture(_model);
    _model = model;
    _hasModel = true;
    _next->setVisible(model.showNext);
    _photo->setCursor(model.tapToEdit ? Qt::PointingHandCursor : Qt::ArrowCursor);
    _photo->setToolTip(model.tapToEdit ? QStringLiteral("Edit this photo") : QString());
    _name->setVisible(model.name.has_value());
    _name->setFullText(model.name.value_or(QString()));
    _unframe->setVisible(model.pinned);
    _pending->setVisible(model.settingsPending);
    // Hides the whole row when both chips are hidden, so that the footer keeps no gap for it.
    _chips->setVisible(model.pinned || model.settingsPending);
    refreshTimes();
    if (newPicture) {
        _sizePhotoArea();
        _loadPicture();
    } else {
        // The picture stays, but `tapToEdit` may have changed, and the hint depends on it.
        _refreshLoading();
    }
}

void CurrentPhotoCard::retryFailedPicture()
{
    // The cast gives null for a file's view and for no view at all, so both leave this method
    // early.
    const auto* remote = qobject_cast<const RemoteThumbnailLoader*>(_view);
    if (!_hasModel || _coming || !remote || remote->state() != ThumbnailView::State::failed)
        return;
    // Removing the failed view first makes the new loader take the `_view` place. Kept, it would
    // stay on show with the new one hidden as `_coming`.
    delete _view;
    _view = nullptr;
    _loadPicture();
}

// No timer here calls this; between two models the text ages unless the owner calls it. `secsTo`
// compares points in time, so the zone of the model's time does not matter.
void CurrentPhotoCard::refreshTimes()
{
    const QDateTime now = _actions.now ? _actions.now() : QDateTime::currentDateTimeUtc();
    _sent->setVisible(_model.time.has_value());
    if (_model.time)
        _sent->setText(QStringLiteral("Sent ") + formatTimeAgo(*_model.time, now));
}

void CurrentPhotoCard::_loadPicture()
{
    // Drops a picture still on its way for an earlier model. Deleting the view also ends its
    // connection, so its late answer cannot replace the newer picture.
    delete _coming;
    _coming = nullptr;
    // A photo the frame holds without a known original has no path: the placeholder shows.
    QWidget* view = _model.path.isEmpty() ? nullptr : _makeView();
    // No view also comes back for the placeholder kind and for a remote picture without a cache or
    // fetch function. The picture shown before is then removed as well.
    if (!view) {
        _showPlaceholder();
        return;
    }
    // The photo frame has no layout, so views are placed by hand. `setModel` sizes the area before
    // loading, which makes these measures current.
    view->setGeometry(0, 0, _photo->width(), _photo->height());
    // The picture shown stays, under a spinner, until the next one is there.
    if (_view) {
        _coming = view;
        view->hide();
    } else {
        _view = view;
        view->show();
    }
    // Covers a view that had its answer before its signal was connected. It must follow the
    // assignment above, because `_viewReady` ignores a view that is neither `_view` nor `_coming`.
    _viewReady(view);
    // Still needed after the call above, which returns early while the view is loading and would
    // leave the spinner off.
    _refreshLoading();
}

QWidget* CurrentPhotoCard::_makeView()
{
    if (_model.picture == Picture::file) {
        auto* file = new CroppedFileThumbnail(_model.path, _model.crop, kDecodeWidth, waitingPlaceholder, _photo);
        file->setObjectName(QStringLiteral("currentPicture"));
        file->setAttribute(Qt::WA_TransparentForMouseEvents);
        file->setCornerRadius(kCornerRadius);
        connect(file, &CroppedFileThumbnail::loaded, this, [this, file] { _viewReady(file); });
        return file;
    }
    if (_model.picture != Picture::remote || !_actions.thumbnailCache || !_actions.fetchRemote)
        return nullptr;
    RemoteThumbnailLoader::Options options = RemoteThumbnailLoader::frameDetail(kSpinnerSize);
    options.look.decodeWidth = kDecodeWidth;
    options.look.cornerRadius = kCornerRadius;
    // The loader's function gets its own copies of the fetch action and the path, so a later model
    // cannot change what this view asks for.
    const auto fetch = _actions.fetchRemote;
    const QString path = _model.path;
    // The cache key carries the decode width beside the path, so it must be the width set in the
    // options.
    auto* remote =
        new RemoteThumbnailLoader([fetch, path] { return fetch(path); }, *_actions.thumbnailCache,
                                  remoteThumbnailKey(path, kDecodeWidth), waitingPlaceholder(nullptr), options, _photo);
    remote->setObjectName(QStringLiteral("currentPicture"));
    remote->setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(remote, &ThumbnailView::changed, this, [this, remote] { _viewReady(remote); });
    return remote;
}

void CurrentPhotoCard::_viewReady(QWidget* view)
{
    // Signals may come several times and before the answer is there; those are ignored until the
    // view has one.
    if (!hasAnswer(view) || (view != _view && view != _coming))
        return;
    // The old picture goes only now, so the area is not blank in between. A failed load takes over
    // too, and its own placeholder replaces the old picture. The signal's sender is the new view,
    // so deleting the old one here is not deleting the sender.
    if (view == _coming) {
        delete _view;
        _view = _coming;
        _coming = nullptr;
        _view->show();
    }
    // Counted once per picture, however often its view draws it anew.
    if (showsPicture(view) && !view->property("counted").toBool()) {
        // The mark sits on the view itself, so a view made later starts unmarked and is counted
        // again, even for the same path.
        view->setProperty("counted", true);
        ++_pictureLoads;
    }
    _refreshLoading();
}

void CurrentPhotoCard::_showPlaceholder()
{
    delete _coming;
    _coming = nullptr;
    delete _view;
    _view = nullptr;
    _refreshLoading();
}

void CurrentPhotoCard::_refreshLoading()
{
    // The remote view turns its own spinner while it is the only picture; a
    // file's decode, or a picture on its way under the shown one, turns the card's.
    const bool decoding = _view && qobject_cast<CroppedFileThumbnail*>(_view) && !hasAnswer(_view);
    _spinner->setVisible(_coming || decoding);
    // A newly made view lies above its older siblings; without raising, it would cover the spinner
    // and the hint.
    _spinner->raise();
    // The card's own placeholder stands in only while there is no view; a view without a picture
    // shows its own.
    _placeholder->setVisible(!_view);
    _tapHint->setVisible(_model.tapToEdit && _view && showsPicture(_view));
    _tapHint->raise();
}

bool CurrentPhotoCard::showsPlaceholder() const
{
    // `isVisibleTo` asks whether the widget would show if the card did, so the answer holds while
    // the card itself is hidden.
    return _placeholder->isVisibleTo(this) || (_view && showsItsPlaceholder(_view));
}

bool CurrentPhotoCard::isLoadingPicture() const
{
    const auto* remote = qobject_cast<const RemoteThumbnailLoader*>(_view);
    return _spinner->isVisibleTo(this) || (remote && remote->showsSpinner());
}

// The label keeps its last text when a model has no time, so a hidden label has to read as empty.
QString CurrentPhotoCard::sentText() const { return _sent->isVisibleTo(this) ? _sent->text() : QString(); }
QString CurrentPhotoCard::nameText() const { return _model.name.value_or(QString()); }
QWidget* CurrentPhotoCard::photoArea() const { return _photo; }

void CurrentPhotoCard::_sizePhotoArea()
{
    const double ratio = _model.landscape ? 4.0 / 3.0 : 3.0 / 4.0;
    // 32 is the card's left and right margins, 16 each. The lower bound of 120 keeps the area
    // usable in a very narrow rail.
    const int available = qMax(120, _photoBox->width() > 0 ? _photoBox->width() : width() - 32);
    int w = available;
    int h = static_cast<int>(w / ratio);
    // The height limit wins over the width. Landscape in 500 pixels would be 375 high, so it
    // becomes 426 by 320, starting 37 from the left. Portrait in 300 would be 400 high and becomes
    // 240 by 320, starting at 30.
    if (h > kMaxPhotoHeight) {
        h = kMaxPhotoHeight;
        w = static_cast<int>(h * ratio);
    }
    _photoBox->setFixedHeight(h);
    _photo->setGeometry((available - w) / 2, 0, w, h);
    // The waiting view is resized as well, so that it fits when it takes over.
    for (QWidget* view : {_view, _coming})
        if (view)
            view->setGeometry(0, 0, w, h);
    _placeholder->setGeometry(0, 0, w, h);
    _spinner->move((w - kSpinnerSize) / 2, (h - kSpinnerSize) / 2);
    // The hint must take its size first, as its place, 8 pixels in from the lower right corner, is
    // counted from its width and height.
    _tapHint->adjustSize();
    _tapHint->move(w - _tapHint->width() - 8, h - _tapHint->height() - 8);
}

void CurrentPhotoCard::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    // Only places and sizes change here; the picture is not loaded again.
    _sizePhotoArea();
}

} // namespace tavelo
