/*
 * Compares two frame ids, first whole and then by the shorter one's hexadecimal digits at the end
 * of the longer one.
 */
#include "tavelo_desktop/logic/frame_id_match.h"

namespace tavelo {

namespace {

// True for an empty text, so the caller checks the length as well.
bool isHexDigits(const QString& text)
{
    for (const QChar c : text) {
        if (!(c.isDigit() || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
              || (c >= QLatin1Char('A') && c <= QLatin1Char('F'))))
            return false;
    }
    return true;
}

} // namespace

bool frameIdsMatch(const QString& a, const QString& b)
{
    if (a.isEmpty() || b.isEmpty())
        return false;
    if (a.compare(b, Qt::CaseInsensitive) == 0)
        return true;
    const QString& shorter = a.size() < b.size() ? a : b;
    const QString& longer = a.size() < b.size() ? b : a;
    // Ids of equal length that differ fail here, since one cannot end the other.
    return shorter.size() >= kMinHardwareSuffixDigits && isHexDigits(shorter)
           && longer.endsWith(shorter, Qt::CaseInsensitive);
}

} // namespace tavelo
