/*
 * Shows the AI part of the photo editor: the Analyze and Enhance buttons, a field for extra
 * instructions, a card with an analysis result and a badge for a smart import record. It runs no
 * AI work itself: clicks leave as signals, and the outcome comes back through the setters, which
 * store it and redraw the part concerned. The buttons, field and error line are built once in the
 * constructor, while card and badge are thrown away and rebuilt whole whenever their data or an
 * open/closed flag changes. Those flags live in the object, so they outlast each rebuild. Pointers
 * to widgets inside card or badge hold only until the next rebuild.
 */
#include "tavelo_desktop/screens/editor/editor_ai_tools.h"

#include "tavelo_desktop/logic/editor_ai_rules.h"
#include "tavelo_desktop/widgets/elided_label.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/secret_not_kept_banner.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/tappable_frame.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_shared/util/json.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace tavelo {

namespace {

using theme::rgba;

constexpr QRgb kGreen = 0xFF66BB6A;
// Shared by the Analyze button, its spinner and the result card, so that the card is seen to
// belong to the button.
constexpr QRgb kAnalyzeColor = theme::kBlue;
constexpr QRgb kEnhanceColor = theme::kAmber;

// The normal text colour with its alpha replaced, from 0 for invisible to 1 for solid.
QColor dimmed(qreal opacity)
{
    QColor c = QColor::fromRgba(theme::kText);
    c.setAlphaF(opacity);
    return c;
}

// The switch has no default, so a compiler can warn when a new tone is added. Poor leaves the
// switch and shares the final return with any value outside the enum, which therefore shows red.
QRgb toneColor(ScoreTone tone)
{
    switch (tone) {
    case ScoreTone::good: return kGreen;
    case ScoreTone::fair: return theme::kOrange;
    case ScoreTone::poor: break;
    }
    return theme::kRed;
}

// A styled label that also gets an object name if one is passed. Names matter here: part(),
// parts() and the style sheets find widgets by them.
QLabel* label(const QString& text, theme::TextRole role, const QColor& color, QWidget* parent, const QString& name = {},
              bool wrap = true)
{
    QLabel* l = styledLabel(text, role, color, parent, wrap);
    if (!name.isEmpty())
        l->setObjectName(name);
    return l;
}

// A line that reads like text and acts like a button.
QPushButton* textLink(const QString& text, const QString& name, QWidget* parent)
{
    auto* link = new QPushButton(text, parent);
    link->setObjectName(name);
    link->setFlat(true);
    link->setCursor(Qt::PointingHandCursor);
    link->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none;"
                                       " padding: 0; text-align: left; font-size: 12px; }"
                                       "QPushButton:hover { text-decoration: underline; }")
                            .arg(QColor::fromRgba(theme::kAccent).name()));
    return link;
}

// A small rounded tag: solid text on the same colour at 16% opacity. The colour is also kept as
// the property "toneColor" in #rrggbb form, so it can be read back without taking the style sheet
// apart.
QLabel* chipLabel(const QString& text, QRgb color, const QString& name, QWidget* parent)
{
    auto* chip = new QLabel(text, parent);
    chip->setObjectName(name);
    chip->setProperty("toneColor", QColor::fromRgba(color).name());
    chip->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 8px; padding: 2px 8px;"
                                       " font-size: 11px; font-weight: 600; }")
                            .arg(rgba(color, 0.16), QColor::fromRgba(color).name()));
    return chip;
}

// The filled button with a check mark that ends both the card and the suggestions box. The caller
// connects it and places it in a layout.
QPushButton* fullWidthButton(const QString& text, QRgb color, const QString& name, QWidget* parent)
{
    auto* button =
        new QPushButton(theme::icon(QStringLiteral("check"), QColor::fromRgba(theme::kOnAccent)), text, parent);
    button->setObjectName(name);
    button->setCursor(Qt::PointingHandCursor);
    button->setIconSize(QSize(16, 16));
    button->setStyleSheet(filledButtonStyle(color, QStringLiteral("6px 12px"), 6, true));
    return button;
}

