#include "tavelo_desktop/screens/frame_detail/current_photo_card.h"

#include "tavelo_desktop/widgets/elided_label.h"
#include "tavelo_desktop/widgets/flow_layout.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/tappable_frame.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/thumbnail_loader.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace tavelo {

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

// The picture cut to fill `size` (cover), with rounded corners.
QPixmap coverPixmap(const QImage& image, const QSize& size, qreal ratio)
{
    QPixmap out(size * ratio);
    out.setDevicePixelRatio(ratio);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), 10, 10);
    painter.setClipPath(clip);
    const QSizeF scaled = QSizeF(image.size()).scaled(QSizeF(size), Qt::KeepAspectRatioByExpanding);
    const QRectF target((size.width() - scaled.width()) / 2, (size.height() - scaled.height()) / 2, scaled.width(),
                        scaled.height());
    painter.drawImage(target, image);
    return out;
}

// The user's crop for the orientation, as a share of the decoded picture.
QImage applyCrop(const QImage& image, const std::optional<CropParameters>& crop)
{
    if (!crop || crop->originalWidth <= 0 || crop->originalHeight <= 0 || crop->width <= 0 || crop->height <= 0
        || crop->rotationDegrees != 0.0)
        return image;
    const double sx = image.width() / crop->originalWidth;
    const double sy = image.height() / crop->originalHeight;
    const QRect area = QRectF(crop->x * sx, crop->y * sy, crop->width * sx, crop->height * sy).toRect();
    const QRect inside = area.intersected(image.rect());
    return inside.isEmpty() ? image : image.copy(inside);
}

QPushButton* chip(const QString& icon, const QString& text, QRgb color, QWidget* parent)
{
    auto* button = new QPushButton(theme::icon(icon, QColor::fromRgba(color)), text, parent);
    button->setCursor(Qt::PointingHandCursor);
    button->setIconSize(QSize(14, 14));
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3;"
                                         " border-radius: 12px; padding: 3px 10px; font-size: 12px; font-weight: 600; }"
                                         "QPushButton:hover { background: %4; }")
                              .arg(theme::rgba(color, 1.0), theme::rgba(color, 0.1), theme::rgba(color, 0.35),
                                   theme::rgba(color, 0.2)));
    return button;
}

} // namespace

