#pragma once
// A direct-mapped memory of three result bytes by an exact key of KeyBits
// bits (a colour, perhaps with a flag), in four-byte slots, so that many fit
// in the cache. The key is scrambled one-to-one; its top bits pick the slot
// and the rest, the tag, is kept as tag + 1 (0 is empty) in the slot's top
// byte beside the bytes, so slot and tag name the key exactly.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavelo {

template<int KeyBits>
class ByteSlots
{
public:
    // The slot of `key`, and in `stamp` the top byte its entry carries.
    uint32_t& slot(uint32_t key, uint32_t& stamp)
    {
        uint32_t y = (key * 0x9E3779B1u) & kKeyMask; // odd factor: one-to-one on KeyBits bits
        y ^= y >> 12;                                // as is this
        stamp = ((y & kTagMask) + 1) << 24;
        return _slots[y >> kTagBits];
    }

    // Whether a slot's entry carries `stamp`.
    static bool holds(uint32_t entry, uint32_t stamp) { return (entry & 0xFF000000u) == stamp; }

private:
    static constexpr int kSlotBits = 18;
    static constexpr int kTagBits = KeyBits - kSlotBits;
    static_assert(kTagBits >= 0 && kTagBits <= 7, "tag + 1 must fit the top byte");
    static constexpr uint32_t kKeyMask = (1u << KeyBits) - 1;
    static constexpr uint32_t kTagMask = (1u << kTagBits) - 1;
    std::vector<uint32_t> _slots = std::vector<uint32_t>(std::size_t{1} << kSlotBits, 0);
};

} // namespace tavelo
