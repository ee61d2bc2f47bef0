/*
 * Draws the Photo Lab page and turns clicks, typing and keys into calls on a shared PhotoLab
 * object. The page keeps hardly any state of its own: handlers write to the PhotoLabMemory or
 * start a lab task through run(), and a change announced by the memory queues one refresh(), which
 * reads the memory back into the widgets. buildUi() makes the fixed widgets once and must come
 * before the first refresh(); after that the contact sheet is patched row by row, while the blind
 * pairs view is built anew. Pictures take a detour through a ThumbnailLoader, so a label may show
 * an hourglass first and be filled when its key is ready. Questions to the user go through
 * replaceable seams, and long work holds the lab itself, so it can outlast the page.
 */
#include "tavelo_desktop/screens/benches/photo_lab_screen.h"

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/logic/frame_rules.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/frames_link/direct_transfer_service.h"
#include "tavelo_desktop/services/frames_link/frame_gate.h"
#include "tavelo_desktop/services/frames_link/wifi_connect_service.h"
#include "tavelo_desktop/services/photo_lab/face_rects_channel.h"
#include "tavelo_desktop/services/photo_lab/skin_segmenter.h"
#include "tavelo_desktop/services/processing/panel_processing.h"
#include "tavelo_desktop/utils/frame_address.h"
#include "tavelo_desktop/widgets/confirm_dialog.h"
#include "tavelo_desktop/widgets/dialog_answer.h"
#include "tavelo_desktop/widgets/elided_label.h"
#include "tavelo_desktop/widgets/flow_layout.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/secret_not_kept_banner.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/thumbnail_loader.h"
#include "tavelo_desktop/widgets/toggle_switch.h"
#include "tavelo_shared/lab/ink_calibration_file.h"
#include "tavelo_shared/lab/photo_lab_folder.h"
#include "tavelo_shared/services/default_enhancements_service.h"
#include "tavelo_shared/services/gemini_enhancement_service.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"

#include <QApplication>
#include <QComboBox>
#include <QCoroTimer>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace tavelo {
namespace {

// Height in pixels of a sheet picture. Widths follow from it in buildCell(), and it is also the
// size part of a sheet picture's key.
constexpr int kCellHeight = 260;
// Base measure of the pairs pictures: they are asked for in a box of 900 * 2 / 3 = 600 by 900 * 3
// / 4 = 675. It is also the size part of their key, which keeps them apart from the small sheet
// pictures of the same render.
constexpr int kPairWidth = 900;

// The theme's text colour with another opacity; lesser texts on the page use the same colour at a
// lower alpha instead of a second colour.
QColor textColour(double alpha = 1.0)
{
    QColor c = QColor::fromRgba(theme::kText);
    c.setAlphaF(alpha);
    return c;
}

// The label is given three times because a placeholder disappears as soon as something is typed:
// the tooltip then still tells what the field is, and the accessible name tells a screen reader.
QLineEdit* field(const QString& label, QWidget* parent, bool hidden = false)
{
    auto* edit = new QLineEdit(parent);
    edit->setPlaceholderText(label);
    edit->setToolTip(label);
    edit->setAccessibleName(label);
    if (hidden) {
        edit->setEchoMode(QLineEdit::Password);
        // Hidden echo alone does not stop an on-screen keyboard or input method from predicting or
        // capitalising the text, which would spoil a key or a password, so the hints ask for that
        // too.
        edit->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    }
    edit->setMinimumWidth(120);
    return edit;
}

// The text goes to QPushButton as it is, where a single ampersand marks a shortcut letter. A
// visible one must be doubled, as the pull button does with "Pull && render".
QPushButton* button(const QString& text, const QString& icon, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    if (!icon.isEmpty())
        b->setIcon(theme::icon(icon));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// With no text on the button, the tooltip is the one place where its action is put into words, so
// callers should pass a full phrase.
QToolButton* iconButton(const QString& icon, const QString& tooltip, QWidget* parent)
{
    auto* b = new QToolButton(parent);
    b->setIcon(theme::icon(icon));
    b->setToolTip(tooltip);
    b->setAutoRaise(true);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// A choice that shows whether it is on: filled with the accent when checked.
void styleAsChoice(QPushButton* button)
{
    // Checkable makes a click flip the button by itself, before any handler runs. Callers
    // therefore set the check mark again from the memory on refresh, so that the button shows the
    // stored choice and not just the last click.
    button->setCheckable(true);
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 6px;"
                       " padding: 5px 12px; }"
                       "QPushButton:checked { background: %3; color: %4; }")
            .arg(QColor::fromRgba(theme::kTileFill).name(), QColor::fromRgba(theme::kText).name(),
                 QColor::fromRgba(theme::kAccent).name(), QColor::fromRgba(theme::kOnAccent).name())
        + theme::disabledButtonRule(QStringLiteral("QPushButton")));
}

// Writing the same text again is not harmless: setText() moves the cursor to the end and drops the
// selection and the undo history. A refresh during a run would do that to someone typing in the
// middle of a field.
void setTextIfChanged(QLineEdit* edit, const QString& text)
{
    if (edit->text() != text)
        edit->setText(text);
}

// A row's pictures never change within a run, so a key stays good until the next one.
QString pictureKey(const PhotoLabMemory& m, const LabRow& row, const QString& what, int size)
{
    // For run 3, photo "abc", the defaults render and the sheet size this gives
    // "3/abc/defaults/260". A new run number makes new keys, so pictures cached for the previous
    // run are not shown for the next. Both the sheet and the pairs view must build their keys
    // here.
    return QStringLiteral("%1/%2/%3/%4").arg(m.run).arg(row.photo.id, what).arg(size);
}

// The text in at most two lines of `width`, the second elided.
QString twoLines(const QString& text, const QFontMetrics& metrics, int width)
{
    // Words are gathered greedily while the line still fits, and `i` stops at the first word left
    // over. With room for ten equal characters, "one two three four" gives "one two", since "one
    // two three" needs thirteen; the rest, "three four", just fits on the second line.
    const QStringList words = text.split(QLatin1Char(' '));
    QString first;
    int i = 0;
    for (; i < words.size(); ++i) {
        const QString longer = first.isEmpty() ? words[i] : first + QLatin1Char(' ') + words[i];
        if (metrics.horizontalAdvance(longer) > width)
            break;
        first = longer;
    }
    // Not even the first word fits, so there is no sensible break: the whole text becomes one cut
    // line.
    if (first.isEmpty())
        return metrics.elidedText(text, Qt::ElideRight, width);
    if (i >= words.size())
        return first;
    return first + QLatin1Char('\n') + metrics.elidedText(words.mid(i).join(QLatin1Char(' ')), Qt::ElideRight, width);
}

// The label is made empty first because the break depends on the font of its role, which is known
// only once the style is applied. The width is then fixed, as the line break is computed once and
// would be wrong at another width. The tooltip keeps the uncut text.
QLabel* twoLineLabel(const QString& text, theme::TextRole role, const QColor& colour, int width, QWidget* parent)
{
    auto* label = styledLabel(QString(), role, colour, parent, false);
    label->setText(twoLines(text, label->fontMetrics(), width));
    label->setToolTip(text);
    label->setFixedWidth(width);
    return label;
}

// A label that answers clicks.
class ClickLabel : public QLabel
{
public:
    using QLabel::QLabel;
    // Called on release of the left button; an empty function means the label ignores clicks.
    std::function<void()> onClick;

    // Shows the whole picture scaled to fit whatever size the label is given.
    void showFitted(const QImage& picture)
    {
        // Keeps the unscaled picture, so that each later resize scales from the full pixels.
        // Scaling the previous result again would lose sharpness with every change of the window.
        _fitted = picture;
        fit();
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton && onClick)
            onClick();
        QLabel::mouseReleaseEvent(event);
    }
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        fit();
    }

private:
    void fit()
    {
        // A resize can arrive before a picture is set, or while a layout gives the label no room;
        // there is nothing to scale then, and the next resize tries again.
        if (_fitted.isNull() || width() <= 0 || height() <= 0)
            return;
        // Scales to device pixels and then marks the pixmap with the same ratio. On a screen of
        // ratio 2, a label of 300 by 300 gets a picture fitted into 600 by 600, drawn at 300 by
        // 300; without the mark it would be drawn twice as large.
        const qreal ratio = devicePixelRatioF();
        QPixmap scaled =
            QPixmap::fromImage(_fitted.scaled(size() * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        scaled.setDevicePixelRatio(ratio);
        setPixmap(scaled);
    }

    QImage _fitted;
};

} // namespace

// The blind pairs view: keys vote while it holds the focus.
class LabPairsView : public QWidget
{
public:
    explicit LabPairsView(PhotoLab& lab, QWidget* parent) : QWidget(parent), _lab(lab)
    {
        // The view takes the focus by click, by Tab or from the code. Its buttons refuse the
        // focus, otherwise a click on one would take the voting keys away from here.
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        // The view passes on the side, not the render behind it, so it needs no knowledge of which
        // picture is the candidate. Down and Space both mean a tie. Other keys go to the base
        // class, which ignores them and so hands them on to the parents.
        switch (event->key()) {
        case Qt::Key_Left: _lab.voteSide(true); break;
        case Qt::Key_Right: _lab.voteSide(false); break;
        case Qt::Key_Down:
        case Qt::Key_Space: _lab.vote(QStringLiteral("tie")); break;
        default: QWidget::keyPressEvent(event); return;
        }
        // A handled key ends here. The page lies in a scroll area, which would otherwise use the
        // arrow keys to scroll.
        event->accept();
    }

private:
    // Borrowed from the page that builds this view; the view does not keep the lab alive.
    PhotoLab& _lab;
};

