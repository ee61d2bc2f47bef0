#pragma once
// The photo lab's reproducible chance: a string hash and a pseudo-random
// generator whose definitions are fixed here, so a stored seed gives the same
// sample and a photo keeps its side of a pair in every run, on every machine
// (unlike qHash, which is seeded per process, or the standard distributions,
// whose output differs between libraries).

#include <QString>
#include <QStringList>

#include <cstdint>
#include <random>

namespace tavelo {

// FNV-1a over the text's UTF-8 bytes, 32 bits.
std::uint32_t stableTextHash(const QString& text);

// Uniform reals in [0, 1) with 53 random bits: a 26-bit and a 27-bit draw
// from a 64-bit Mersenne Twister seeded with the seed.
class LabRandom
{
public:
    explicit LabRandom(std::int64_t seed) : _engine(static_cast<std::uint64_t>(seed)) {}
    double nextDouble();

private:
    std::mt19937_64 _engine;
};

// n items spread over the list: one from each of n equal strata, in list
// order. All of them when n is at least the list's length, none when n < 1.
QStringList spreadSample(const QStringList& items, int n, std::int64_t seed);

} // namespace tavelo
