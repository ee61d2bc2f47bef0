#pragma once
// The run-time pick of the processing stages' AVX2 builds: taken only where
// the processor has AVX2, and only while allowed. Both builds give the same
// bytes; tests switch the AVX2 one off to check the other on the same machine.

#include <atomic>

namespace tavelo {

// True where the processor has AVX2 (asked once).
bool processorHasAvx2();

// One stage's switch to its AVX2 build: on where the processor has AVX2 and
// while allowed (by default).
class WideSwitch {
public:
    bool on() const { return _allowed.load(std::memory_order_relaxed) && processorHasAvx2(); }
    void allow(bool allowed) { _allowed.store(allowed, std::memory_order_relaxed); }

private:
    std::atomic<bool> _allowed{true};
};

// The switch of the pixel stages (enhancement lanes, tone fill, clarity,
// denoise): true where the processor has AVX2 and allowWideLanes has not
// switched it off.
bool wideLanes();

// Allowed by default.
void allowWideLanes(bool allowed);

} // namespace tavelo
