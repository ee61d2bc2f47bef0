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
    for (const QString& mark : {kDone, kFailed, kCaution}) {
        if (trimmed.startsWith(mark)) {
            // "⚠" may carry the emoji presentation selector after it.
            QString rest = trimmed.mid(mark.size());
            if (rest.startsWith(QChar(0xFE0F)))
                rest = rest.mid(1);
            rest = rest.trimmed();
            return rest.isEmpty() ? text : rest;
        }
    }
    return text;
}

bool isCautionStatus(const QString& text)
{
    return text.trimmed().startsWith(kCaution) && !text.contains(kDone) && !text.contains(kFailed);
}

} // namespace tavelo