// The full-size view: pixel for pixel, scroll to zoom, flip against the defaults.
class LabZoomDialog : public QDialog
{
public:
    LabZoomDialog(const QByteArray& picture, const QString& title, std::optional<QByteArray> against, QWidget* parent)
        : QDialog(parent), _title(title)
    {
        setWindowTitle(title);
        // The data is decoded at its full size, not taken from the thumbnail cache, because this
        // view is for judging single dots.
        _image.loadFromData(picture);
        if (against)
            _against.loadFromData(*against);
        auto* layout = new QVBoxLayout(this);
        auto* top = new QHBoxLayout;
        _header = styledLabel(QString(), theme::TextRole::TitleSmall, textColour(), this);
        _header->setObjectName(QStringLiteral("zoomHeader"));
        top->addWidget(_header, 1);
        _flipButton = button(QString(), QString(), this);
        _flipButton->setVisible(against.has_value());
        // Neither the buttons nor the scroll area take the focus, so Space and Tab reach the
        // dialog's event() instead of pressing a button or moving between controls.
        _flipButton->setFocusPolicy(Qt::NoFocus);
        connect(_flipButton, &QPushButton::clicked, this, [this] { flip(); });
        top->addWidget(_flipButton);
        auto* close = iconButton(QStringLiteral("close"), QStringLiteral("Close"), this);
        close->setFocusPolicy(Qt::NoFocus);
        connect(close, &QToolButton::clicked, this, &QDialog::reject);
        top->addWidget(close);
        layout->addLayout(top);
        _scroll = new QScrollArea(this);
        _scroll->setFocusPolicy(Qt::NoFocus);
        _picture = new ClickLabel(_scroll);
        _picture->onClick = [this] { flip(); };
        _scroll->setWidget(_picture);
        // Wheel events go to the viewport of a scroll area, not to the dialog, so the filter has
        // to sit there to turn them into zoom steps before the area scrolls.
        _scroll->viewport()->installEventFilter(this);
        layout->addWidget(_scroll, 1);
        // Large, but never larger than the screen it opens on (a laptop's is 720 or 768 high), nor
        // than the window it opens over.
        QSize room(1100 / 0.92, 900 / 0.92);
        // The wished size is divided by 0.92 above and multiplied by it below, so that the margin
        // applies to the limits as well. With 1366 by 728 available, 1195 by 978 is cut to 1195 by
        // 728 and the dialog opens at about 1099 by 670.
        if (const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen())
            room = room.boundedTo(screen->availableGeometry().size());
        if (parent)
            room = room.boundedTo(parent->window()->size());
        resize(room * 0.92);
        setFocusPolicy(Qt::StrongFocus);
        show_();
    }

    bool showsDefaults() const { return _flipped; }
    QString headerText() const { return _header->text(); }
    // Without a second picture, or with one that could not be decoded, a flip does nothing. The
    // zoom is left as it is, so the two pictures can be compared at the same scale.
    void flip()
    {
        if (_against.isNull())
            return;
        _flipped = !_flipped;
        show_();
    }

protected:
    // Overridden instead of keyPressEvent() because QWidget's own event() uses Tab to move the
    // focus before a key handler would see it. Returning true keeps the key from going further, so
    // Tab flips the picture.
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(e)->key();
            if (key == Qt::Key_Space || key == Qt::Key_Tab) {
                flip();
                return true;
            }
        }
        return QDialog::event(e);
    }
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (e->type() == QEvent::Wheel) {
            const auto* wheel = static_cast<QWheelEvent*>(e);
            // One step in and one step out cancel each other, since 1.25 * 0.8 = 1. The limits
            // break that at the ends: a tenth step in from 1.0 would give about 9.3 and is held at
            // 8.0, and a step back then gives 6.4.
            _zoom = std::clamp(_zoom * (wheel->angleDelta().y() > 0 ? 1.25 : 0.8), 0.1, 8.0);
            show_();
            // Reporting the event as handled keeps the area from scrolling on the same turn of the
            // wheel.
            return true;
        }
        return QDialog::eventFilter(watched, e);
    }

private:
    // Brings header, flip button and picture in line with `_flipped` and `_zoom`; whoever changes
    // one of the two must call this afterwards. The button names the picture a click would bring,
    // while the header names the one on view.
    void show_()
    {
        const QImage& shown = _flipped ? _against : _image;
        if (_against.isNull()) {
            _header->setText(_title + QStringLiteral(" — 1:1, scroll to zoom"));
        } else {
            const QString name = _flipped ? QStringLiteral("Defaults") : _title;
            _header->setText(name + QStringLiteral(" — space or click to flip, scroll to zoom"));
            _flipButton->setText(_flipped ? QStringLiteral("Show ") + _title : QStringLiteral("Show defaults"));
        }
        // The size is computed from the decoded picture and not from what is shown now, so
        // rounding does not add up over many zoom steps. A picture of 800 by 480 at zoom 1.25
        // becomes 1000 by 600.
        const QSize size = shown.size() * _zoom;
        // The fast transformation copies the nearest pixel, so enlarged dots keep hard edges and
        // their own colours; smooth scaling would mix neighbours into colours the render does not
        // contain.
        _picture->setPixmap(QPixmap::fromImage(shown.scaled(size, Qt::KeepAspectRatio, Qt::FastTransformation)));
        // The scroll area is not set to resize its widget, so the label must be given its new size
        // by hand; otherwise it would stay at the old size and cut the picture.
        _picture->resize(size);
    }

    QString _title;
    // The opened picture and the defaults render to flip to. The second stays null when there is
    // nothing to compare with, and that is what flip() and the header test.
    QImage _image, _against;
    bool _flipped = false;
    double _zoom = 1.0;
    QLabel* _header = nullptr;
    QPushButton* _flipButton = nullptr;
    QScrollArea* _scroll = nullptr;
    ClickLabel* _picture = nullptr;
};

// ---- making ---------------------------------------------------------------------

PhotoLabScreen::Seams PhotoLabScreen::applicationSeams()
{
    // The two questions the page asks sit in replaceable functions, so the other constructor can
    // be given answers without a dialog.
    Seams seams;
    seams.confirm = [](QWidget* parent, QString title, QString body, QString confirm) {
        return ConfirmDialog::ask(parent, std::move(title), std::move(body), std::move(confirm));
    };
    // A coroutine lambda without captures: captures would live in the lambda object and not in the
    // coroutine, whereas the parameters are copied into the coroutine and stay valid during the
    // wait.
    seams.askFlagNote = [](QWidget* parent, QString title) -> QCoro::Task<std::optional<QString>> {
        auto* dialog = new QDialog(parent);
        dialog->setObjectName(QStringLiteral("flagNoteDialog"));
        dialog->setWindowTitle(title);
        auto* layout = new QVBoxLayout(dialog);
        layout->addWidget(styledLabel(title, theme::TextRole::TitleMedium, textColour(), dialog));
        layout->addWidget(styledLabel(QStringLiteral("What is wrong? (optional)"), theme::TextRole::LabelMedium,
                                      textColour(0.7), dialog));
        auto* note = new QPlainTextEdit(dialog);
        note->setObjectName(QStringLiteral("flagNote"));
        note->setPlaceholderText(QStringLiteral("blotchy cheeks · sky banded · too red"));
        // Tab would otherwise be typed into the note, and the keyboard could not get from there to
        // the buttons.
        note->setTabChangesFocus(true);
        note->setFixedHeight(note->fontMetrics().lineSpacing() * 2 + 16);
        layout->addWidget(note);
        auto* buttons = new QDialogButtonBox(dialog);
        buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
        QPushButton* flag = buttons->addButton(QStringLiteral("Flag"), QDialogButtonBox::AcceptRole);
        flag->setDefault(true);
        QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
        QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
        layout->addWidget(buttons);
        note->setFocus();
        // The note is read when the dialog is answered, not now. An empty note is a valid answer
        // and differs from no value, which toggleFlag() takes as a cancelled question.
        QCoro::Task<std::optional<QString>> asking =
            choiceOf(dialog, [note]() -> std::optional<QString> { return note->toPlainText().trimmed(); });
        co_return co_await std::move(asking);
    };
    return seams;
}

