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

// A note's text as it stands folded to one line: its first clause (up to the
// first ": " or ". ") as the headline, and what follows as the details, which
// start with a capital. A text of one clause is all headline.
struct NoteWords {
    QString headline;
    QString details;
};
NoteWords noteWords(const QString& text);

} // namespace tavelo
