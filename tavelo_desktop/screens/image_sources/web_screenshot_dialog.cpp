/*
 * Lets the user enter web pages to be captured as pictures, with a trial capture first. The
 * constructor builds the whole layout once and copies wait, zoom and contrast from the shared
 * source into members, which the controls then edit. rebuild() turns the capture state, the edit
 * state and the source's list into what is shown, so actions that change them call it afterwards.
 * Entries are added to and removed from the source directly, while the three settings are written
 * back by writeSettingsBack(). The two coroutines can outlive the dialog, so they check the shared
 * _alive flag after waiting.
 */
#include "tavelo_desktop/screens/image_sources/web_screenshot_dialog.h"

#include "tavelo_desktop/logic/image_library.h"
#include "tavelo_desktop/services/image_sources/web_screenshot_source.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/tappable_frame.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/wheel_focus.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>

namespace tavelo {

namespace {

using theme::rgba;

constexpr int kWaitSteps = 30;     // 0..15 s in 0.5 s
constexpr int kZoomMinTenths = 5;  // 0.5
constexpr int kZoomMaxTenths = 30; // 3.0, 25 steps of 0.1
// The dialog's width less the body's left and right margins of 24 each; it must follow any change
// to those margins.
constexpr int kContentWidth = WebScreenshotDialog::kWidth - 48;

// A red box with an error icon and a text, for the missing browser and a failed capture.
QWidget* errorBox(QLabel*& text, QWidget* parent)
{
    auto* box = new QFrame(parent);
    box->setObjectName(QStringLiteral("errorBox"));
    box->setStyleSheet(QStringLiteral("#errorBox { background: %1; border: 1px solid %2; border-radius: 8px; }")
                           .arg(rgba(theme::kRed, 0.15), rgba(theme::kRed, 0.5)));
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(8);
    layout->addWidget(iconLabel(QStringLiteral("error"), QColor::fromRgba(theme::kRed), 18, box), 0, Qt::AlignTop);
    // Handed out through the reference, so that the caller can fill in the text at once or later.
    text = styledLabel(QString(), theme::TextRole::BodySmall, QColor::fromRgba(theme::kText), box);
    layout->addWidget(text, 1);
    return box;
}

// Fills the first line with what fits, moves the break back to a space and elides the remainder to
// one line of the same width. With room for 8 characters, "net error page" is first cut at "net
// erro"; the last space is at 3, so the first line is "net " and "error page", at 10 characters,
// is elided.
QString elidedTwoLines(const QString& text, const QFont& font, int width)
{
    // At most two lines, cut with an ellipsis.
    const QFontMetrics metrics(font);
    QString first;
    QString rest = text;
    int cut = 0;
    // Measures ever longer prefixes and stops at the first that is too wide, leaving cut at the
    // last length that fitted. Empty text skips the loop and keeps cut at 0.
    for (int i = 1; i <= rest.size(); ++i) {
        if (metrics.horizontalAdvance(rest.left(i)) > width)
            break;
        cut = i;
    }
    // The whole text fitted, or there was none, so it needs no line break.
    if (cut >= rest.size())
        return text;
    // With no space to break at, as in a long address, the cut stays in the middle of the word.
    // Otherwise the space stays on the first line and the second does not begin with it.
    const int space = rest.left(cut).lastIndexOf(QLatin1Char(' '));
    if (space > 0)
        cut = space + 1;
    first = rest.left(cut);
    rest = rest.mid(cut);
    return first + QLatin1Char('\n') + metrics.elidedText(rest, Qt::ElideRight, width);
}

} // namespace

WebScreenshotDialog::WebScreenshotDialog(std::shared_ptr<WebScreenshotSource> source, std::function<void()> onSave,
                                         QWidget* parent)
    : QDialog(parent), _source(std::move(source)), _onSave(std::move(onSave))
{
    setObjectName(QStringLiteral("webScreenshotDialog"));
    setWindowTitle(QStringLiteral("Web Screenshot"));
    setFixedWidth(kWidth);

    // Opening: the sliders and the check box start from the source.
    _waitSeconds = _source->waitMs() / 1000.0;
    _zoom = _source->zoom();
    _boostContrast = _source->boostContrast();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 12);
    outer->setSpacing(8);