PhotoLabServices PhotoLabScreen::applicationServices(AppServices& app)
{
    // Several members are plain pointers into the application's services and give no ownership, so
    // the application must outlive the lab that is made from them.
    PhotoLabServices s;
    s.frames = &app.frames();
    s.memory = &PhotoLabMemory::instance();
    s.defaults = &app.defaultEnhancements();
    s.render.processing = app.panelProcessing();
    s.render.masksFor = [](QByteArray bytes, QString id) {
        return SkinSegmenter::instance().masksFor(std::move(bytes), std::move(id));
    };
    s.render.detectFaces = [](QByteArray bytes) { return FaceRectsChannel::detect(std::move(bytes)); };
    s.clearMasks = [] { return SkinSegmenter::instance().clearCache(); };
    s.applyInks = []() -> QCoro::Task<bool> {
        // The file object is a local of the coroutine, which keeps it in existence until the
        // awaited work on it has ended.
        const InkCalibrationFile file;
        QCoro::Task<bool> applying = file.applyFromDisk();
        co_return co_await std::move(applying);
    };
    // The bench frame, through the gate: another frame's access point gets nothing.
    FrameGate* gate = &app.frameGate();
    // The pointers are copied into the factory below because it is called long after this function
    // has returned. Each call makes a new transfer service, and the bench frame is looked up when
    // the service asks for it, so a frame registered later is found too.
    FrameManager* frames = &app.frames();
    s.transfer = [gate, frames] {
        return std::make_shared<DirectTransferService>(*gate, [frames] { return benchFrame(frames->frames()); });
    };
    s.joinNetwork = [](QString ssid, QString password) {
        return WifiConnectService::connectToNetwork(std::move(ssid), std::move(password));
    };
    s.leaveNetwork = [] { return WifiConnectService::leaveNetwork(); };
    // Waits without blocking the window. The timer is started before the await, because QCoro does
    // not suspend on a timer that is not running; awaiting it first would return at once.
    s.wait = [](int ms) -> QCoro::Task<> {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(ms);
        co_await timer;
    };
    s.credentials = AiCredentialsStore::processWide();
    s.geminiHost = runAddress(RunAddress::gemini, GeminiEnhancementService::defaultApiHost);
    s.clock = &app.clock();
    s.labFolder = defaultPhotoLabFolder();
    return s;
}

PhotoLabScreen::PhotoLabScreen(PhotoLabServices services, QWidget* parent)
    : PhotoLabScreen(std::move(services), applicationSeams(), parent)
{
}

// The order in here matters: the loader and the widgets must exist before refresh() touches them,
// and the tasks start last, when the page can already show what they change.
PhotoLabScreen::PhotoLabScreen(PhotoLabServices services, Seams seams, QWidget* parent)
    : QWidget(parent), _lab(PhotoLab::make(std::move(services))), _seams(std::move(seams))
{
    setObjectName(QStringLiteral("PhotoLabScreen"));
    _pictures = new ThumbnailLoader(ThumbnailLoader::kDefaultCapacity, this);
    // One key can be waited for by several labels, so the labels are kept per key. A rebuilt row
    // or pair deletes its labels meanwhile, which the QPointer shows as null. The empty bytes tell
    // showPicture() to take the finished picture from the loader and start no new load; the box
    // comes from the label, where the first call left it.
    connect(_pictures, &ThumbnailLoader::ready, this, [this](const QString& key) {
        for (const QPointer<QLabel>& label : _pictureLabels.values(key))
            if (label)
                showPicture(label, key, {}, label->property("pictureBox").toSize());
    });
    buildUi();
    connect(&memory(), &PhotoLabMemory::changed, this, &PhotoLabScreen::scheduleRefresh);
    // The bench frame is the first registered frame with a network name.
    if (FrameManager* frames = _lab->services().frames)
        _framesChanged = frames->subscribe([this](const QList<FrameConfig>&) { scheduleRefresh(); });
    // The keyring opened for someone else: a sign-in it did not give is taken now.
    _keyringOpened = SecretStore::instance().opened.subscribe([this] { run(_lab->keyringOpened()); });
    // Shows what the memory holds right now, before the tasks below have answered. A run that went
    // on while no page was open appears here at once.
    refresh();
    // Each showing reads the measured inks; the first in the process also the sign-in and the flags.
    QCoro::connect(_lab->loadInks(), this, [this](bool measured) {
        // Kept in the page and not in the memory, so it needs a refresh of its own. The connection
        // has the page as its context, so the answer is dropped when the page is gone.
        _inksMeasured = measured;
        refresh();
    });
    run(_lab->startOnce());
}

PhotoLabScreen::~PhotoLabScreen() = default;

// Lets an ordinary click handler start a coroutine and return at once. The empty callback is
// enough because the page hears of progress and results through the memory's changes, not through
// the end of the task.
void PhotoLabScreen::run(QCoro::Task<> task)
{
    // The lab holds itself while the work runs; the page only starts it.
    QCoro::connect(std::move(task), this, [] {});
}

// A hidden widget cannot take the focus, so one set by refreshPairs() while the page was hidden
// has no effect on the keys. Setting it again on showing lets the arrow keys vote without a click
// first.
void PhotoLabScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (memory().pairs && _pairs)
        _pairs->setFocus();
}

// ---- the page ---------------------------------------------------------------------

