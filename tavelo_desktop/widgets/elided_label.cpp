/*
 * Keeps the full text apart from the text on display, and works out the displayed one again when
 * the text, width, font or line limit changes. Those paths all end in _elide(), which cuts a
 * single line with the font metrics or hands several to elidedLines(), then sets or clears the
 * tooltip.
 */
#include "tavelo_desktop/widgets/elided_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QTextLayout>

namespace tavelo {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent)
{
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setFullText(text);
}

void ElidedLabel::setFullText(const QString& text)
{
    _fullText = text;
    _elide();
}

QSize ElidedLabel::minimumSizeHint() const
{
    // Any width will do: the text is cut to fit.
    return {0, QLabel::minimumSizeHint().height()};
}

QSize ElidedLabel::sizeHint() const
{
    // QLabel measures the text on display, which may be cut already; one line is therefore
    // measured from _fullText, or a shortened label could not ask for its room back.
    const QSize shown = QLabel::sizeHint();
    if (_maxLines > 1)
        return shown;
    const QMargins margins = contentsMargins();
    return {fontMetrics().horizontalAdvance(_fullText) + margins.left() + margins.right() + 2 * margin() + 1,
            shown.height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    _elide();
}

void ElidedLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        _elide();
}

void ElidedLabel::setMaxLines(int lines)
{
    _maxLines = std::max(1, lines);
    _elide();
}

void ElidedLabel::_elide()
{
    const QString shown = _maxLines > 1 ? elidedLines(_fullText, font(), std::max(1, width()), _maxLines)
                                        : fontMetrics().elidedText(_fullText, Qt::ElideRight, std::max(0, width()));
    if (shown != text())
        setText(shown);
    QString whole = shown;
    // Line breaks count as spaces here, so "a b" wrapped as "a\nb" is not taken for cut and gets
    // no tooltip.
    whole.replace(QLatin1Char('\n'), QLatin1Char(' '));
    setToolTip(whole.simplified() == _fullText.simplified() ? QString() : _fullText);
}

QString elidedLines(const QString& text, const QFont& font, int width, int lines)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList shown;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // With lines = 3, two lines are kept as laid out and the third gets all remaining text.
        if (shown.size() == lines - 1) {
            // The last line takes the rest, cut.
            shown << QFontMetrics(font).elidedText(text.mid(line.textStart()).simplified(), Qt::ElideRight, width);
            break;
        }
        shown << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return shown.join(QLatin1Char('\n'));
}

} // namespace tavelo
