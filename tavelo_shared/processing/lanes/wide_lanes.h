#pragma once
// The run-time pick of the processing stages' AVX2 builds: taken only where
// the processor has AVX2, and only while allowed. Both builds give the same
// bytes; tests switch the AVX2 one off to check the other on the same machine.

#include <atomic>

namespace tavelo {

// True where the processor has AVX2 (asked once).
bool processorHasAvx2();
// True where the processor has AVX-512 F, VL and DQ and the OS keeps their
// registers (asked once).
bool processorHasAvx512();

// One stage's switch to its AVX2 build (or, given processorHasAvx512, its
// AVX-512 one): on where the processor has it and while allowed (by default).
class WideSwitch
{
public:
    constexpr explicit WideSwitch(bool (*hasIt)() = processorHasAvx2) : _hasIt(hasIt) {}
    bool on() const { return _allowed.load(std::memory_order_relaxed) && _hasIt(); }
    void allow(bool allowed) { _allowed.store(allowed, std::memory_order_relaxed); }

private:
    bool (*_hasIt)();
    std::atomic<bool> _allowed{true};
};

// The switch of the pixel stages (enhancement lanes, tone fill, clarity,
// denoise): true where the processor has AVX2 and allowWideLanes has not
// switched it off.
bool wideLanes();

// Allowed by default.
void allowWideLanes(bool allowed);

} // namespace tavelo