void PhotoLabScreen::buildUi()
{
    // One area scrolls: the bars at the top go up with the sheet, which keeps the height for its rows.
    auto* page = new QWidget(this);
    // Makes the widgets and their connections, once, with no values in them. Texts, visibility and
    // enabled states are left to refresh(), so a new widget needs a line in both places.
    page->setObjectName(QStringLiteral("labPage"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 20, 24, 12);
    layout->setSpacing(10);
    layout->addWidget(buildHeader());
    _signInUnread = new SecretNotKeptBanner(page, SecretNotKeptBanner::Kind::unreadable);
    connect(_signInUnread, &SecretNotKeptBanner::actionRequested, this, [this] { run(_lab->restoreSignIn()); });
    layout->addWidget(_signInUnread);
    _signInBar = buildSignInBar();
    layout->addWidget(_signInBar);
    _pullBar = buildPullBar();
    layout->addWidget(_pullBar);
    _umkLine = buildUmkLine();
    layout->addWidget(_umkLine);
    layout->addWidget(buildFrameStrip());
    _status = styledLabel(QString(), theme::TextRole::BodyMedium, textColour(0.85), this);
    _status->setObjectName(QStringLiteral("labStatus"));
    _status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(_status);
    _frameKeyUnread = new SecretNotKeptBanner(page, SecretNotKeptBanner::Kind::unreadable);
    connect(_frameKeyUnread, &SecretNotKeptBanner::actionRequested, this, [this] { run(_lab->checkFrame()); });
    layout->addWidget(_frameKeyUnread);
    _aiKeysUnread = new SecretNotKeptBanner(page, SecretNotKeptBanner::Kind::unreadable);
    connect(_aiKeysUnread, &SecretNotKeptBanner::actionRequested, this, [this] { run(_lab->retryGemini()); });
    layout->addWidget(_aiKeysUnread);
    _progress = new QProgressBar(this);
    // The bar fills in its own value and maximum: 3 done of 20 reads "3 of 20 photos".
    _progress->setTextVisible(true);
    _progress->setFormat(QStringLiteral("%v of %m photos"));
    _progress->setFixedHeight(16);
    layout->addWidget(_progress);
    // The contact sheet or the blind pairs: the one hidden takes no height.
    _sheet = buildSheet();
    layout->addWidget(_sheet, 1);
    _pairsHolder = new QWidget(page);
    auto* pairsLayout = new QVBoxLayout(_pairsHolder);
    pairsLayout->setContentsMargins(0, 0, 0, 0);
    _pairsHolder->hide();
    layout->addWidget(_pairsHolder, 1);
    QScrollArea* scroll = verticalScroll(page, this);
    scroll->setObjectName(QStringLiteral("labScroll"));
    outer->addWidget(scroll);
}

QWidget* PhotoLabScreen::buildHeader()
{
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(styledLabel(QStringLiteral("Photo Lab"), theme::TextRole::HeadlineSmall, textColour(), header));
    row->addStretch(1);
    _viewToggle = button(QString(), QString(), header);
    connect(_viewToggle, &QPushButton::clicked, this, [this] {
        // The handler changes the memory and announces it, and the switch itself happens in the
        // refresh that follows. The chosen view thus outlives the page.
        memory().pairs = !memory().pairs;
        memory().notify();
    });
    _geminiAllButton = button(QStringLiteral("Gemini all"), QStringLiteral("wand_stars"), header);
    connect(_geminiAllButton, &QPushButton::clicked, this, [this] { run(geminiAll()); });
    _saveVotes = button(QStringLiteral("Save votes"), QStringLiteral("save"), header);
    connect(_saveVotes, &QPushButton::clicked, this, [this] { _lab->exportLedger(); });
    _signOut = button(QStringLiteral("Sign out"), QStringLiteral("logout"), header);
    connect(_signOut, &QPushButton::clicked, this, [this] { run(_lab->signOut()); });
    for (QPushButton* b : {_viewToggle, _geminiAllButton, _saveVotes, _signOut})
        row->addWidget(b);
    return header;
}

QWidget* PhotoLabScreen::buildSignInBar()
{
    auto* bar = new QWidget(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    _email = field(QStringLiteral("Tavelo email"), bar);
    _password = field(QStringLiteral("Password"), bar, true);
    _token = field(QStringLiteral("Access token (Apple/Google sign-in)"), bar, true);
    _signIn = button(QStringLiteral("Sign in"), QStringLiteral("login"), bar);
    // textEdited is sent for typing but not for setText(), so refresh() can write the memory's
    // text into a field without the field writing it back. This holds for the other fields of the
    // page as well.
    connect(_email, &QLineEdit::textEdited, this, [this](const QString& t) { memory().email = t; });
    connect(_password, &QLineEdit::textEdited, this, [this](const QString& t) { memory().password = t; });
    connect(_token, &QLineEdit::textEdited, this, [this](const QString& t) { memory().token = t; });
    connect(_signIn, &QPushButton::clicked, this, [this] { run(_lab->signIn()); });
    // Enter goes through the button instead of calling the lab, so it does nothing while the
    // button is disabled during other work.
    connect(_password, &QLineEdit::returnPressed, _signIn, &QPushButton::click);
    row->addWidget(_email, 2);
    row->addWidget(_password, 2);
    row->addWidget(styledLabel(QStringLiteral("or"), theme::TextRole::BodyMedium, textColour(0.6), bar, false));
    row->addWidget(_token, 3);
    row->addWidget(_signIn);
    return bar;
}

QWidget* PhotoLabScreen::buildPullBar()
{
    auto* bar = new QWidget(this);
    auto* column = new QVBoxLayout(bar);
    column->setContentsMargins(0, 0, 0, 0);
    // The album and its key, then the run's figures and buttons: one line, or two in a narrow window.
    QSizePolicy wrapping(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // A flow layout gets taller as it gets narrower. The column asks for a height that fits the
    // width only if the widget's size policy says so; without it a wrapped second line would be
    // given no room.
    wrapping.setHeightForWidth(true);
    auto* lines = new QWidget(bar);
    lines->setSizePolicy(wrapping);
    auto* flow = new FlowLayout(lines, 10);
    flow->setContentsMargins(0, 0, 0, 0);
    auto* albumPart = new QWidget(lines);
    auto* first = new QHBoxLayout(albumPart);
    first->setContentsMargins(0, 0, 0, 0);
    auto* runPart = new QWidget(lines);
    auto* runLine = new QHBoxLayout(runPart);
    runLine->setContentsMargins(0, 0, 0, 0);
    first->addWidget(styledLabel(QStringLiteral("Album"), theme::TextRole::LabelMedium, textColour(0.7), bar, false));
    _album = new QComboBox(bar);
    _album->setMinimumWidth(220);
    _album->setAccessibleName(QStringLiteral("Album"));
    // `activated` is sent when the user picks an entry, not when refresh() sets the index, so
    // filling the list does not change the chosen album. The index is valid for `albums` because
    // refresh() adds the entries in the same order, and the range check covers a list that has
    // changed since.
    connect(_album, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < memory().albums.size())
            memory().album = memory().albums[index];
    });
    first->addWidget(_album);
    _umkPull = field(QStringLiteral("UMK (hex or base64)"), bar, true);
    // This field and the one in buildUmkLine() write to the same value in the memory, so a key
    // typed before signing in is there afterwards.
    connect(_umkPull, &QLineEdit::textEdited, this, [this](const QString& t) { memory().umk = t; });
    _umkPull->setMinimumWidth(160);
    // The key (64 characters) takes whatever width its line has free.
    first->addWidget(_umkPull, 1);
    first = runLine; // the run's part from here on
    first->addWidget(styledLabel(QStringLiteral("Photos"), theme::TextRole::LabelMedium, textColour(0.7), bar, false));
    _count = field(QStringLiteral("Photos"), bar);
    _count->setMinimumWidth(50);
    _count->setMaximumWidth(70);
    // Count and seed are stored as typed, not as numbers, so a half-typed or empty field stays as
    // it is; they are read as numbers where they are used.
    connect(_count, &QLineEdit::textEdited, this, [this](const QString& t) { memory().count = t; });
    first->addWidget(_count);
    first->addWidget(styledLabel(QStringLiteral("Seed"), theme::TextRole::LabelMedium, textColour(0.7), bar, false));
    _seed = field(QStringLiteral("Seed"), bar);
    _seed->setMinimumWidth(50);
    _seed->setMaximumWidth(70);
    connect(_seed, &QLineEdit::textEdited, this, [this](const QString& t) { memory().seed = t; });
    first->addWidget(_seed);
    _pull = button(QStringLiteral("Pull && render"), QStringLiteral("download"), bar);
    connect(_pull, &QPushButton::clicked, this, [this] { run(_lab->pull()); });
    _clearCache = button(QStringLiteral("Clear cache"), QString(), bar);
    connect(_clearCache, &QPushButton::clicked, this, [this] { run(_lab->clearCache()); });
    _clearMasks = button(QStringLiteral("Clear masks"), QString(), bar);
    connect(_clearMasks, &QPushButton::clicked, this, [this] { run(_lab->clearMasks()); });
    first->addWidget(_pull);
    first->addWidget(_clearCache);
    first->addWidget(_clearMasks);
    flow->addGrowingWidget(albumPart);
    flow->addWidget(runPart);
    column->addWidget(lines);

    // The switches and the hair slider wrap onto a second line in a narrow window.
    auto* options = new QWidget(bar);
    options->setSizePolicy(wrapping);
    auto* second = new FlowLayout(options, 10);
    second->setContentsMargins(0, 0, 0, 0);
    const QString names[4] = {
        QStringLiteral("Frame-size renders (slower, the real dots)"),
        QStringLiteral("Paper look (softens the dots as the eye does)"),
        QStringLiteral("Panel colours (the panel's measured inks, not the bright ones)"),
        QStringLiteral("Segmentation mask (the model says where skin and hair are)"),
    };
    // The names, these members and the `values` in refresh() belong together by position. A switch
    // added or moved in one list must be moved in the other two, or it shows one setting and
    // changes another.
    bool PhotoLabMemory::*fields[4] = {&PhotoLabMemory::fullSize, &PhotoLabMemory::paperLook,
                                       &PhotoLabMemory::panelColours, &PhotoLabMemory::segmentation};
    for (int i = 0; i < 4; ++i) {
        auto* pair = new QWidget(options);
        auto* pairRow = new QHBoxLayout(pair);
        pairRow->setContentsMargins(0, 0, 0, 0);
        _switches[i] = new ToggleSwitch(pair);
        _switches[i]->setToolTip(names[i]);
        _switches[i]->setAccessibleName(names[i]);
        connect(_switches[i], &ToggleSwitch::toggled, this, [this, f = fields[i]](bool on) {
            // toggled is also sent when code sets the switch. Comparing first means that a value
            // which is already stored causes no announcement, and so no further refresh.
            if (memory().*f != on) {
                memory().*f = on;
                memory().notify();
            }
        });
        pairRow->addWidget(_switches[i]);
        auto* label = styledLabel(names[i], theme::TextRole::BodySmall, textColour(0.8), pair, true);
        label->setFixedWidth(200);
        pairRow->addWidget(label);
        second->addWidget(pair);
    }
    auto* hair = new QWidget(options);
    auto* hairRow = new QHBoxLayout(hair);
    hairRow->setContentsMargins(0, 0, 0, 0);
    hairRow->addWidget(
        styledLabel(QStringLiteral("Hair golden"), theme::TextRole::LabelMedium, textColour(0.7), hair, false));
    _hairGolden = new QSlider(Qt::Horizontal, hair);
    // The slider counts whole steps from 0 to 10, which stand for 0.0 to 1.0: step 3 is stored as
    // 0.3.
    _hairGolden->setRange(0, 10);
    _hairGolden->setFixedWidth(120);
    _hairGolden->setAccessibleName(QStringLiteral("Hair golden"));
    connect(_hairGolden, &QSlider::valueChanged, this, [this](int step) {
        const double value = step / 10.0;
        // Compared with a small tolerance, since tenths have no exact binary form and a value that
        // arrived by another calculation may differ in its last digits.
        if (std::abs(memory().hairGolden - value) > 1e-9) {
            memory().hairGolden = value;
            memory().notify();
        }
    });
    hairRow->addWidget(_hairGolden);
    _hairGoldenValue = styledLabel(QString(), theme::TextRole::LabelMedium, textColour(), hair, false);
    // The label is made empty and gets its number in refresh(). Reserving the room for three
    // characters, plus a little, keeps the line from moving when the number is put in.
    _hairGoldenValue->setMinimumWidth(_hairGoldenValue->fontMetrics().horizontalAdvance(QStringLiteral("0.0")) + 4);
    hairRow->addWidget(_hairGoldenValue);
    second->addWidget(hair);
    column->addWidget(options);
    _stale = styledLabel(QStringLiteral("⚠ the sheet below was rendered with the OTHER mask setting — Pull & "
                                        "render, or reload from the cache, to apply it"),
                         theme::TextRole::BodySmall, QColor::fromRgba(theme::kOrange), bar);
    column->addWidget(_stale);
    return bar;
}

QWidget* PhotoLabScreen::buildUmkLine()
{
    auto* line = new QWidget(this);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    // Shown while signed out, when the pull bar with its own key field is hidden. The reload
    // button beside it stays in both cases, as the last run can be read from the cache without an
    // account.
    _umkSignedOut = field(QStringLiteral("UMK (hex or base64)"), line, true);
    connect(_umkSignedOut, &QLineEdit::textEdited, this, [this](const QString& t) { memory().umk = t; });
    row->addWidget(_umkSignedOut, 1);
    _reload = button(QStringLiteral("Reload last run from cache (no cloud needed)"), QStringLiteral("history"), line);
    connect(_reload, &QPushButton::clicked, this, [this] { run(_lab->reloadLastRun()); });
    row->addWidget(_reload);
    // With the field visible, its stretch of 1 takes the free width and this spacer gets none.
    // With the field hidden, the spacer takes it and keeps the button at the left.
    row->addStretch(0);
    return line;
}

QWidget* PhotoLabScreen::buildFrameStrip()
{
    auto* strip = new QFrame(this);
    strip->setObjectName(QStringLiteral("frameStrip"));
    // The rule names the strip's object name so that the background and the corners apply to the
    // strip alone and not to the labels and buttons inside it.
    strip->setStyleSheet(QStringLiteral("#frameStrip { background: %1; border-radius: 8px; }")
                             .arg(QColor::fromRgba(theme::kTileFill).name()));
    // Wraps onto a second line where the window is too narrow for one.
    auto* row = new FlowLayout(strip, 6);
    row->setContentsMargins(10, 6, 10, 6);
    _tvIcon = new QLabel(strip);
    row->addWidget(_tvIcon);
    _frameText = styledLabel(QString(), theme::TextRole::BodyMedium, textColour(), strip, false);
    row->addWidget(_frameText);
    // The first action is a coroutine of its own whose closure belongs to the button's connection.
    // It reads the page before its first wait and not after it; code added behind the await could
    // find page and closure gone.
    const std::pair<QString, std::function<QCoro::Task<>()>> actions[] = {
        {QStringLiteral("Join frame Wi-Fi"), [this]() -> QCoro::Task<> { co_await _lab->joinFrame(); }},
        {QStringLiteral("Check"), [this] { return _lab->checkFrame(); }},
        {QStringLiteral("Back to home Wi-Fi"), [this] { return _lab->leaveFrame(); }},
        {QStringLiteral("Push ink chart"), [this] { return _lab->pushInkChart(); }},
    };
    for (const auto& [text, action] : actions) {
        auto* b = button(text, QString(), strip);
        // The action is copied into the handler because the array is a local of this function and
        // no longer exists when the button is clicked.
        connect(b, &QPushButton::clicked, this, [this, action = action] { run(action()); });
        // Collected so that refresh() can disable the strip's buttons together while the lab is
        // busy.
        _frameButtons << b;
        row->addWidget(b);
    }
    _inks = styledLabel(QString(), theme::TextRole::BodySmall, textColour(0.7), strip, false);
    row->addWidget(_inks);
    row->addWidget(styledLabel(QStringLiteral("Pull while on home Wi-Fi · join the frame · push · leave"),
                               theme::TextRole::BodySmall, textColour(0.5), strip, false));
    return strip;
}

QWidget* PhotoLabScreen::buildSheet()
{
    auto* sheet = new QWidget(this);
    auto* column = new QVBoxLayout(sheet);
    column->setContentsMargins(0, 0, 0, 0);
    _sheetHeader = new QWidget(sheet);
    auto* header = new QHBoxLayout(_sheetHeader);
    header->setContentsMargins(0, 0, 0, 0);
    _find = field(QStringLiteral("Find by id (first characters)"), _sheetHeader);
    _find->addAction(theme::icon(QStringLiteral("search")), QLineEdit::LeadingPosition);
    _find->setMinimumWidth(250);
    _find->setMaximumWidth(300);
    connect(_find, &QLineEdit::textEdited, this, [this](const QString& t) {
        // Filtering is left to the refresh that the announcement brings, so the text also survives
        // a change to the pairs view and back.
        memory().find = t;
        memory().notify();
    });
    header->addWidget(_find);
    _flaggedChip = button(QString(), QStringLiteral("flag"), _sheetHeader);
    styleAsChoice(_flaggedChip);
    connect(_flaggedChip, &QPushButton::toggled, this, [this](bool on) {
        if (memory().flaggedOnly != on) {
            memory().flaggedOnly = on;
            memory().notify();
        }
    });
    header->addWidget(_flaggedChip);
    // Tells how many rows pass the filter. Not to be confused with `_count`, one underscore less,
    // which is the field for the number of photos to pull.
    _count_ = styledLabel(QString(), theme::TextRole::LabelMedium, textColour(0.8), _sheetHeader, false);
    header->addWidget(_count_);
    header->addWidget(styledLabel(QStringLiteral("Every row shows its id — screenshot it and the same photo can be "
                                                 "re-rendered from the cache with lab_render."),
                                  theme::TextRole::BodySmall, textColour(0.5), _sheetHeader),
                      1);
    column->addWidget(_sheetHeader);
    _emptySheet = styledLabel(QStringLiteral("Pick an album, paste the UMK, and pull. Same seed → same photos."),
                              theme::TextRole::BodyLarge, textColour(0.6), sheet);
    _emptySheet->setAlignment(Qt::AlignCenter);
    column->addWidget(_emptySheet, 1);
    _rowsHolder = new QWidget(sheet);
    _rowsLayout = new QVBoxLayout(_rowsHolder);
    _rowsLayout->setContentsMargins(0, 0, 0, 0);
    _rowsLayout->setSpacing(14);
    // The stretch stays the last item and pushes the rows to the top; refreshSheet() inserts the
    // rows in front of it by index.
    _rowsLayout->addStretch(1);
    // The same widget as `_rowsHolder`, not a scroll area: the sheet scrolls with the page. Hiding
    // it hides the rows when there are none.
    _sheetScroll = _rowsHolder;
    column->addWidget(_rowsHolder, 1);
    return sheet;
}

// A burst of changes ends in a single refresh: the first sets the flag, and the following ones
// return until the refresh has begun.
void PhotoLabScreen::scheduleRefresh()
{
    if (_refreshPending)
        return;
    _refreshPending = true;
    // The delay of zero runs the refresh from the event loop, after the current handler has
    // returned. That is needed because a refresh deletes rows and pairs widgets, among them
    // perhaps the very button or picture whose click caused the change.
    QTimer::singleShot(0, this, [this] { refresh(); });
}

void PhotoLabScreen::refresh()
{
    // Cleared before the work and not after it, so that a change announced during the refresh
    // queues another one instead of being lost.
    _refreshPending = false;
    PhotoLabMemory& m = memory();
    const bool signedIn = _lab->isSignedIn();
    const bool hasRows = !m.rows.isEmpty();
    _viewToggle->setVisible(hasRows);
    _viewToggle->setText(m.pairs ? QStringLiteral("Contact sheet") : QStringLiteral("Blind pairs"));
    _viewToggle->setIcon(theme::icon(m.pairs ? QStringLiteral("grid_view") : QStringLiteral("compare")));
    _geminiAllButton->setVisible(hasRows && !m.pairs);
    _geminiAllButton->setEnabled(!m.busy);
    _saveVotes->setVisible(!m.votes.isEmpty());
    _signOut->setVisible(signedIn);

    _signInBar->setVisible(!signedIn);
    _pullBar->setVisible(signedIn);
    _umkSignedOut->setVisible(!signedIn);
    // The fields are filled from the memory even while hidden, so each bar is up to date when
    // signing in or out brings it into view.
    setTextIfChanged(_email, m.email);
    setTextIfChanged(_password, m.password);
    setTextIfChanged(_token, m.token);
    setTextIfChanged(_umkPull, m.umk);
    setTextIfChanged(_umkSignedOut, m.umk);
    setTextIfChanged(_count, m.count);
    setTextIfChanged(_seed, m.seed);
    _signIn->setEnabled(!m.busy);
    // Rebuilt only when the albums change, so a run's refreshes leave an open chooser alone.
    QStringList entries;
    // Stays -1 when no album is chosen or the chosen one is no longer in the list; the box then
    // shows no entry. The album is found by its id, as its name or position may have changed.
    int chosen = -1;
    for (int i = 0; i < m.albums.size(); ++i) {
        entries << QStringLiteral("%1 (%2)").arg(m.albums[i].name).arg(m.albums[i].photoCount);
        if (m.album && m.album->id == m.albums[i].id)
            chosen = i;
    }
    QStringList shown;
    for (int i = 0; i < _album->count(); ++i)
        shown << _album->itemText(i);
    // Compares the visible texts, so a new name or photo count also leads to a rebuild, while a
    // refresh with equal entries does not touch the list.
    if (shown != entries) {
        _album->clear();
        _album->addItems(entries);
    }
    _album->setCurrentIndex(chosen);
    const bool values[4] = {m.fullSize, m.paperLook, m.panelColours, m.segmentation};
    for (int i = 0; i < 4; ++i) {
        // Keeps the switch from reporting a value that has just been read from the memory as if
        // the user had set it. The block ends with each pass of the loop.
        const QSignalBlocker block(_switches[i]);
        _switches[i]->setChecked(values[i]);
        _switches[i]->setEnabled(!m.busy);
    }
    {
        const QSignalBlocker block(_hairGolden);
        // Rounds instead of cutting off: a stored 0.29 gives 2.9 and so step 3, where a plain
        // conversion would give 2. The exact value stays in the memory, as the slider's signal is
        // blocked here.
        _hairGolden->setValue(int(std::lround(m.hairGolden * 10)));
    }
    _hairGolden->setEnabled(!m.busy);
    _hairGoldenValue->setText(QString::number(m.hairGolden, 'f', 1));
    _stale->setVisible(m.maskSettingsStale());
    for (QPushButton* b : {_pull, _clearCache, _clearMasks, _reload})
        b->setEnabled(!m.busy);

    // The bench frame strip.
    _tvIcon->setPixmap(
        theme::iconPixmap(QStringLiteral("tv"), m.frameOnline ? QColor(0x66, 0xBB, 0x6A) : textColour(0.45), 20, this));
    _frameText->setText(frameStripText());
    for (QPushButton* b : _frameButtons)
        b->setEnabled(!m.busy);
    _inks->setText(inksText());

    _status->setVisible(!m.status.isEmpty());
    _status->setText(m.status);
    _signInUnread->setText(signedIn ? QString() : m.signInUnread);
    _signInUnread->setBusy(m.busy);
    _aiKeysUnread->setText(m.aiKeysUnread);
    _frameKeyUnread->setText(_lab->frameKeyUnread());
    // The number of photos may not be known yet when work begins, and some work has none to count;
    // the bar stays away until there is a total.
    _progress->setVisible(m.busy && m.total > 0);
    // At least 1, because a QProgressBar with both ends at 0 shows an endless busy animation
    // instead of a value. The maximum is set before the value, since a value outside the current
    // range is ignored.
    _progress->setMaximum(std::max(1, m.total));
    _progress->setValue(m.done);

    // Just the view on display is brought up to date. The other keeps its old widgets until the
    // user switches to it, and that switch causes a refresh of its own.
    _sheet->setVisible(!m.pairs);
    _pairsHolder->setVisible(m.pairs);
    if (m.pairs)
        refreshPairs();
    else
        refreshSheet();
}

QString PhotoLabScreen::frameStripText() const
{
    if (memory().frameOnline)
        return QStringLiteral("Bench frame online");
    // Asked only when the frame is not online, to tell a frame that is merely out of reach from
    // none being paired at all. The first part of the answer is the name put into the text.
    const auto network = _lab->frameNetwork();
    if (!network)
        return QStringLiteral("No paired frame on this Mac");
    return QStringLiteral("Bench frame %1 — not connected").arg(network->first);
}

QString PhotoLabScreen::inksText() const
{
    return _inksMeasured ? QStringLiteral("inks: measured on this panel") : QStringLiteral("inks: community table");
}

QString PhotoLabScreen::statusText() const { return memory().status; }
QString PhotoLabScreen::flaggedChipText() const { return _flaggedChip->text(); }
QString PhotoLabScreen::countText() const { return _count_->text(); }
// Asks whether the two were hidden on purpose, not whether they are on screen, so the answer is
// right even while the page is not shown. The bar must be asked too, since hiding it does not mark
// the label inside as hidden.
bool PhotoLabScreen::staleWarningShown() const { return !_stale->isHidden() && !_pullBar->isHidden(); }
QWidget* PhotoLabScreen::pairsView() const { return _pairs; }

QStringList PhotoLabScreen::cellTitles() const
{
    // Reads the titles from the labels' property, because the text on a label may be broken and
    // cut. The titles come from the rows of the last sheet refresh, after its filter.
    QStringList out;
    for (const auto& [row, shown] : _rowWidgets)
        for (const QLabel* label : shown.second->findChildren<QLabel*>(QStringLiteral("cellTitle")))
            out << label->property("fullText").toString();
    return out;
}

// ---- the contact sheet --------------------------------------------------------

namespace {

// The photo's flag as its sheet row shows it; empty when it is not flagged.
QString flagShown(const PhotoLabMemory& m, const QString& id)
{
    // The whole record is turned into text, so a change anywhere in it makes the row differ, not
    // just setting or clearing the flag. refreshSheet() compares this text with the one stored on
    // the row's widget.
    const auto it = m.flags.find(id);
    return it == m.flags.end() ? QString() : QString::fromStdString(it->second.dump());
}

// A note beside a sheet row: at most `lines` lines, cut, the whole note in its tooltip when cut.
ElidedLabel* rowNote(const QString& text, const QColor& colour, int lines, QWidget* parent)
{
    auto* label = new ElidedLabel(QString(), parent);
    TextStyle style = theme::textStyle(theme::TextRole::BodySmall);
    style.color = colour;
    style.applyTo(label);
    label->setMaxLines(lines);
    label->setFullText(text);
    return label;
}

} // namespace

// Rebuilding a row means new labels and scaled pictures, so a widget is kept as long as the row's
// revision and flag record are those it was built with. Rows the filter drops lose their widgets
// and are built again when they return.
void PhotoLabScreen::refreshSheet()
{
    PhotoLabMemory& m = memory();
    const bool hasRows = !m.rows.isEmpty();
    _emptySheet->setVisible(!hasRows);
    _sheetHeader->setVisible(hasRows);
    _sheetScroll->setVisible(hasRows);
    setTextIfChanged(_find, m.find);
    // Counts the flags in the memory, whether or not the photo is among the rows of this run, so
    // the number can be larger than the rows the chip leaves.
    _flaggedChip->setText(QStringLiteral("Flagged (%1)").arg(m.flags.size()));
    {
        const QSignalBlocker block(_flaggedChip);
        _flaggedChip->setChecked(m.flaggedOnly);
    }
    // An empty or blank search matches everything. Otherwise the id must begin with the text, in
    // either case: "AB" finds "ab12" but not "1ab2".
    const QString find = m.find.trimmed().toLower();
    QList<std::pair<std::shared_ptr<LabRow>, int>> visible;
    for (int i = 0; i < m.rows.size(); ++i) {
        const auto& row = m.rows[i];
        if (!find.isEmpty() && !row->photo.id.toLower().startsWith(find))
            continue;
        if (m.flaggedOnly && !m.flags.count(row->photo.id))
            continue;
        // The position in the full list goes along, so a row keeps its number while filtered: the
        // fifth photo is still 5 when it is the only one left.
        visible << std::make_pair(row, i);
    }
    _count_->setText(QStringLiteral("%1 of %2").arg(visible.size()).arg(m.rows.size()));

    // Keep the widgets of rows that did not change; rebuild the others.
    QList<std::pair<std::shared_ptr<LabRow>, std::pair<int, QWidget*>>> next;
    for (const auto& [row, index] : visible) {
        QWidget* widget = nullptr;
        for (auto it = _rowWidgets.begin(); it != _rowWidgets.end(); ++it)
            if (it->first == row) {
                // A flag cleared and set again with another note leaves the revision alone.
                if (it->second.first == row->revision
                    && it->second.second->property("flag").toString() == flagShown(m, row->photo.id))
                    widget = it->second.second;
                else
                    delete it->second.second;
                // Taking the entry out leaves in `_rowWidgets` just those rows that are no longer
                // visible, which the loop further down deletes. The iterator is invalid after
                // this, so the search must stop here.
                _rowWidgets.erase(it);
                break;
            }
        if (!widget)
            widget = buildSheetRow(row, index);
        // Stores the revision the widget was built with; the next refresh compares the row's
        // revision against it to see whether the row has changed.
        next << std::make_pair(row, std::make_pair(row->revision, widget));
    }
    for (auto& [row, shown] : _rowWidgets)
        delete shown.second;
    _rowWidgets = next;
    // Inserting a widget the layout already holds takes it out of its old place first. Going
    // through the rows in order thus sorts kept and new widgets alike, and the stretch ends up
    // behind them.
    for (int i = 0; i < _rowWidgets.size(); ++i)
        _rowsLayout->insertWidget(i, _rowWidgets[i].second.second);
}

QWidget* PhotoLabScreen::buildSheetRow(const std::shared_ptr<LabRow>& row, int index)
{
    PhotoLabMemory& m = memory();
    auto* widget = new QWidget(_rowsHolder);
    const bool flagged = m.flags.count(row->photo.id) > 0;
    // Remembers the flag record this widget shows, for the comparison in refreshSheet().
    widget->setProperty("flag", flagShown(m, row->photo.id));
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    auto* side = new QWidget(widget);
    side->setFixedWidth(110);
    auto* sideLayout = new QVBoxLayout(side);
    sideLayout->setContentsMargins(0, 0, 0, 0);
    sideLayout->addWidget(
        styledLabel(QString::number(index + 1), theme::TextRole::TitleMedium, textColour(), side, false));
    auto* id = new QLabel(row->shortId(), side);
    monoFont(textColour(0.85)).applyTo(id);
    id->setTextInteractionFlags(Qt::TextSelectableByMouse);
    sideLayout->addWidget(id);
    auto* flag = iconButton(flagged ? QStringLiteral("flag-fill") : QStringLiteral("flag"),
                            flagged ? QStringLiteral("Flagged — click to clear") : QStringLiteral("Flag as off"), side);
    flag->setObjectName(QStringLiteral("flagButton"));
    // The handler holds the row by shared pointer, so a click stays valid even if a new run has
    // replaced the list. No source is given, because a flag set in the sheet concerns the photo
    // and not one render.
    connect(flag, &QToolButton::clicked, this, [this, row] { run(toggleFlag(row, std::nullopt)); });
    sideLayout->addWidget(flag);
    if (flagged) {
        const Json& entry = m.flags.at(row->photo.id);
        // A flag may have been stored without a note; the flag icon alone shows it then.
        const QString note = entry.contains("note") ? jsonValueText(entry.at("note")) : QString();
        if (!note.isEmpty())
            sideLayout->addWidget(rowNote(note, QColor::fromRgba(theme::kOrange), 3, side));
    }
    if (!row->maskNote.isEmpty()) {
        // Grey says that no mask planes are in use for this row, orange that there are planes
        // although the masks are marked as skipped, and green covers the remaining rows with
        // planes.
        const QColor colour = !row->planes ? textColour(0.5)
                              : row->masks && row->masks->state == SkinMaskState::skipped
                                  ? QColor::fromRgba(theme::kOrange)
                                  : QColor(0x66, 0xBB, 0x6A);
        // Four lines at most, cut; the whole note (paths and all) in the tooltip.
        ElidedLabel* note = rowNote(row->maskNote, colour, 4, side);
        // Set after rowNote(), replacing its tooltip with one that also gives the reason recorded
        // with the masks.
        note->setToolTip(row->masks ? row->maskNote + QStringLiteral("\n\n") + row->masks->reason : row->maskNote);
        sideLayout->addWidget(note);
    }
    sideLayout->addStretch(1);
    layout->addWidget(side, 0, Qt::AlignTop);

    // The original and its variants, wrapping onto more lines where the sheet is narrow.
    auto* cells = new QWidget(widget);
    auto* cellsLayout = new FlowLayout(cells, 8);
    cellsLayout->setTopAligned(true);
    layout->addWidget(cells, 1);
    // The photo itself comes first, even before it has arrived. An error of the row is shown as
    // the subtitle of this cell, where the picture would be missing.
    cellsLayout->addWidget(buildCell(row, row->shortId() + QStringLiteral(" · Original"), std::nullopt,
                                     row->error.value_or(QString()), true));
    // Walks through the sources in their fixed order, so the columns line up between rows. A
    // source without settings gets no cell, apart from the two handled below.
    for (LabSource source : kLabSources) {
        const LabSettings* set = row->settingsFor(source);
        if (set) {
            QStringList subtitle;
            // Empty parts are left out before joining, so the subtitle has no separator dangling
            // at either end.
            for (const QString& part : {labMaskPhrase(*row, source), set->note})
                if (!part.isEmpty())
                    subtitle << part;
            cellsLayout->addWidget(buildCell(
                row, QStringLiteral("%1 · %2 · %3").arg(row->shortId(), labSourceLabel(source), set->describe()),
                source, subtitle.join(QStringLiteral(" · ")), false));
        } else if (source == LabSource::model) {
            cellsLayout->addWidget(buildCell(row, QStringLiteral("Model · no suggestion for this photo"), std::nullopt,
                                             QStringLiteral("not reviewed, or the model had nothing"), false));
        } else if (source == LabSource::gemini) {
            auto* box = new QWidget(cells);
            // A fixed size near that of a portrait cell keeps the row from jumping when the button
            // gives way to the spinner and later to the finished render.
            box->setFixedSize(190, kCellHeight);
            auto* boxLayout = new QVBoxLayout(box);
            if (row->geminiBusy) {
                boxLayout->addWidget(new Spinner(24, box), 0, Qt::AlignCenter);
            } else {
                auto* rewrite = button(QStringLiteral("Gemini this photo"), QStringLiteral("wand_stars"), box);
                // The rewrite needs the photo's bytes, so the button waits until they have been
                // fetched. The row's new revision then leads to a rebuild that enables it.
                rewrite->setEnabled(row->original.has_value());
                connect(rewrite, &QPushButton::clicked, this, [this, row] { run(_lab->gemini(row)); });
                boxLayout->addWidget(rewrite, 0, Qt::AlignCenter);
            }
            cellsLayout->addWidget(box);
        }
    }
    return widget;
}

QWidget* PhotoLabScreen::buildCell(const std::shared_ptr<LabRow>& row, const QString& title,
                                   std::optional<LabSource> source, const QString& subtitle, bool original)
{
    auto* cell = new QWidget(_rowsHolder);
    auto* column = new QVBoxLayout(cell);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    // The multiplication comes first, so the whole-number division loses less than a pixel: 260 *
    // 4 / 3 = 346 for a landscape photo, 260 * 3 / 4 = 195 for a portrait one.
    const int width = row->landscape ? kCellHeight * 4 / 3 : kCellHeight * 3 / 4;
    auto* picture = new ClickLabel(cell);
    picture->setObjectName(QStringLiteral("cellPicture"));
    picture->setFixedSize(width, kCellHeight);
    picture->setAlignment(Qt::AlignCenter);
    picture->setStyleSheet(QStringLiteral("background: #E6E6E6; border-radius: 4px;"));
    std::optional<QByteArray> bytes;
    if (original)
        bytes = row->original;
    else if (row->renders.count(*source))
        bytes = row->renders.at(*source);
    if (bytes) {
        const QString what = source ? labSourceName(*source) : QStringLiteral("original");
        showPicture(picture, pictureKey(memory(), *row, what, kCellHeight), *bytes, picture->size());
        // The defaults render goes along for flipping, if there is one already. The original and
        // the defaults cell get none: the first is no render, and the second would flip to itself.
        std::optional<QByteArray> against;
        if (source && *source != LabSource::defaults && row->renders.count(LabSource::defaults))
            against = row->renders.at(LabSource::defaults);
        picture->setCursor(Qt::PointingHandCursor);
        picture->setToolTip(QStringLiteral("Show full size"));
        // The bytes are captured by value, so the zoom opens the picture that was on display even
        // if the row changes afterwards. QByteArray shares its data, so this does not copy the
        // picture.
        picture->onClick = [this, b = *bytes, title, against] { openZoom(b, title, against); };
    } else if (source || original) {
        picture->setPixmap(theme::iconPixmap(QStringLiteral("hourglass"), QColor(0x80, 0x80, 0x80), 28, this));
    }
    column->addWidget(picture);
    auto* titleRow = new QHBoxLayout;
    // Settings are enough for the frame button; the preview need not be finished. The title is 30
    // pixels narrower then, to leave room for the button beside it.
    const bool onFrame = source && row->settingsFor(*source);
    auto* titleLabel =
        twoLineLabel(title, theme::TextRole::LabelMedium, textColour(), width - (onFrame ? 30 : 0), cell);
    titleLabel->setObjectName(QStringLiteral("cellTitle"));
    titleLabel->setProperty("fullText", title);
    titleRow->addWidget(titleLabel, 1, Qt::AlignTop);
    if (onFrame) {
        auto* tv = iconButton(QStringLiteral("tv"), QStringLiteral("Show on the bench frame"), cell);
        connect(tv, &QToolButton::clicked, this, [this, row, s = *source] { run(_lab->showOnFrame(row, s)); });
        titleRow->addWidget(tv, 0, Qt::AlignTop);
    }
    column->addLayout(titleRow);
    if (!subtitle.isEmpty()) {
        column->addWidget(twoLineLabel(subtitle, theme::TextRole::BodySmall, textColour(0.6), width, cell));
    }
    column->addStretch(1);
    return cell;
}

// Called in two ways. With bytes it asks the loader for the scaled picture, which may still have
// to be made. Without bytes, as from the ready handler, it takes what the loader has finished and
// starts nothing.
void PhotoLabScreen::showPicture(QLabel* label, const QString& key, const QByteArray& bytes, QSize box)
{
    // Kept on the label because the ready handler knows just the key and the label, not the size
    // the picture was meant for.
    label->setProperty("pictureBox", box);
    std::optional<QImage> image;
    if (!bytes.isEmpty())
        image = _pictures->fetched(
            key, [bytes]() -> QCoro::Task<QByteArray> { co_return bytes; }, std::max(box.width(), box.height()));
    else if (_pictures->state(key) == ThumbnailLoader::State::ready)
        image = _pictures->fetched(key, {}, 0);
    if (!image) {
        // Registers the label under its key, to be filled when the loader reports it. The
        // hourglass is drawn on the first call; a later call without a picture leaves the label as
        // it is.
        _pictureLabels.insert(key, label);
        if (!bytes.isEmpty())
            label->setPixmap(theme::iconPixmap(QStringLiteral("hourglass"), QColor(0x80, 0x80, 0x80), 28, this));
        return;
    }
    // A label marked this way gets the whole picture and scales it anew whenever its size changes.
    // The others have a fixed size, so scaling once into the box is enough.
    if (auto* fitted = dynamic_cast<ClickLabel*>(label); fitted && label->property("fitsItsSize").toBool()) {
        fitted->showFitted(*image);
        return;
    }
    label->setPixmap(QPixmap::fromImage(image->scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

void PhotoLabScreen::openZoom(const QByteArray& picture, const QString& title, std::optional<QByteArray> against)
{
    auto* dialog = new LabZoomDialog(picture, title, std::move(against), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once and blocks just the window underneath, so a running lab goes on
    // refreshing. The dialog deletes itself when closed. The focus is set explicitly so that Space
    // and Tab flip without a click first.
    dialog->open();
    dialog->setFocus();
    emit zoomOpened(dialog);
}

// ---- the blind pairs view ----------------------------------------------------------

void PhotoLabScreen::refreshPairs()
{
    PhotoLabMemory& m = memory();
    // The view is built anew on each refresh, as nearly everything in it depends on the pair on
    // display. Nothing else may keep a pointer to its widgets across a refresh; waiting picture
    // labels are held by QPointer for that reason.
    delete _pairs;
    _pairs = new LabPairsView(*_lab, _pairsHolder);
    _pairsHolder->layout()->addWidget(_pairs);
    auto* column = new QVBoxLayout(_pairs);
    const QList<std::shared_ptr<LabRow>> rows = _lab->pairRows();
    if (rows.isEmpty()) {
        auto* waiting = styledLabel(QStringLiteral("No photo has both a defaults render and a %1 render yet.")
                                        .arg(labSourceLabel(m.pairSource)),
                                    theme::TextRole::BodyLarge, textColour(0.6), _pairs);
        waiting->setObjectName(QStringLiteral("pairsWaiting"));
        waiting->setAlignment(Qt::AlignCenter);
        column->addWidget(waiting);
        _pairs->setFocus();
        return;
    }
    // The stored index may run past the end, as the number of rows with both renders changes; the
    // remainder wraps it. Index 7 with five rows shows the third, at 2. The empty list has
    // returned above, so there is no division by zero.
    const int at = m.pairIndex % int(rows.size());
    const auto row = rows[at];
    bool ok = false;
    // A seed that is not a number counts as 0, so the sides are still defined.
    const qint64 seed = m.seed.trimmed().toLongLong(&ok);
    // The side is worked out from the photo, the source and the seed instead of being drawn
    // afresh, so a rebuild does not swap the pictures under the user's hand. A vote names only
    // left or right, so the lab must work out the side from the same values.
    const bool candidateLeft = candidateOnLeft(row->photo.id, m.pairSource, ok ? seed : 0);

    auto* top = new QHBoxLayout;
    for (LabSource source : {LabSource::measured, LabSource::model, LabSource::pigment, LabSource::gemini}) {
        auto* segment = button(QStringLiteral("Defaults vs ") + labSourceLabel(source), QString(), _pairs);
        styleAsChoice(segment);
        segment->setChecked(source == m.pairSource);
        segment->setFocusPolicy(Qt::NoFocus);
        segment->setObjectName(QStringLiteral("pairSegment"));
        // Another source has its own set of rows, so the index starts over. Clicking the checked
        // button would uncheck it; the rebuild after the announcement checks it again from the
        // memory.
        connect(segment, &QPushButton::clicked, this, [this, source] {
            memory().pairSource = source;
            memory().pairIndex = 0;
            memory().notify();
        });
        top->addWidget(segment);
    }
    auto* position = styledLabel(
        QStringLiteral("%1 of %2 · ← left is better · → right is better · space = tie").arg(at + 1).arg(rows.size()),
        theme::TextRole::BodyMedium, textColour(0.8), _pairs, true);
    position->setObjectName(QStringLiteral("pairPosition"));
    top->addWidget(position, 1);
    column->addLayout(top);
    const auto tallies = tallyVotes(m.votes);
    auto* verdict = styledLabel(labVerdict(m.pairSource, tallies.at(m.pairSource)), theme::TextRole::TitleSmall,
                                QColor::fromRgba(theme::kAccent), _pairs);
    verdict->setObjectName(QStringLiteral("pairVerdict"));
    column->addWidget(verdict);

    auto* pictures = new QHBoxLayout;
    // Reading with at() relies on pairRows() giving only rows that have both renders.
    const QByteArray candidate = row->renders.at(m.pairSource), baseline = row->renders.at(LabSource::defaults);
    for (bool left : {true, false}) {
        auto* picture = new ClickLabel(_pairs);
        picture->setObjectName(left ? QStringLiteral("pairLeft") : QStringLiteral("pairRight"));
        picture->setAlignment(Qt::AlignCenter);
        picture->setMinimumSize(200, 200);
        // The label's size hint follows its picture. Ignoring it lets the layout alone decide the
        // size; otherwise each scaled picture would ask for its own room and the view could not
        // shrink again.
        picture->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        // Scaled to the room the window gives it, never cropped.
        picture->setProperty("fitsItsSize", true);
        picture->setCursor(Qt::PointingHandCursor);
        // With the candidate on the right, `candidateLeft` is false: the left picture compares
        // true with false and shows the defaults, the right one false with false and shows the
        // candidate.
        const bool showsCandidate = left == candidateLeft;
        const QString what = showsCandidate ? labSourceName(m.pairSource) : QStringLiteral("defaults");
        showPicture(picture, pictureKey(m, *row, what, kPairWidth), showsCandidate ? candidate : baseline,
                    QSize(kPairWidth * 2 / 3, kPairWidth * 3 / 4));
        picture->onClick = [this, left] { _lab->voteSide(left); };
        pictures->addWidget(picture, 1);
    }
    column->addLayout(pictures, 1);

    auto* buttons = new QHBoxLayout;
    auto* tie = button(QStringLiteral("Tie / skip"), QString(), _pairs);
    tie->setFocusPolicy(Qt::NoFocus);
    connect(tie, &QPushButton::clicked, this, [this] { _lab->vote(QStringLiteral("tie")); });
    buttons->addWidget(tie);
    const bool flagged = _lab->isFlagged(row->photo.id);
    auto* flag = button(flagged ? QStringLiteral("Flagged") : QStringLiteral("Flag as off"),
                        flagged ? QStringLiteral("flag-fill") : QStringLiteral("flag"), _pairs);
    flag->setObjectName(QStringLiteral("pairFlag"));
    flag->setFocusPolicy(Qt::NoFocus);
    // The source is captured as it is now, so the flag records the pairing on display even if
    // another is chosen while the note is being asked for.
    connect(flag, &QPushButton::clicked, this, [this, row, s = m.pairSource] { run(toggleFlag(row, s)); });
    buttons->addWidget(flag);
    auto* showCandidate =
        button(QStringLiteral("Show %1 on frame").arg(labSourceLabel(m.pairSource)), QStringLiteral("tv"), _pairs);
    showCandidate->setFocusPolicy(Qt::NoFocus);
    connect(showCandidate, &QPushButton::clicked, this,
            [this, row, s = m.pairSource] { run(_lab->showOnFrame(row, s)); });
    buttons->addWidget(showCandidate);
    auto* showDefaults = button(QStringLiteral("Show defaults on frame"), QStringLiteral("tv"), _pairs);
    showDefaults->setFocusPolicy(Qt::NoFocus);
    connect(showDefaults, &QPushButton::clicked, this,
            [this, row] { run(_lab->showOnFrame(row, LabSource::defaults)); });
    buttons->addWidget(showDefaults);
    buttons->addStretch(1);
    column->addLayout(buttons);
    // The old view went away with the keyboard focus. Without this, the arrow keys would stop
    // voting after the first vote.
    _pairs->setFocus();
}

// ---- flags and the AI rewrite of every row --------------------------------------

QCoro::Task<> PhotoLabScreen::toggleFlag(std::shared_ptr<LabRow> row, std::optional<LabSource> source)
{
    // The lab is held by a copy of the shared pointer, because the page may be closed while the
    // dialog or the writing is waited for. After the first wait nothing here touches the page any
    // more.
    const auto lab = _lab;
    const QString id = row->photo.id;
    // Clearing needs no answer, so a flagged photo is cleared at once and the question is asked
    // only when setting a flag.
    if (lab->isFlagged(id)) {
        QCoro::Task<> clearing = lab->clearFlag(id);
        co_await std::move(clearing);
        co_return;
    }
    QCoro::Task<std::optional<QString>> asking =
        _seams.askFlagNote(this, QStringLiteral("Flag %1 as off").arg(row->shortId()));
    const std::optional<QString> note = co_await std::move(asking);
    // No value means the question was cancelled and nothing is written. An empty text goes on and
    // sets a flag without a note.
    if (!note)
        co_return;
    QCoro::Task<> writing = lab->setFlag(id, note->trimmed(), source);
    co_await std::move(writing);
}

QCoro::Task<> PhotoLabScreen::geminiAll()
{
    const auto lab = _lab;
    // The count is taken before the question so that it can name the number of paid calls. With
    // nothing to send there is no question at all.
    const int n = int(lab->geminiCandidates().size());
    if (n == 0)
        co_return;
    QCoro::Task<bool> asking = _seams.confirm(
        this, QStringLiteral("Send %1 photos to Gemini?").arg(n),
        QStringLiteral("Each one is a paid call on your key. The results are rendered through the defaults beside "
                       "the others."),
        QStringLiteral("Send"));
    // The calls cost money, so nothing is sent until the answer is yes; the lab's copy above stays
    // valid while the dialog is open.
    if (!co_await std::move(asking))
        co_return;
    QCoro::Task<> rewriting = lab->geminiAll();
    co_await std::move(rewriting);
}

} // namespace tavelo