    // Created without a parent: the scroll area takes ownership in setWidget() below.
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("dialogBody"));
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(24, 20, 24, 8);
    layout->setSpacing(12);

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(10);
    titleRow->addWidget(iconLabel(QStringLiteral("language"), QColor::fromRgba(theme::kAccent), 24, body));
    titleRow->addWidget(styledLabel(QStringLiteral("Web Screenshot"), theme::TextRole::TitleLarge,
                                    QColor::fromRgba(theme::kText), body),
                        1);
    layout->addLayout(titleRow);

    auto* intro =
        styledLabel(QStringLiteral("Capture screenshots of web pages for your frame. Uses headless Chrome at ")
                        + QString::number(_source->width()) + QLatin1Char('x') + QString::number(_source->height())
                        + QLatin1Char('.'),
                    theme::TextRole::BodyMedium, QColor(255, 255, 255, 170), body);
    intro->setObjectName(QStringLiteral("intro"));
    layout->addWidget(intro);

    // A local pointer is enough here, since this text is set once. The preview's error box keeps
    // its label in a member because rebuild() changes its text.
    QLabel* missingText = nullptr;
    _chromeMissing = errorBox(missingText, body);
    _chromeMissing->setObjectName(QStringLiteral("chromeMissing"));
    missingText->setText(QStringLiteral("Google Chrome not found. Install Chrome to use web screenshots."));
    layout->addWidget(_chromeMissing);

    // Address and preview.
    auto* urlRow = new QHBoxLayout;
    urlRow->setSpacing(8);
    auto* urlColumn = new QVBoxLayout;
    urlColumn->setSpacing(4);
    urlColumn->addWidget(
        styledLabel(QStringLiteral("URL"), theme::TextRole::LabelMedium, QColor(255, 255, 255, 170), body));
    // No text may be set on this field until the buttons at the end of the constructor exist,
    // because its textChanged handler uses _addButton.
    _urlField = new QLineEdit(body);
    _urlField->setObjectName(QStringLiteral("urlField"));
    _urlField->setPlaceholderText(QStringLiteral("https://dashboard.example.com/kitchen"));
    connect(_urlField, &QLineEdit::returnPressed, this, [this] { _capturePreview(); });
    // The add button follows the field as the user types.
    connect(_urlField, &QLineEdit::textChanged, this,
            [this] { _addButton->setVisible(_previewBytes.has_value() || !_urlField->text().trimmed().isEmpty()); });
    urlColumn->addWidget(_urlField);
    urlRow->addLayout(urlColumn, 1);
    _previewButton = new QPushButton(QStringLiteral("Preview"), body);
    _previewButton->setObjectName(QStringLiteral("previewButton"));
    // Enter in the address field already starts a preview through returnPressed. The key then goes
    // on to the dialog, which would also click an auto-default button, so the buttons here switch
    // that off.
    _previewButton->setAutoDefault(false);
    _previewButton->setIcon(theme::icon(QStringLiteral("photo_camera")));
    _previewButton->setMinimumHeight(32);
    connect(_previewButton, &QPushButton::clicked, this, [this] { _capturePreview(); });
    urlRow->addWidget(_previewButton, 0, Qt::AlignBottom);
    layout->addLayout(urlRow);

    layout->addWidget(styledLabel(QStringLiteral("Label (optional)"), theme::TextRole::LabelMedium,
                                  QColor(255, 255, 255, 170), body));
    _labelField = new QLineEdit(body);
    _labelField->setObjectName(QStringLiteral("labelField"));
    _labelField->setPlaceholderText(QStringLiteral("My Dashboard"));
    layout->addWidget(_labelField);

    // Wait.
    auto* waitRow = new QHBoxLayout;
    waitRow->setSpacing(8);
    waitRow->addWidget(iconLabel(QStringLiteral("timer"), QColor(255, 255, 255, 170), 18, body));
    _waitLabel = styledLabel(QString(), theme::TextRole::BodyMedium, QColor::fromRgba(theme::kText), body);
    _waitLabel->setObjectName(QStringLiteral("waitLabel"));
    _waitLabel->setWordWrap(false);
    _waitLabel->setMinimumWidth(90);
    _waitSlider = new QSlider(Qt::Horizontal, body);
    wheelOnlyWhenFocused(_waitSlider);
    _waitSlider->setObjectName(QStringLiteral("waitSlider"));
    _waitSlider->setRange(0, kWaitSteps);
    // Two steps make a second: 2.3 s becomes 4.6 and rounds to step 5. The handler is connected
    // only afterwards, so _waitSeconds keeps the exact 2.3 until the user moves the slider, and
    // saving does not round a value nobody touched.
    _waitSlider->setValue(std::clamp(static_cast<int>(std::lround(_waitSeconds * 2)), 0, kWaitSteps));
    connect(_waitSlider, &QSlider::valueChanged, this, [this](int steps) {
        _waitSeconds = steps / 2.0;
        _waitLabel->setText(library::waitLabel(_waitSeconds));
    });
    waitRow->addWidget(_waitLabel);
    waitRow->addWidget(_waitSlider, 1);
    layout->addLayout(waitRow);
    layout->addWidget(
        styledLabel(QStringLiteral("Extra time for dynamic content (maps, charts, JS). 0 = instant capture."),
                    theme::TextRole::BodySmall, QColor(255, 255, 255, 140), body));

    // Zoom.
    auto* zoomRow = new QHBoxLayout;
    zoomRow->setSpacing(8);
    zoomRow->addWidget(iconLabel(QStringLiteral("zoom_in"), QColor(255, 255, 255, 170), 18, body));
    _zoomLabel = styledLabel(QString(), theme::TextRole::BodyMedium, QColor::fromRgba(theme::kText), body);
    _zoomLabel->setObjectName(QStringLiteral("zoomLabel"));
    _zoomLabel->setWordWrap(false);
    _zoomLabel->setMinimumWidth(90);
    _zoomSlider = new QSlider(Qt::Horizontal, body);
    wheelOnlyWhenFocused(_zoomSlider);
    _zoomSlider->setObjectName(QStringLiteral("zoomSlider"));
    _zoomSlider->setRange(kZoomMinTenths, kZoomMaxTenths);
    // A zoom of 1.5 puts the slider at 15, and a value outside the range goes to the nearest end.
    // As with the wait, _zoom itself is not changed by this, since the handler is connected
    // afterwards.
    _zoomSlider->setValue(std::clamp(static_cast<int>(std::lround(_zoom * 10)), kZoomMinTenths, kZoomMaxTenths));
    connect(_zoomSlider, &QSlider::valueChanged, this, [this](int tenths) {
        _zoom = tenths / 10.0;
        _zoomLabel->setText(library::zoomLabel(_zoom));
    });
    zoomRow->addWidget(_zoomLabel);
    zoomRow->addWidget(_zoomSlider, 1);
    layout->addLayout(zoomRow);
    layout->addWidget(styledLabel(
        QStringLiteral("Scale up text and map labels for e-ink readability. 150-200% recommended for maps."),
        theme::TextRole::BodySmall, QColor(255, 255, 255, 140), body));
    // Set by hand, because the sliders got their first values before their handlers were
    // connected.
    _waitLabel->setText(library::waitLabel(_waitSeconds));
    _zoomLabel->setText(library::zoomLabel(_zoom));

    // Contrast.
    _contrast = new QCheckBox(QStringLiteral("Boost contrast for e-ink"), body);
    _contrast->setObjectName(QStringLiteral("contrast"));
    _contrast->setChecked(_boostContrast);
    connect(_contrast, &QCheckBox::toggled, this, [this](bool on) { _boostContrast = on; });
    layout->addWidget(_contrast);
    layout->addWidget(
        styledLabel(QStringLiteral("Darkens light colors and text for better readability on e-ink displays."),
                    theme::TextRole::BodySmall, QColor(255, 255, 255, 140), body));

    // This box, the preview and the capturing view stay in the layout from the start; rebuild()
    // only shows or hides them, so no widget has to be created when a capture ends.
    _errorBox = errorBox(_errorText, body);
    _errorBox->setObjectName(QStringLiteral("previewError"));
    layout->addWidget(_errorBox);

    // The preview.
    _previewBox = new QWidget(body);
    auto* previewLayout = new QVBoxLayout(_previewBox);
    previewLayout->setContentsMargins(0, 0, 0, 0);
    previewLayout->setSpacing(4);
    _previewPicture = new QLabel(_previewBox);
    _previewPicture->setObjectName(QStringLiteral("previewPicture"));
    _previewPicture->setAlignment(Qt::AlignCenter);
    _previewPicture->setStyleSheet(
        QStringLiteral("QLabel { border: 1px solid %1; border-radius: 6px; }").arg(rgba(theme::kText, 0.2)));
    // The size comes from the source and is read once here; it is not measured from the captured
    // picture.
    _previewSize = styledLabel(QString::number(_source->width()) + QStringLiteral(" x ")
                                   + QString::number(_source->height()) + QStringLiteral(" px"),
                               theme::TextRole::BodySmall, QColor(255, 255, 255, 140), _previewBox);
    _previewSize->setObjectName(QStringLiteral("previewSize"));
    _previewSize->setAlignment(Qt::AlignCenter);
    previewLayout->addWidget(_previewPicture);
    previewLayout->addWidget(_previewSize);
    layout->addWidget(_previewBox);

    _capturingView = new QWidget(body);
    _capturingView->setObjectName(QStringLiteral("capturing"));
    auto* capturingLayout = new QVBoxLayout(_capturingView);
    capturingLayout->setContentsMargins(0, 8, 0, 8);
    auto* spinner = new Spinner(28, _capturingView);
    capturingLayout->addWidget(spinner, 0, Qt::AlignHCenter);
    auto* capturingText = styledLabel(QStringLiteral("Capturing screenshot..."), theme::TextRole::BodySmall,
                                      QColor(255, 255, 255, 170), _capturingView);
    capturingText->setAlignment(Qt::AlignCenter);
    capturingLayout->addWidget(capturingText);
    layout->addWidget(_capturingView);

    // The configured pages.
    _listBox = new QWidget(body);
    _listBox->setObjectName(QStringLiteral("configuredUrls"));
    _listLayout = new QVBoxLayout(_listBox);
    _listLayout->setContentsMargins(0, 4, 0, 0);
    _listLayout->setSpacing(4);
    layout->addWidget(_listBox);
    layout->addStretch(1);

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(body);
    slimScrollBar(scroll->verticalScrollBar());
    scroll->setMinimumHeight(420);
    outer->addWidget(scroll, 1);

    // Actions.
    auto* actions = new QHBoxLayout;
    actions->setContentsMargins(24, 0, 24, 0);
    actions->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    cancel->setAutoDefault(false);
    cancel->setFlat(true);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    _addButton = new QPushButton(this);
    _addButton->setObjectName(QStringLiteral("addAndSave"));
    _addButton->setAutoDefault(false);
    connect(_addButton, &QPushButton::clicked, this, &WebScreenshotDialog::addAndSave);
    _saveButton = new QPushButton(QStringLiteral("Save"), this);
    _saveButton->setObjectName(QStringLiteral("save"));
    _saveButton->setAutoDefault(false);
    _saveButton->setStyleSheet(filledButtonStyle(theme::kAccent, QStringLiteral("6px 16px")));
    connect(_saveButton, &QPushButton::clicked, this, &WebScreenshotDialog::save);
    actions->addWidget(cancel);
    actions->addWidget(_addButton);
    actions->addWidget(_saveButton);
    outer->addLayout(actions);

    // Only the height matters here, as the width is fixed; the user can still change it.
    resize(kWidth, 640);
    // Has to follow the creation of all the widgets, since it reads the address field and sets
    // both save buttons.
    rebuild();
    // Comes last because a QCoro task starts running at the call. If the answer were there at
    // once, rebuild() would run again before the constructor returned.
    _checkChrome();
}