// A tinted, rounded frame. The style is bound to the object name through "#name", so the border
// and background stay on this frame and do not spread to the labels inside it. The name must
// therefore be usable as a style sheet id, and changing it later would drop the look.
QFrame* card(const QString& name, QRgb tint, QWidget* parent)
{
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    frame->setStyleSheet(QStringLiteral("#%1 { background: %2; border: 1px solid %3; border-radius: 10px; }")
                             .arg(name, rgba(tint, 0.08), rgba(tint, 0.3)));
    return frame;
}

} // namespace

// Builds the fixed widgets from top to bottom, with two hidden holders marking where badge and
// card will appear. The order of steps matters: the spinners must exist before _refreshButtons()
// runs at the end, and the clear button before the text handler that shows and hides it.
EditorAiTools::EditorAiTools(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("editorAiTools"));
    _layout = new QVBoxLayout(this);
    _layout->setContentsMargins(16, 16, 16, 4);
    _layout->setSpacing(10);

    auto* title = new QHBoxLayout;
    title->setSpacing(6);
    title->addWidget(iconLabel(QStringLiteral("star_shine"), QColor::fromRgba(kEnhanceColor), 18, this));
    title->addWidget(label(QStringLiteral("AI Tools"), theme::TextRole::TitleSmall, QColor::fromRgba(theme::kText),
                           this, QStringLiteral("aiToolsTitle"), false));
    title->addStretch(1);
    _layout->addLayout(title);

    // An empty place between title and buttons. Badges come and go inside it, so the outer layout
    // need not be touched and the position stays the same. It is hidden while empty, so that it
    // takes no spacing.
    _badgeHolder = new QWidget(this);
    auto* badgeLayout = new QVBoxLayout(_badgeHolder);
    badgeLayout->setContentsMargins(0, 0, 0, 0);
    _badgeHolder->hide();
    _layout->addWidget(_badgeHolder);

    // Both buttons get one look from a single colour: 12% opacity for the background, 22% under
    // the mouse and 45% for the border. Disabled, they fall back to the faded text colour.
    const auto makeButton = [this](const QString& icon, QRgb color, const QString& text, const QString& name) {
        auto* button = new QPushButton(theme::icon(icon, QColor::fromRgba(color)), text, this);
        button->setObjectName(name);
        button->setCursor(Qt::PointingHandCursor);
        button->setIconSize(QSize(18, 18));
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3;"
                                             " border-radius: 8px; padding: 8px 6px; font-weight: 600; }"
                                             "QPushButton:hover { background: %4; }"
                                             "QPushButton:disabled { color: %5; border-color: %6; background: %7; }")
                                  .arg(rgba(color, 0.12), QColor::fromRgba(color).name(), rgba(color, 0.45),
                                       rgba(color, 0.22), rgba(theme::kText, 0.38), rgba(theme::kText, 0.12),
                                       rgba(theme::kText, 0.04)));
        return button;
    };
    // _buildAiButton, twice.
    _analyze =
        makeButton(QStringLiteral("analytics"), kAnalyzeColor, QStringLiteral("Analyze"), QStringLiteral("aiAnalyze"));
    _enhance =
        makeButton(QStringLiteral("wand_shine"), kEnhanceColor, QStringLiteral("Enhance"), QStringLiteral("aiEnhance"));
    _enhance->setToolTip(QStringLiteral("Gemini AI auto-enhances for e-ink"));
    _analyzeSpinner = new ButtonSpinner(_analyze, QColor::fromRgba(kAnalyzeColor));
    _enhanceSpinner = new ButtonSpinner(_enhance, QColor::fromRgba(kEnhanceColor));
    connect(_analyze, &QPushButton::clicked, this, &EditorAiTools::analyzeRequested);
    connect(_enhance, &QPushButton::clicked, this, &EditorAiTools::enhanceRequested);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    // Equal stretch shares the width evenly between the two buttons, also when the first one
    // changes its text to "Re-Analyze".
    buttons->addWidget(_analyze, 1);
    buttons->addWidget(_enhance, 1);
    _layout->addLayout(buttons);

    _analysisError = new QLabel(this);
    _analysisError->setObjectName(QStringLiteral("analysisError"));
    _analysisError->setWordWrap(true);
    // Error text is shown literally: without this, QLabel would guess the format and could take
    // angle brackets in a message for markup.
    _analysisError->setTextFormat(Qt::PlainText);
    _analysisError->setTextInteractionFlags(Qt::TextSelectableByMouse);
    TextStyle errorStyle = theme::textStyle(theme::TextRole::BodySmall);
    errorStyle.color = QColor::fromRgba(theme::kError);
    errorStyle.applyTo(_analysisError);
    _analysisError->hide();
    _layout->addWidget(_analysisError);
    _keysUnread = new SecretNotKeptBanner(this, SecretNotKeptBanner::Kind::unreadable);
    connect(_keysUnread, &SecretNotKeptBanner::actionRequested, this, &EditorAiTools::keysRetryRequested);
    _layout->addWidget(_keysUnread);

    _custom = new QPlainTextEdit(this);
    _custom->setObjectName(QStringLiteral("customInstructions"));
    _custom->setPlaceholderText(QStringLiteral("Custom instructions (optional)"));
    // Tab moves on to the next control instead of putting a tab character in the text, so the
    // keyboard does not get stuck in the field.
    _custom->setTabChangesFocus(true);
    _custom->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _custom->setToolTip(QStringLiteral("Extra wishes for the AI enhancement"));
    _clearCustom = new QToolButton(this);
    _clearCustom->setObjectName(QStringLiteral("clearCustomInstructions"));
    _clearCustom->setAutoRaise(true);
    _clearCustom->setIcon(theme::icon(QStringLiteral("close"), dimmed(0.7)));
    _clearCustom->setToolTip(QStringLiteral("Clear the instructions"));
    _clearCustom->setCursor(Qt::PointingHandCursor);
    _clearCustom->hide();
    connect(_clearCustom, &QToolButton::clicked, _custom, &QPlainTextEdit::clear);
    // Runs for typing and for the clear button alike, since clearing also changes the text.
    // Clearing thus hides the button and shrinks the field without further code.
    connect(_custom, &QPlainTextEdit::textChanged, this, [this] {
        _clearCustom->setVisible(!_custom->toPlainText().isEmpty());
        _fitCustomField();
    });
    auto* customRow = new QHBoxLayout;
    customRow->setSpacing(4);
    customRow->addWidget(_custom, 1);
    customRow->addWidget(_clearCustom, 0, Qt::AlignTop);
    _layout->addLayout(customRow);
    _fitCustomField();

    // The place for the analysis card, at the bottom of the section; it works like the badge
    // holder above.
    _cardHolder = new QWidget(this);
    auto* cardLayout = new QVBoxLayout(_cardHolder);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    _cardHolder->hide();
    _layout->addWidget(_cardHolder);

    _refreshButtons();
}