CurrentPhotoCard::CurrentPhotoCard(Actions actions, QWidget* parent)
    : QFrame(parent), _actions(std::move(actions)), _loader(new ThumbnailLoader(8, this))
{
    setObjectName(QStringLiteral("currentPhotoCard"));
    setStyleSheet(QStringLiteral("#currentPhotoCard { background: %1; border: 1px solid %2; border-radius: 12px; }")
                      .arg(theme::rgba(theme::kTileFill, 0.6), theme::rgba(theme::kText, 0.08)));

    auto* heading = new QHBoxLayout;
    heading->setSpacing(8);
    heading->addWidget(iconLabel(QStringLiteral("image"), QColor::fromRgba(theme::kAccent), 18, this));
    heading->addWidget(
        styledLabel(QStringLiteral("Now Displaying"), theme::TextRole::TitleSmall, QColor::fromRgba(theme::kText), this,
                    false));
    heading->addStretch(1);
    _next = chip(QStringLiteral("skip_next"), QStringLiteral("Next"), theme::kAccent, this);
    _next->setToolTip(QStringLiteral("Show the next photo"));
    connect(_next, &QPushButton::clicked, this, [this] {
        if (_actions.onNext)
            _actions.onNext();
    });
    heading->addWidget(_next);

    _photoBox = new QWidget(this);
    _photoBox->setMinimumWidth(0);
    _photoBox->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    _photo = new TappableFrame(_photoBox);
    _photo->setObjectName(QStringLiteral("currentPhoto"));
    _photo->setFocusPolicy(Qt::NoFocus);
    _photo->setStyleSheet(QStringLiteral("#currentPhoto { background: %1; border-radius: 10px; }")
                              .arg(theme::rgba(theme::kBackground, 0.9)));
    _photo->onTap = [this] {
        if (_actions.onTap)
            _actions.onTap();
    };
    _picture = new QLabel(_photo);
    _picture->setAttribute(Qt::WA_TransparentForMouseEvents);
    _placeholder = new QWidget(_photo);
    _placeholder->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* placeholderColumn = new QVBoxLayout(_placeholder);
    placeholderColumn->setAlignment(Qt::AlignCenter);
    placeholderColumn->setSpacing(8);
    placeholderColumn->addWidget(iconLabel(QStringLiteral("image"), dim(0.25), 40, _placeholder), 0,
                                 Qt::AlignHCenter);
    placeholderColumn->addWidget(styledLabel(QStringLiteral("Waiting for first photo"), theme::TextRole::BodySmall,
                                             dim(0.45), _placeholder, false),
                                 0, Qt::AlignHCenter);
    _spinner = new Spinner(24, _photo);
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
    _pending->setStyleSheet(QStringLiteral("#settingsPending { background: %1; border: 1px solid %2; border-radius: 10px; }")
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

    connect(_loader, &ThumbnailLoader::ready, this, [this](const QString& key) {
        // An answer the card took at once is announced afterwards too.
        if (key != _pictureKey() || (key == _shownKey && !_image.isNull()))
            return;
        _loadPicture();
    });
    setModel(Model{});
}

CurrentPhotoCard::~CurrentPhotoCard() = default;

QString CurrentPhotoCard::_pictureKey() const
{
    // A photo the frame holds without a known original has no path: the placeholder shows.
    if (_model.path.isEmpty())
        return {};
    switch (_model.picture) {
    case Picture::file:
        return QStringLiteral("file:") + _model.path;
    case Picture::remote:
        return QStringLiteral("remote:") + _model.path;
    case Picture::placeholder:
        break;
    }
    return {};
}

void CurrentPhotoCard::setModel(const Model& model)
{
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
    _chips->setVisible(model.pinned || model.settingsPending);
    refreshTimes();
    if (newPicture) {
        _image = QImage();
        _shownKey.clear();
        _sizePhotoArea();
        _loadPicture();
    }
}

void CurrentPhotoCard::refreshTimes()
{
    const QDateTime now = _actions.now ? _actions.now() : QDateTime::currentDateTimeUtc();
    _sent->setVisible(_model.time.has_value());
    if (_model.time)
        _sent->setText(QStringLiteral("Sent ") + formatTimeAgo(*_model.time, now));
}

void CurrentPhotoCard::_loadPicture()
{
    const QString key = _pictureKey();
    if (key.isEmpty()) {
        _showPlaceholder();
        return;
    }
    std::optional<QImage> image;
    if (_model.picture == Picture::file) {
        image = _loader->file(key, _model.path, kDecodeWidth);
    } else {
        auto fetch = _actions.fetchRemote;
        const QString path = _model.path;
        image = _loader->fetched(
            key,
            [fetch, path]() -> QCoro::Task<QByteArray> {
                if (!fetch)
                    co_return QByteArray();
                QCoro::Task<QByteArray> fetching = fetch(path);
                co_return co_await std::move(fetching);
            },
            kDecodeWidth);
    }
    if (image) {
        ++_pictureLoads;
        _showPicture(applyCrop(*image, _model.crop));
        _shownKey = key;
        return;
    }
    // A spinner only while the answer is on its way; then what is shown stays (no flicker) under it.
    if (_loader->state(key) == ThumbnailLoader::State::loading) {
        _spinner->show();
        _spinner->raise();
        return;
    }
    _showPlaceholder();
}

void CurrentPhotoCard::_showPicture(const QImage& image)
{
    _image = image;
    _spinner->hide();
    _placeholder->hide();
    _picture->show();
    _picture->setPixmap(coverPixmap(image, _photo->size(), devicePixelRatioF()));
    _picture->setGeometry(0, 0, _photo->width(), _photo->height());
    _tapHint->setVisible(_model.tapToEdit);
    _tapHint->raise();
}

void CurrentPhotoCard::_showPlaceholder()
{
    _image = QImage();
    _shownKey.clear();
    _spinner->hide();
    _picture->hide();
    _picture->clear();
    _placeholder->show();
    _tapHint->hide();
}

bool CurrentPhotoCard::showsPlaceholder() const { return _placeholder->isVisibleTo(this); }
bool CurrentPhotoCard::isLoadingPicture() const { return _spinner->isVisibleTo(this); }
QString CurrentPhotoCard::sentText() const { return _sent->isVisibleTo(this) ? _sent->text() : QString(); }
QString CurrentPhotoCard::nameText() const { return _model.name.value_or(QString()); }
QWidget* CurrentPhotoCard::photoArea() const { return _photo; }

void CurrentPhotoCard::_sizePhotoArea()
{
    const double ratio = _model.landscape ? 4.0 / 3.0 : 3.0 / 4.0;
    const int available = qMax(120, _photoBox->width() > 0 ? _photoBox->width() : width() - 32);
    int w = available;
    int h = static_cast<int>(w / ratio);
    if (h > kMaxPhotoHeight) {
        h = kMaxPhotoHeight;
        w = static_cast<int>(h * ratio);
    }
    _photoBox->setFixedHeight(h);
    _photo->setGeometry((available - w) / 2, 0, w, h);
    _picture->setGeometry(0, 0, w, h);
    _placeholder->setGeometry(0, 0, w, h);
    _spinner->move((w - 24) / 2, (h - 24) / 2);
    _tapHint->adjustSize();
    _tapHint->move(w - _tapHint->width() - 8, h - _tapHint->height() - 8);
    if (!_image.isNull())
        _picture->setPixmap(coverPixmap(_image, QSize(w, h), devicePixelRatioF()));
}

void CurrentPhotoCard::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    _sizePhotoArea();
}

} // namespace tavelo
