#pragma once
// Stops one generated-art run from outside, from any thread: before it
// starts, while its sketch runs, or while its commands are drawn.

#include <atomic>
#include <functional>
#include <mutex>

namespace tavelo {

class ArtRunStop
{
public:
    void stop()
    {
        std::lock_guard lock(_mutex);
        _stopped = true;
        if (_interrupt)
            _interrupt();
    }

    bool stopped() const { return _stopped.load(); }

    // The engine's, while the run is on it: what stop() does besides the flag.
    void setInterrupt(std::function<void()> interrupt)
    {
        std::lock_guard lock(_mutex);
        _interrupt = std::move(interrupt);
        if (_interrupt && _stopped)
            _interrupt();
    }

private:
    std::atomic<bool> _stopped{false};
    std::mutex _mutex;
    std::function<void()> _interrupt;
};

} // namespace tavelo
