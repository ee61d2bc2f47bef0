/*
 * Builds the style sheets and ready-styled widgets that the wizard's steps share, taking colours
 * mostly from the theme so that selected, plain and disabled states match. The style functions
 * return text for the caller to apply, while the widget functions return new objects handed to the
 * given parent. The code field adds behaviour as well: its validator rewrites input to upper case
 * and rejects anything but ASCII letters and digits.
 */
#include "tavelo_desktop/screens/onboarding/onboarding_look.h"

#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/theme.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

namespace tavelo::onboardingLook {

using theme::rgba;

namespace {

// Letters and digits only, shown in upper case as they are typed.
class UpperCaseValidator : public QRegularExpressionValidator
{
public:
    // The star also accepts an empty field, so a minimum length has to be checked elsewhere.
    explicit UpperCaseValidator(QObject* parent)
        : QRegularExpressionValidator(QRegularExpression(QStringLiteral("[A-Za-z0-9]*")), parent)
    {
    }
    void fixup(QString& input) const override { input = input.toUpper(); }
    // Changes the text in place before matching, and the line edit takes the changed text back:
    // "ab3" becomes "AB3", while "ab-3" is refused.
    State validate(QString& input, int& pos) const override
    {
        input = input.toUpper();
        return QRegularExpressionValidator::validate(input, pos);
    }
};

} // namespace

QString primaryButtonStyle()
{
    // The disabled rule is appended to the base style, and .arg binds to that last literal only,
    // so percent signs in the base style are left alone.
    return filledButtonStyle(theme::kAccent, QStringLiteral("9px 22px"), 8, true)
           + QStringLiteral(" QPushButton:disabled { background: %1; color: %2; }")
                 .arg(rgba(theme::kAccent, 0.25), rgba(theme::kText, 0.45));
}

QString cardStyle(const QString& objectName, bool selected)
{
    // The selector is the object name, so the border does not spread to child widgets; the card
    // must carry exactly this name.
    return QStringLiteral("#%1 { background: %2; border: %3px solid %4; border-radius: 12px; }")
        .arg(objectName, selected ? rgba(theme::kAccent, 0.10) : rgba(theme::kTileFill, 1.0),
             selected ? QStringLiteral("2") : QStringLiteral("1"),
             selected ? rgba(theme::kAccent, 1.0) : rgba(theme::kText, 0.10));
}

QString chipStyle(bool selected)
{
    return QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 16px;"
                          " padding: 6px 14px; font-weight: %4; }")
        .arg(selected ? rgba(theme::kAccent, 1.0) : rgba(theme::kTileFill, 1.0),
             selected ? rgba(theme::kOnAccent, 1.0) : rgba(theme::kText, 0.85),
             selected ? rgba(theme::kAccent, 1.0) : rgba(theme::kText, 0.12),
             selected ? QStringLiteral("600") : QStringLiteral("400"));
}

QPushButton* linkButton(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    // Inside a dialog an auto-default button can be triggered by Enter, which would follow the
    // link by accident.
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 2px 0; text-align: left; }"
                                         " QPushButton:hover { text-decoration: underline; }")
                              .arg(rgba(theme::kAccent, 1.0)));
    return button;
}

QPushButton* tryAgainButton(const QString& objectName, QWidget* parent)
{
    auto* button = new QPushButton(QStringLiteral("Try again"), parent);
    button->setObjectName(objectName);
    button->setIcon(theme::icon(QStringLiteral("refresh"), QColor::fromRgba(theme::kAccent)));
    button->setToolTip(QStringLiteral("Ask your server again now"));
    button->setStyleSheet(outlinedButtonStyle(QStringLiteral("6px 14px")));
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoDefault(false);
    return button;
}

QLineEdit* codeField(const QString& hint, int maxLength, int pixelSize, QWidget* parent)
{
    auto* field = new QLineEdit(parent);
    field->setPlaceholderText(hint);
    // Zero or a negative length keeps Qt's own default limit.
    if (maxLength > 0)
        field->setMaxLength(maxLength);
    field->setAlignment(Qt::AlignCenter);
    field->setValidator(new UpperCaseValidator(field));
    // These are only hints to on-screen keyboards; the validator is what enforces the rule.
    field->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase | Qt::ImhPreferUppercase);
    MonoFontOptions mono = MonoFontOptions::ofSize(pixelSize);
    mono.fontWeight = 600;
    // Large codes are spread out and small text stays tight: size 24 gets spacing 8, size 14 gets
    // 2.
    mono.letterSpacing = pixelSize >= 20 ? 8 : 2;
    monoFont(QColor::fromRgba(theme::kText), mono, field->font()).applyTo(field);
    // The height grows with the text: size 24 gives at least 50 pixels.
    field->setMinimumHeight(pixelSize + 26);
    return field;
}

QLabel* heading(const QString& text, QWidget* parent)
{
    return styledLabel(text, theme::TextRole::TitleSmall, QColor::fromRgba(theme::kText), parent);
}

QLabel* bodyText(const QString& text, QWidget* parent, int alpha)
{
    // White at the given opacity from 0 to 255; the default of 170 is about two thirds.
    return styledLabel(text, theme::TextRole::BodySmall, QColor(255, 255, 255, alpha), parent);
}

} // namespace tavelo::onboardingLook
