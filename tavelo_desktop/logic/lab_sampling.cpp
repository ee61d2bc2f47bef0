/*
 * Turns text and seeds into repeatable numbers and picks list items with them. The constants, the
 * order of draws and the one draw per stratum all shape the result, so changing one of them
 * changes what a stored seed yields.
 */
#include "tavelo_desktop/logic/lab_sampling.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tavelo {

std::uint32_t stableTextHash(const QString& text)
{
    constexpr std::uint32_t kOffsetBasis = 2166136261u;
    constexpr std::uint32_t kPrime = 16777619u;
    std::uint32_t hash = kOffsetBasis;
    for (const char byte : text.toUtf8()) {
        // The cast keeps bytes from 0x80 up from being sign-extended into the upper bits where
        // char is signed.
        hash ^= static_cast<unsigned char>(byte);
        hash *= kPrime;
    }
    return hash;
}

double LabRandom::nextDouble()
{
    // The top 26 and 27 bits of two draws, as in the classic 53-bit real.
    const std::uint64_t high = _engine() >> 38;
    const std::uint64_t low = _engine() >> 37;
    // The high part is shifted up by 2^27 and the sum divided by 2^53; the largest sum is 2^53 -
    // 1, so 1.0 is never reached.
    return (static_cast<double>(high) * 134217728.0 + static_cast<double>(low)) / 9007199254740992.0;
}

QStringList spreadSample(const QStringList& items, int n, std::int64_t seed)
{
    if (items.isEmpty() || n < 1)
        return {};
    if (n >= items.size())
        return items;

    LabRandom random(seed);
    const auto length = static_cast<qsizetype>(items.size());
    const double stride = static_cast<double>(length) / n;
    std::vector<bool> taken(static_cast<size_t>(length), false);
    QStringList sample;
    sample.reserve(n);
    for (int i = 0; i < n; ++i) {
        const double u = random.nextDouble();
        const auto index =
            std::clamp(static_cast<qsizetype>(std::floor(i * stride + u * stride)), qsizetype(0), length - 1);
        // Neighbouring strata can share an index when the stride is fractional. Ten items with n =
        // 4 give a stride of 2.5, so index 2 can come from both the first and second stratum; the
        // repeat is dropped.
        if (!taken[static_cast<size_t>(index)]) {
            taken[static_cast<size_t>(index)] = true;
            sample << items[index];
        }
    }
    return sample;
}

} // namespace tavelo
