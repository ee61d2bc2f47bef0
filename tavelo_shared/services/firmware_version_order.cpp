/*
 * Reads version texts as three numbers and compares them from left to right. The two public orders
 * differ in how they read a part with other characters: for "1.2.3-rc1" against "1.2.0",
 * wholeParts sees 1.2.0 and finds them equal, while leadingDigitParts sees 1.2.3 and finds the
 * first newer.
 */
#include "tavelo_shared/services/firmware_version_order.h"

#include <QStringList>

#include <algorithm>
#include <array>

namespace tavelo {
namespace {

using Parts = std::array<long long, 3>;

QStringList splitVersion(QString text)
{
    if (text.startsWith(QLatin1Char('v')))
        text.remove(0, 1);
    return text.split(QLatin1Char('.'));
}

// Digits as a number, saturating so a huge part cannot overflow.
long long digitsValue(QStringView digits)
{
    long long value = 0;
    for (QChar c : digits) {
        value = value * 10 + (c.unicode() - '0');
        // Before each step the value is at most 10^12, so the multiplication fits easily. Longer
        // numbers are cut to their leading digits.
        if (value > 1'000'000'000'000LL)
            return value;
    }
    return value;
}

// ASCII alone, because digitsValue subtracts '0' and digits of other scripts would give wrong
// numbers.
bool isAsciiDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

Parts wholeParts(const QString& text)
{
    Parts out{0, 0, 0};
    const QStringList parts = splitVersion(text);
    for (int i = 0; i < 3 && i < parts.size(); ++i) {
        const QString& p = parts[i];
        const bool whole = !p.isEmpty() && std::all_of(p.begin(), p.end(), isAsciiDigit);
        out[i] = whole ? digitsValue(p) : 0;
    }
    return out;
}

Parts leadingDigitParts(const QString& text)
{
    Parts out{0, 0, 0};
    const QStringList parts = splitVersion(text);
    for (int i = 0; i < 3 && i < parts.size(); ++i) {
        const QString& p = parts[i];
        // Without a leading digit n stays 0, and the empty view counts 0.
        qsizetype n = 0;
        while (n < p.size() && isAsciiDigit(p[n]))
            ++n;
        out[i] = digitsValue(QStringView(p).left(n));
    }
    return out;
}

int compareParts(const Parts& a, const Parts& b)
{
    for (int i = 0; i < 3; ++i) {
        if (a[i] != b[i])
            return a[i] > b[i] ? 1 : -1;
    }
    return 0;
}

} // namespace

bool isNewerFirmwareVersion(const QString& a, const QString& b)
{
    return compareParts(wholeParts(a), wholeParts(b)) > 0;
}

int compareFirmwareVersions(const QString& a, const QString& b)
{
    return compareParts(leadingDigitParts(a), leadingDigitParts(b));
}

} // namespace tavelo
