/*
 * Builds the form for the API key and the image prompt and hands back what was typed. The dialog
 * stores and checks nothing itself: the key passed in only chooses the hint in the field and the
 * warning under it, while the prompt fills its field. Save accepts and Cancel rejects, after which
 * the caller reads apiKey() and prompt().
 */
#include "tavelo_desktop/screens/image_sources/ai_source_dialog.h"

#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_shared/util/kept_secret.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tavelo {

namespace {

using theme::rgba;

} // namespace

AiSourceDialog::AiSourceDialog(const KeptSecret& key, const QString& prompt, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("aiSourceDialog"));
    setWindowTitle(QStringLiteral("AI Image Generation"));
    setFixedWidth(460);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(10);

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(10);
    auto* icon = new QLabel(this);
    icon->setPixmap(theme::iconPixmap(QStringLiteral("star_shine"), QColor::fromRgba(theme::kAccent), 24, this));
    titleRow->addWidget(icon);
    titleRow->addWidget(styledLabel(QStringLiteral("AI Image Generation"), theme::TextRole::TitleLarge,
                                    QColor::fromRgba(theme::kText), this),
                        1);
    layout->addLayout(titleRow);
    layout->addWidget(
        styledLabel(QStringLiteral("Generate unique images using AI. Currently supports OpenAI DALL-E 3."),
                    theme::TextRole::BodyMedium, QColor(255, 255, 255, 170), this));

    layout->addSpacing(4);
    layout->addWidget(
        styledLabel(QStringLiteral("OpenAI API Key"), theme::TextRole::LabelMedium, QColor(255, 255, 255, 170), this));
    _key = new QLineEdit(this);
    _key->setObjectName(QStringLiteral("apiKey"));
    _key->setEchoMode(QLineEdit::Password);
    // Three cases: no key at all, a key that is kept, and a key in use that could not be kept.
    // They change the placeholder only, so the field's text stays empty and apiKey() does not
    // return the key in use.
    if (!key.held())
        _key->setPlaceholderText(QStringLiteral("sk-..."));
    else if (key.isKept())
        _key->setPlaceholderText(QStringLiteral("Key saved — type a new one to replace it"));
    else
        _key->setPlaceholderText(QStringLiteral("Key not saved — Save keeps it, or type a new one"));
    layout->addWidget(_key);
    // The warning depends on the reason alone, not on the placeholder chosen above; with an empty
    // reason no label is made and the form closes up.
    if (const QString reason = key.notKeptReason(); !reason.isEmpty()) {
        QLabel* notKept = styledLabel(secretNotKeptText(QStringLiteral("the API key"), reason),
                                      theme::TextRole::BodySmall, QColor::fromRgba(theme::kRed), this);
        notKept->setObjectName(QStringLiteral("keyNotKept"));
        layout->addWidget(notKept);
    }

    layout->addWidget(
        styledLabel(QStringLiteral("Image Prompt"), theme::TextRole::LabelMedium, QColor(255, 255, 255, 170), this));
    _prompt = new QPlainTextEdit(prompt, this);
    _prompt->setObjectName(QStringLiteral("prompt"));
    _prompt->setPlaceholderText(QStringLiteral("A serene landscape..."));
    // Tab moves on to the next control instead of putting a tab character into the prompt.
    _prompt->setTabChangesFocus(true);
    // Up to three lines.
    const int line = QFontMetrics(_prompt->font()).lineSpacing();
    // With a line spacing of 17 px this gives 17 * 3 + 16 = 67 px; a longer prompt scrolls.
    _prompt->setFixedHeight(line * 3 + 16);
    layout->addWidget(_prompt);

    auto* cost = new QFrame(this);
    cost->setObjectName(QStringLiteral("costBox"));
    // The selector names the box because the labels inside would otherwise take on the background
    // and border as well.
    cost->setStyleSheet(QStringLiteral("#costBox { background: %1; border: 1px solid %2; border-radius: 8px; }")
                            .arg(rgba(theme::kOrange, 0.12), rgba(theme::kOrange, 0.4)));
    auto* costLayout = new QHBoxLayout(cost);
    costLayout->setContentsMargins(10, 8, 10, 8);
    costLayout->setSpacing(8);
    auto* info = new QLabel(cost);
    info->setPixmap(theme::iconPixmap(QStringLiteral("info"), QColor::fromRgba(theme::kOrange), 18, this));
    costLayout->addWidget(info, 0, Qt::AlignTop);
    costLayout->addWidget(styledLabel(QStringLiteral("AI generation costs ~$0.04 per image with DALL-E 3"),
                                      theme::TextRole::BodySmall, QColor::fromRgba(theme::kOrange), cost),
                          1);
    layout->addWidget(cost);

    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    // Keeps Cancel from becoming the default button when it has the focus, so Enter stays with
    // Save.
    cancel->setAutoDefault(false);
    cancel->setFlat(true);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    _save = new QPushButton(QStringLiteral("Save"), this);
    _save->setObjectName(QStringLiteral("save"));
    _save->setDefault(true);
    _save->setStyleSheet(filledButtonStyle(theme::kAccent, QStringLiteral("6px 16px")));
    connect(_save, &QPushButton::clicked, this, &QDialog::accept);
    actions->addWidget(cancel);
    actions->addWidget(_save);
    layout->addLayout(actions);
}

// Returned exactly as typed, without trimming; the caller has to tell an empty answer from a new
// key.
QString AiSourceDialog::apiKey() const { return _key->text(); }
QString AiSourceDialog::prompt() const { return _prompt->toPlainText(); }

} // namespace tavelo
