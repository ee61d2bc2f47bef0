#pragma once
// A status text's leading mark ("✓" done, "✗" failed, "⚠" done with a
// caution) and the text without it, for a status shown beside an icon that
// already says what the mark says: the mark is shown once, as the icon.

#include <QString>

namespace tavelo {

// The text as shown beside its icon: without a leading "✓", "✗" or "⚠"; a
// text holding both "✓" and "✗" tells two outcomes and keeps its marks.
QString statusShownText(const QString& text);

// The text leads with "⚠" (and holds neither "✓" nor "✗").
bool isCautionStatus(const QString& text);

} // namespace tavelo