// The coroutines hold their own reference to this flag, so it can still be read after the dialog
// is gone and tells them to leave its members alone.
WebScreenshotDialog::~WebScreenshotDialog() { *_alive = false; }

// Derives what is shown from the members and the source, without changing either, so it can be
// called repeatedly and from any action. It does replace the list rows, so a pointer to a row must
// not be kept across a call.
void WebScreenshotDialog::rebuild()
{
    _chromeMissing->setVisible(!_chromeAvailable);
    _previewButton->setEnabled(!_isCapturing && _chromeAvailable);
    _previewButton->setText(_isCapturing ? QStringLiteral("Capturing...") : QStringLiteral("Preview"));

    _errorBox->setVisible(_previewError.has_value());
    if (_previewError)
        _errorText->setText(elidedTwoLines(*_previewError, _errorText->font(), kContentWidth - 40));

    _previewBox->setVisible(_previewBytes.has_value());
    if (_previewBytes) {
        // Bytes that do not decode leave the pixmap null, which skips the scaling and empties the
        // label. A good picture is fitted into a square: one twice as wide as high comes out
        // kContentWidth wide and half as high, and a small one is enlarged.
        QPixmap picture;
        picture.loadFromData(*_previewBytes);
        if (!picture.isNull())
            picture =
                picture.scaled(QSize(kContentWidth, kContentWidth), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        _previewPicture->setPixmap(picture);
    }
    _capturingView->setVisible(_isCapturing);

    rebuildList();

    // The same test as in the address field's textChanged handler, which covers typing between two
    // rebuilds. Keep the two alike.
    const bool hasText = !_urlField->text().trimmed().isEmpty();
    _addButton->setVisible(_previewBytes.has_value() || hasText);
    // "&&": a lone "&" would mark a shortcut letter.
    _addButton->setText(_editingIndex ? QStringLiteral("Update && Save") : QStringLiteral("Add && Save"));
    _saveButton->setVisible(!_source->urls().isEmpty());
}

// Throws away the rows and builds them anew from the source, so row indices and the edit highlight
// match the current list. With no entries the whole box is hidden and not even the heading is
// made.
void WebScreenshotDialog::rebuildList()
{
    // takeAt() returns null once the layout is empty, which ends the loop. The widget is deleted
    // later and not at once because a rebuild is often started by a click inside one of these very
    // rows, and that row's handler is still running.
    while (QLayoutItem* item = _listLayout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Out of the tree at once: a widget awaiting deletion must not be found.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        // takeAt() passes ownership of the layout item to the caller; deleting it does not delete
        // the widget it held.
        delete item;
    }
    const QList<WebScreenshotUrl> urls = _source->urls();
    _listBox->setVisible(!urls.isEmpty());
    if (urls.isEmpty())
        return;
    auto* heading = styledLabel(QStringLiteral("Configured URLs"), theme::TextRole::TitleSmall,
                                QColor::fromRgba(theme::kText), _listBox);
    _listLayout->addWidget(heading);
    for (int i = 0; i < urls.size(); ++i) {
        // With no edit going on the optional is empty and equals no index, so no row is
        // highlighted.
        const bool editing = _editingIndex == i;
        auto* row = new TappableFrame(_listBox);
        row->setObjectName(QStringLiteral("urlRow"));
        row->setProperty("index", i);
        row->setCursor(Qt::PointingHandCursor);
        // The border is 1 px in both states and merely transparent when the row is not being
        // edited, so the row keeps its size when an edit starts or ends.
        row->setStyleSheet(QStringLiteral("#urlRow { background: %1; border: 1px solid %2; border-radius: 8px; }")
                               .arg(rgba(editing ? theme::kAccent : theme::kTileFill, editing ? 0.15 : 1.0),
                                    rgba(theme::kAccent, editing ? 0.6 : 0.0)));
        // The captured index is a position, not an identity, and is valid only until an entry is
        // added or removed. That is why those actions rebuild the rows afterwards.
        row->onTap = [this, i] { _editUrl(i); };
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(10, 6, 6, 6);
        rowLayout->setSpacing(10);
        rowLayout->addWidget(iconLabel(editing ? QStringLiteral("edit") : QStringLiteral("language"),
                                       QColor::fromRgba(editing ? theme::kAccent : theme::kText), 18, row));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(0);
        auto* label = styledLabel(urls[i].label, theme::TextRole::BodyMedium, QColor::fromRgba(theme::kText), row);
        label->setObjectName(QStringLiteral("urlLabel"));
        label->setWordWrap(false);
        auto* address = new QLabel(row);
        address->setObjectName(QStringLiteral("urlAddress"));
        TextStyle small = theme::textStyle(theme::TextRole::BodySmall);
        small.color = QColor(255, 255, 255, 140);
        small.applyTo(address);
        // Measured after applyTo(), with the font the label then has. The 120 px held back are for
        // the margins, the icon and up to two tool buttons; the full address remains in the
        // tooltip.
        address->setText(QFontMetrics(address->font()).elidedText(urls[i].url, Qt::ElideRight, kContentWidth - 120));
        address->setToolTip(urls[i].url);
        texts->addWidget(label);
        texts->addWidget(address);
        rowLayout->addLayout(texts, 1);
        if (editing) {
            auto* undo = new QToolButton(row);
            undo->setObjectName(QStringLiteral("cancelEdit"));
            undo->setIcon(theme::icon(QStringLiteral("undo")));
            undo->setToolTip(QStringLiteral("Cancel edit"));
            undo->setAutoRaise(true);
            connect(undo, &QToolButton::clicked, this, [this] { _cancelEdit(); });
            rowLayout->addWidget(undo);
        }
        auto* remove = new QToolButton(row);
        remove->setObjectName(QStringLiteral("removeUrl"));
        remove->setIcon(theme::icon(QStringLiteral("close"), QColor::fromRgba(theme::kRed)));
        remove->setToolTip(QStringLiteral("Remove"));
        remove->setAutoRaise(true);
        connect(remove, &QToolButton::clicked, this, [this, i] { removeEntry(i); });
        rowLayout->addWidget(remove);
        _listLayout->addWidget(row);
    }
}

// Runs while the dialog is already usable and corrects the notice and the Preview button once the
// answer is in. The flag is copied before the wait because _alive itself goes away with the
// dialog.
QCoro::Task<> WebScreenshotDialog::_checkChrome()
{
    std::shared_ptr<bool> alive = _alive;
    QCoro::Task<bool> checking = WebScreenshotSource::isChromeAvailable();
    const bool available = co_await std::move(checking);
    if (!*alive)
        co_return;
    _chromeAvailable = available;
    rebuild();
}

// Hands the three members to the source, with the zoom held to the slider's range. The wait is
// kept in seconds here but in milliseconds there: 2.5 becomes 2500, and rounding keeps a value
// such as 2.3 from being cut to 2299.
void WebScreenshotDialog::writeSettingsBack()
{
    _source->setZoomLevel(std::clamp(_zoom, 0.5, 3.0));
    _source->setBoostContrast(_boostContrast);
    _source->setWaitMs(static_cast<int>(std::lround(_waitSeconds * 1000)));
}

// Captures the address in the field, whether or not it is in the list, and adds nothing to the
// list. The outcome is either picture bytes or an error text, which rebuild() then shows; a blank
// field does nothing.
QCoro::Task<> WebScreenshotDialog::_capturePreview()
{
    if (_urlField->text().trimmed().isEmpty())
        co_return;
    const QString address = library::normalizeWebAddress(_urlField->text());
    // These copies live in the coroutine. The flag tells it whether the dialog still exists, and
    // the shared pointer keeps the source in existence until the capture is over, even if the
    // dialog closes first.
    std::shared_ptr<bool> alive = _alive;
    std::shared_ptr<WebScreenshotSource> source = _source;
    // The state is switched and the earlier result dropped before the wait, so that this rebuild
    // shows the spinner and disables the Preview button while the capture runs.
    _isCapturing = true;
    _previewBytes.reset();
    _previewError.reset();
    rebuild();
    // The capture uses these; they stay in the source even if the dialog is cancelled.
    source->setZoomLevel(std::clamp(_zoom, 0.5, 3.0));
    source->setBoostContrast(_boostContrast);
    // Passed as an argument, so the source's own wait setting stays as it was until
    // writeSettingsBack(), unlike zoom and contrast above.
    const int waitMs = static_cast<int>(std::lround(_waitSeconds * 1000));
    try {
        QCoro::Task<QByteArray> capturing = source->captureScreenshot(address, waitMs);
        QByteArray png = co_await std::move(capturing);
        if (!*alive)
            co_return;
        _previewBytes = std::move(png);
    } catch (const std::exception& error) {
        // A failure can also arrive after the dialog has closed, so this path needs the same check
        // before it touches a member.
        if (!*alive)
            co_return;
        _previewError = QString::fromUtf8(error.what());
    }
    // Reached after success and failure alike, so a failed capture does not leave the Preview
    // button disabled.
    _isCapturing = false;
    rebuild();
}

// Moves the typed page into the source, as a new entry or in place of the one being edited, and
// then empties the form. The settings are written back on the way, so addAndSave() need not do so
// after adding.
void WebScreenshotDialog::_addUrl()
{
    if (_urlField->text().trimmed().isEmpty())
        return;
    const QString address = library::normalizeWebAddress(_urlField->text());
    const QString label = _labelField->text().trimmed();
    writeSettingsBack();
    // The growth of the list is the sign used here that addUrl() took the address. While editing A
    // in A, B, C, a new entry at the end makes 4 against 3, and removing index 0 leaves B, C and
    // the new one. This relies on new entries going behind the edited one; otherwise the index
    // would point to another entry.
    const int before = static_cast<int>(_source->urls().size());
    _source->addUrl(address, label);
    const bool taken = _source->urls().size() > before;
    // An edited entry leaves its place only once its new address is taken:
    // a refused address must not lose the entry.
    if (_editingIndex && taken)
        _source->removeUrl(*_editingIndex);
    // Ends the edit before rebuild(), which would otherwise highlight whichever entry now has that
    // index.
    _editingIndex.reset();
    _urlField->clear();
    _labelField->clear();
    _previewBytes.reset();
    _previewError.reset();
    rebuild();
}

// Copies an entry into the form and marks it as being edited. The source is not changed yet: the
// entry stays until _addUrl() replaces it, so _cancelEdit() has nothing to restore.
void WebScreenshotDialog::_editUrl(int index)
{
    const QList<WebScreenshotUrl> urls = _source->urls();
    if (index < 0 || index >= urls.size())
        return;
    _urlField->setText(urls[index].url);
    _labelField->setText(urls[index].label);
    _editingIndex = index;
    // An earlier preview or error belongs to another address and must not appear beside this one.
    _previewBytes.reset();
    _previewError.reset();
    rebuild();
}

// Empties the form and forgets the edit; the entry itself stays in the source. The fields are
// cleared before rebuild(), which reads them to decide whether the add button shows.
void WebScreenshotDialog::_cancelEdit()
{
    _urlField->clear();
    _labelField->clear();
    _editingIndex.reset();
    _previewBytes.reset();
    _previewError.reset();
    rebuild();
}

// Takes the entry out of the source at once, without calling _onSave. The edit mark is put right
// first: when entry 3 is being edited and entry 1 is removed, the mark moves to 2. Otherwise the
// highlight, and the removal in _addUrl(), would hit the wrong entry. Removing a later entry needs
// no shift.
void WebScreenshotDialog::removeEntry(int index)
{
    if (_editingIndex == index)
        _cancelEdit();
    else if (_editingIndex && index < *_editingIndex)
        _editingIndex = *_editingIndex - 1; // the edit goes on with the same entry
    // The rows still show the old list here, even if _cancelEdit() has just rebuilt them, so
    // another rebuild must follow.
    _source->removeUrl(index);
    rebuild();
}

// An empty field adds nothing, but the callback still runs and the dialog closes. The entry is
// added first, so that _onSave finds the source already up to date; an empty callback is skipped.
void WebScreenshotDialog::addAndSave()
{
    if (!_urlField->text().trimmed().isEmpty())
        _addUrl();
    if (_onSave)
        _onSave();
    accept();
}

// Writes back wait, zoom and contrast but ignores what is typed in the address field, which only
// addAndSave() adds. The source must be updated before _onSave runs, and the dialog closes last.
void WebScreenshotDialog::save()
{
    writeSettingsBack();
    if (_onSave)
        _onSave();
    accept();
}

} // namespace tavelo
