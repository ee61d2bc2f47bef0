/*
 * Prepares status and note texts for display beside an icon. The functions look for marks and
 * separators in a trimmed copy and share only the mark constants, so they can be called in any
 * order.
 */
#include "tavelo_desktop/logic/status_marks.h"

namespace tavelo {

namespace {
const QString kDone = QStringLiteral("✓");
const QString kFailed = QStringLiteral("✗");
const QString kCaution = QStringLiteral("⚠");
} // namespace

QString statusShownText(const QString& text)
{
    const QString trimmed = text.trimmed();
    // A text with both marks tells two outcomes: each keeps its own.
    if (text.contains(kDone) && text.contains(kFailed))
        return text;
    // Returns at the first match, so only one mark is taken off: "⚠ ✓ Saved" gives "✓ Saved".
    for (const QString& mark : {kDone, kFailed, kCaution}) {
        if (trimmed.startsWith(mark)) {
            // "⚠" may carry the emoji presentation selector after it.
            QString rest = trimmed.mid(mark.size());
            if (rest.startsWith(QChar(0xFE0F)))
                rest = rest.mid(1);
            rest = rest.trimmed();
            // A text that is only a mark comes back whole rather than blank.
            return rest.isEmpty() ? text : rest;
        }
    }
    return text;
}

bool isCautionStatus(const QString& text)
{
    return text.trimmed().startsWith(kCaution) && !text.contains(kDone) && !text.contains(kFailed);
}

NoteWords noteWords(const QString& text)
{
    const QString trimmed = text.trimmed();
    qsizetype cut = -1;
    // The earlier separator wins: "Saved. Note: restart" has ". " at 5 and ": " at 11, giving
    // "Saved" and "Note: restart".
    for (const QString& end : {QStringLiteral(": "), QStringLiteral(". ")}) {
        const qsizetype at = trimmed.indexOf(end);
        if (at > 0 && (cut < 0 || at < cut))
            cut = at;
    }
    if (cut < 0)
        return {trimmed, QString()};
    // Both separators are two characters long, hence the 2.
    QString details = trimmed.mid(cut + 2).trimmed();
    if (!details.isEmpty())
        details[0] = details[0].toUpper();
    return {trimmed.left(cut), details};
}

} // namespace tavelo
