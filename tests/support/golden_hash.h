#pragma once

// FNV-1a over output bytes, and the hash as the C++ literal a golden table
// holds, so a failing case prints the value to paste.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tavelo::testing {

struct GoldenHash {
    uint64_t h = 1469598103934665603ull;
    GoldenHash& add(const uint8_t* data, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i) {
            h ^= data[i];
            h *= 1099511628211ull;
        }
        return *this;
    }
    template<typename Bytes>
    GoldenHash& add(const Bytes& bytes)
    {
        return add(bytes.data(), bytes.size());
    }
};

template<typename Bytes>
uint64_t fnv1a(const Bytes& bytes)
{
    return GoldenHash().add(bytes).h;
}

inline std::string hexLiteral(uint64_t v)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%016llxull", static_cast<unsigned long long>(v));
    return buffer;
}

} // namespace tavelo::testing