EditorAiTools::~EditorAiTools() = default;

// Sets a fixed height from the font's line spacing plus 18 pixels. Two lines are used once the
// document has more than one line or the text is longer than 34 characters, so 34 characters
// without a break give one line and 35 give two. With a line spacing of 16 the heights are 34 and
// 50. Longer text scrolls inside the field, without a scroll bar.
void EditorAiTools::_fitCustomField()
{
    // One line, growing to two.
    const int line = _custom->fontMetrics().lineSpacing();
    const int lines = _custom->document()->lineCount() > 1 || _custom->toPlainText().size() > 34 ? 2 : 1;
    _custom->setFixedHeight(line * lines + 18);
}

// The trimmed text, or nullopt if nothing but white space was typed, so a caller need not tell
// blank instructions from none. The clear button looks at the untrimmed text and so still shows
// for a lone space.
std::optional<QString> EditorAiTools::customInstructions() const
{
    const QString text = _custom->toPlainText().trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

// Replaces the whole state, so the caller must fill in every field, not just the one that changed.
// Only the buttons and spinners depend on it; card and badge stay as they are.
void EditorAiTools::setState(const State& state)
{
    _state = state;
    _refreshButtons();
}

// A new result opens the card, even if the user had closed the one before. Passing nullopt removes
// the card and leaves the open flag alone.
void EditorAiTools::setAnalysis(const std::optional<EinkAnalysis>& analysis)
{
    _analysis = analysis;
    if (analysis)
        _analysisExpanded = true;
    _rebuildCard();
}

// An empty text hides the line. It is separate from the analysis: setting an error leaves a shown
// card in place, and setting a new analysis does not clear the error.
void EditorAiTools::setAnalysisError(const QString& text)
{
    _analysisError->setText(text);
    _analysisError->setVisible(!text.isEmpty());
}

void EditorAiTools::setKeysUnread(const QString& text) { _keysUnread->setText(text); }

// The buttons are refreshed too, because having a record is what turns "Analyze" into
// "Re-Analyze".
void EditorAiTools::setSmartImportAnalysis(const OptionalJson& record)
{
    _smartImport = record;
    _rebuildBadge();
    _refreshButtons();
}

// Brings both buttons in line with _state and _smartImport. It can be called at any time after
// construction and repeated without effect.
void EditorAiTools::_refreshButtons()
{
    // Either task blocks both buttons, so a second one cannot be started by a click while the
    // first is running. Without a photo neither can be used.
    const bool usable = _state.hasPhoto && !_state.isAnalyzing && !_state.isEnhancing;
    _analyze->setEnabled(usable);
    _enhance->setEnabled(usable);
    const bool reanalyze = _smartImport.has_value();
    _analyze->setText(reanalyze ? QStringLiteral("Re-Analyze") : QStringLiteral("Analyze"));
    _analyze->setToolTip(reanalyze ? QStringLiteral("Re-analyze with GPT-4 Vision for optimal settings")
                                   : QStringLiteral("GPT-4 Vision suggests optimal settings"));
    // Started only if it is not yet turning, so repeated state updates during one analysis do not
    // start it again. The stop, by contrast, is called on every refresh while no analysis runs.
    if (_state.isAnalyzing && !_analyzeSpinner->isRunning())
        _analyzeSpinner->start();
    else if (!_state.isAnalyzing)
        _analyzeSpinner->stop();
    if (_state.isEnhancing && !_enhanceSpinner->isRunning())
        _enhanceSpinner->start();
    else if (!_state.isEnhancing)
        _enhanceSpinner->stop();
}

// Finds a widget inside the card or, failing that, the badge, at any depth. Both pointers are null
// while nothing is shown, hence the check. The frames themselves are not found, since findChild
// looks only below its starting point. With several matches, as for "suggestion", this gives one
// of them; parts() gives them all.
QWidget* EditorAiTools::part(const QString& objectName) const
{
    for (QWidget* holder : {_card, _badge})
        if (holder)
            if (auto* found = holder->findChild<QWidget*>(objectName))
                return found;
    return nullptr;
}

// An absent widget, or one that is neither a label nor a push button, gives an empty string,
// because qobject_cast passes null through. For the suggestion chips this is their rich text; the
// plain wording is in their "plainText" property.
QString EditorAiTools::partText(const QString& objectName) const
{
    QWidget* found = part(objectName);
    if (auto* l = qobject_cast<QLabel*>(found))
        return l->text();
    if (auto* b = qobject_cast<QPushButton*>(found))
        return b->text();
    return QString();
}

// All matches, those of the card ahead of those of the badge; an empty list if neither is shown.
QList<QWidget*> EditorAiTools::parts(const QString& objectName) const
{
    QList<QWidget*> all;
    for (QWidget* holder : {_card, _badge})
        if (holder)
            all << holder->findChildren<QWidget*>(objectName);
    return all;
}

// Null while there is no analysis, while the card is closed, or when the analysis recommends no
// adjustments.
QPushButton* EditorAiTools::applyAnalysisButton() const
{
    return qobject_cast<QPushButton*>(part(QStringLiteral("applyAnalysis")));
}

// Null without a badge, without a suggestions box, or when the record has no suggestion map.
QPushButton* EditorAiTools::applySmartImportButton() const
{
    return qobject_cast<QPushButton*>(part(QStringLiteral("applySmartImport")));
}

// Present whenever the card is, open or closed, because the header is what opens it again.
TappableFrame* EditorAiTools::analysisHeader() const
{
    return _card ? _card->findChild<TappableFrame*>(QStringLiteral("analysisHeader")) : nullptr;
}

// A tap may come from inside the part being replaced: the old one goes once
// control is back in the event loop.
static void retire(QWidget*& widget)
{
    // Nothing to do on the first build, or after a rebuild that found no data.
    if (!widget)
        return;
    widget->hide();
    // Leaving the parent also takes the widget out of the holder's layout at once, so the old
    // frame and its replacement do not share the space until the deletion happens. It is hidden
    // first because a widget without a parent counts as a window.
    widget->setParent(nullptr);
    widget->deleteLater();
    // The parameter is a reference to the member, so this clears _card or _badge itself and
    // lookups in part() skip the dying widget.
    widget = nullptr;
}

// Draws the card anew from _analysis and the two flags _analysisExpanded and _showAllSuggestions.
// Every toggle changes a flag and comes back here, so there is one place that decides what is
// visible.
void EditorAiTools::_rebuildCard()
{
    retire(_card);
    _cardHolder->setVisible(_analysis.has_value());
    if (!_analysis)
        return;
    // Used only while building. The handlers below capture just this and read the members afresh,
    // so none of them holds on to a result that has since been replaced.
    const EinkAnalysis& a = *_analysis;
    QFrame* frame = card(QStringLiteral("analysisCard"), kAnalyzeColor, _cardHolder);
    _card = frame;
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(12, 10, 12, 12);
    layout->setSpacing(8);

    auto* header = new TappableFrame(frame);
    header->setObjectName(QStringLiteral("analysisHeader"));
    header->setCursor(Qt::PointingHandCursor);
    header->setToolTip(_analysisExpanded ? QStringLiteral("Hide the details") : QStringLiteral("Show the details"));
    // The rebuild retires the header whose handler is running, so it has to stay the last step
    // here.
    header->onTap = [this] {
        _analysisExpanded = !_analysisExpanded;
        _rebuildCard();
    };
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->setSpacing(8);
    // A score of 7 reads "7/10"; the colour comes from the score's tone.
    headerLayout->addWidget(chipLabel(QStringLiteral("%1/10").arg(a.suitabilityScore),
                                      toneColor(analysisScoreTone(a.suitabilityScore)), QStringLiteral("scoreBadge"),
                                      header));
    // Cut to the room the column has: a label with the lighting it fixed is long.
    auto* shown = new ElidedLabel(QString(), header);
    shown->setObjectName(QStringLiteral("analysisLabel"));
    theme::textStyle(theme::TextRole::BodyMedium).applyTo(shown);
    shown->setFullText(a.displayLabel());
    headerLayout->addWidget(shown, 1);
    headerLayout->addWidget(
        iconLabel(_analysisExpanded ? QStringLiteral("keyboard_arrow_up") : QStringLiteral("keyboard_arrow_down"),
                  dimmed(0.7), 18, header));
    layout->addWidget(header);

    if (_analysisExpanded) {
        auto* line = new QFrame(frame);
        line->setFixedHeight(1);
        line->setStyleSheet(QStringLiteral("background: %1;").arg(rgba(theme::kText, 0.1)));
        layout->addWidget(line);
        const QStringList& suggestions = a.enhancementSuggestions;
        if (!suggestions.isEmpty()) {
            // Three suggestions at most until the user asks for all. With five, three are listed
            // and the link says "+2 more suggestions"; with exactly three there is no link. The
            // type is spelled out for std::min because the literal 3 is an int and the size is
            // not.
            const qsizetype shownCount =
                _showAllSuggestions ? suggestions.size() : std::min<qsizetype>(3, suggestions.size());
            for (qsizetype i = 0; i < shownCount; ++i)
                layout->addWidget(label(QStringLiteral("• ") + suggestions[i], theme::TextRole::BodySmall, dimmed(0.85),
                                        frame, QStringLiteral("suggestion")));
            if (suggestions.size() > 3) {
                QPushButton* more =
                    textLink(_showAllSuggestions ? QStringLiteral("Show less")
                                                 : QStringLiteral("+%1 more suggestions").arg(suggestions.size() - 3),
                             QStringLiteral("moreSuggestions"), frame);
                connect(more, &QPushButton::clicked, this, [this] {
                    // The flag is not reset by a new analysis, so a list opened once stays open
                    // for the next result.
                    _showAllSuggestions = !_showAllSuggestions;
                    _rebuildCard();
                });
                layout->addWidget(more);
            }
        }
        // Part of the open card only, and left out if there is nothing to apply. The click is just
        // passed on; setting the sliders is up to the receiver.
        if (hasRecommendation(a.recommendedAdjustments)) {
            QPushButton* apply = fullWidthButton(QStringLiteral("Apply AI Suggestions"), kAnalyzeColor,
                                                 QStringLiteral("applyAnalysis"), frame);
            apply->setToolTip(QStringLiteral("Set the sliders to the recommended values"));
            connect(apply, &QPushButton::clicked, this, &EditorAiTools::applyAnalysisRequested);
            layout->addWidget(apply);
        }
    }
    _cardHolder->layout()->addWidget(frame);
}

// The counterpart of _rebuildCard() for the smart import record: retire the old frame, hide the
// holder if there is no record, otherwise build everything again.
void EditorAiTools::_rebuildBadge()
{
    retire(_badge);
    _badgeHolder->setVisible(_smartImport.has_value());
    if (!_smartImport)
        return;
    // The JSON is read once into a plain struct; from here on the layout depends on that struct
    // and not on the record's keys.
    const SmartImportBadge b = readSmartImportBadge(*_smartImport);
    QFrame* frame = card(QStringLiteral("smartImportBadge"), theme::kPurple, _badgeHolder);
    _badge = frame;
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(12, 10, 12, 12);
    layout->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    header->addWidget(iconLabel(QStringLiteral("star_shine"), QColor::fromRgba(theme::kPurple), 16, frame));
    auto* title = new ElidedLabel(QStringLiteral("Smart Import Analysis"), frame);
    title->setObjectName(QStringLiteral("smartImportTitle"));
    TextStyle titleStyle = theme::textStyle(theme::TextRole::LabelLarge);
    titleStyle.color = QColor::fromRgba(theme::kPurple);
    titleStyle.applyTo(title);
    header->addWidget(title, 1);
    if (b.hasEmbedding)
        header->addWidget(chipLabel(QStringLiteral("Embedding"), theme::kBlue, QStringLiteral("embeddingTag"), frame));
    layout->addLayout(header);

    auto* scene = new QHBoxLayout;
    scene->setSpacing(10);
    QLabel* emoji = label(sceneEmoji(b.sceneType), theme::TextRole::TitleLarge, QColor::fromRgba(theme::kText), frame,
                          QStringLiteral("sceneEmoji"), false);
    scene->addWidget(emoji, 0, Qt::AlignTop);
    auto* sceneText = new QVBoxLayout;
    sceneText->setSpacing(4);
    sceneText->addWidget(label(sceneTitle(b.sceneType) + (b.hasFaces ? QStringLiteral(" (faces detected)") : QString()),
                               theme::TextRole::BodyMedium, QColor::fromRgba(theme::kText), frame,
                               QStringLiteral("sceneTitle")));
    auto* chips = new QHBoxLayout;
    chips->setSpacing(6);
    // The two scores have different scales: quality counts to 100 and e-ink suitability to 10.
    // Text and tone must be given the same maximum, or the colour would not match the number.
    chips->addWidget(chipLabel(scoreChipText(QStringLiteral("Quality"), b.qualityScore, 100),
                               toneColor(scoreChipTone(b.qualityScore, 100)), QStringLiteral("qualityChip"), frame));
    chips->addWidget(chipLabel(scoreChipText(QStringLiteral("E-ink"), b.einkSuitability, 10),
                               toneColor(scoreChipTone(b.einkSuitability, 10)), QStringLiteral("einkChip"), frame));
    chips->addStretch(1);
    sceneText->addLayout(chips);
    scene->addLayout(sceneText, 1);
    layout->addLayout(scene);

    // A missing description and an empty one are treated alike: no text and no link.
    if (b.description && !b.description->isEmpty()) {
        const QString description = *b.description;
        // At most two lines, cut with an ellipsis at the width the badge has, until opened.
        QLabel* text = nullptr;
        if (_smartImportExpanded) {
            text = new QLabel(description, frame);
            text->setWordWrap(true);
        } else {
            auto* cut = new ElidedLabel(QString(), frame);
            cut->setMaxLines(2);
            text = cut;
        }
        text->setObjectName(QStringLiteral("description"));
        TextStyle style = theme::textStyle(theme::TextRole::BodySmall);
        style.color = dimmed(0.8);
        style.applyTo(text);
        QFont italic = text->font();
        italic.setItalic(true);
        text->setFont(italic);
        // Only the closed form is an ElidedLabel and needs its text now; the open one got it in
        // its constructor, and the cast gives null there.
        if (auto* cut = qobject_cast<ElidedLabel*>(text))
            cut->setFullText(description);
        text->setCursor(Qt::PointingHandCursor);
        // Makes the whole text a tap target with the same effect as the link below. It takes no
        // keyboard focus, so Tab passes over it.
        auto* tap = new TappableFrame(frame);
        tap->setFocusPolicy(Qt::NoFocus);
        auto* tapLayout = new QVBoxLayout(tap);
        tapLayout->setContentsMargins(0, 0, 0, 0);
        text->setParent(tap);
        tapLayout->addWidget(text);
        tap->onTap = [this] {
            _smartImportExpanded = !_smartImportExpanded;
            _rebuildBadge();
        };
        layout->addWidget(tap);
        // Decided by the length of the full description, not by what is visible, so the link is
        // there in both states and can also close the text again.
        if (description.size() > kDescriptionPreviewChars) {
            QPushButton* more =
                textLink(_smartImportExpanded ? QStringLiteral("Show less") : QStringLiteral("Show more"),
                         QStringLiteral("showMore"), frame);
            connect(more, &QPushButton::clicked, this, [this] {
                _smartImportExpanded = !_smartImportExpanded;
                _rebuildBadge();
            });
            layout->addWidget(more);
        }
    }

    if (b.showsSuggestionsBox()) {
        QFrame* box = card(QStringLiteral("suggestionsBox"), theme::kAccent, frame);
        auto* boxLayout = new QVBoxLayout(box);
        boxLayout->setContentsMargins(10, 8, 10, 10);
        boxLayout->setSpacing(4);
        auto* boxHeader = new QHBoxLayout;
        boxHeader->setSpacing(6);
        boxHeader->addWidget(iconLabel(QStringLiteral("wand_shine"), QColor::fromRgba(theme::kAccent), 16, box));
        boxHeader->addWidget(label(QStringLiteral("Suggested Improvements"), theme::TextRole::LabelLarge,
                                   QColor::fromRgba(theme::kAccent), box, QStringLiteral("suggestionsTitle"), false));
        boxHeader->addStretch(1);
        boxLayout->addLayout(boxHeader);
        // _buildSuggestionChip: the value brighter and bolder than its label.
        const auto suggestionChip = [box](const QString& name, const QString& value, const QString& objectName) {
            auto* line = new QLabel(box);
            line->setObjectName(objectName);
            line->setTextFormat(Qt::RichText);
            line->setText(QStringLiteral("<span style='color:%1'>• %2: </span><b style='color:%3'>%4</b>")
                              .arg(rgba(theme::kText, 0.7), name.toHtmlEscaped(), QColor::fromRgba(theme::kText).name(),
                                   value.toHtmlEscaped()));
            // The same wording without markup or escapes, for readers that want the text alone.
            line->setProperty("plainText", QStringLiteral("• %1: %2").arg(name, value));
            return line;
        };
        if (b.lightingIssue)
            boxLayout->addWidget(suggestionChip(QStringLiteral("Lighting"), formatLightingIssue(*b.lightingIssue),
                                                QStringLiteral("lightingChip")));
        // Four adjustments at most, with no link to the rest: of six, the first four are shown.
        // The lighting chip is not counted, so the box can hold five lines.
        for (qsizetype i = 0; i < std::min<qsizetype>(4, b.suggestions.size()); ++i)
            boxLayout->addWidget(suggestionChip(formatAdjustmentName(b.suggestions[i].first),
                                                suggestionValueText(b.suggestions[i].second),
                                                QStringLiteral("adjustmentChip")));
        // The box can appear without this button, for instance with a lighting issue as its only
        // content, since the two conditions are separate.
        if (b.hasSuggestionMap) {
            QPushButton* apply = fullWidthButton(QStringLiteral("Apply Suggestions"), theme::kAccent,
                                                 QStringLiteral("applySmartImport"), box);
            apply->setToolTip(QStringLiteral("Set the sliders to the suggested values"));
            connect(apply, &QPushButton::clicked, this, &EditorAiTools::applySmartImportRequested);
            boxLayout->addSpacing(4);
            boxLayout->addWidget(apply);
        }
        layout->addWidget(box);
    }
    // Added last, when the frame is complete. The holder's layout is empty at this point because
    // retire() took the old frame out.
    _badgeHolder->layout()->addWidget(frame);
}

} // namespace tavelo
