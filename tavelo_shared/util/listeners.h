#pragma once
// A service's change listeners. Any number of screens subscribe, each for as
// long as it keeps the Subscription it was given: adding a listener never
// replaces another, and no other listener's going away takes it along. A
// listener cancelled while the others are being told is not called again.
// All on the event loop.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tavelo {

// Ends one listener's subscription when it goes (or on cancel()). Outliving
// the service is fine: the cancel then does nothing.
class Subscription
{
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : _cancel(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : _cancel(std::exchange(other._cancel, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept
    {
        if (this != &other) {
            cancel();
            _cancel = std::exchange(other._cancel, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    void cancel()
    {
        if (auto cancelling = std::exchange(_cancel, nullptr))
            cancelling();
    }
    bool isActive() const { return static_cast<bool>(_cancel); }

private:
    std::function<void()> _cancel;
};

template<typename... Args>
class Listeners
{
public:
    using Listener = std::function<void(Args...)>;

    Listeners() = default;
    Listeners(const Listeners&) = delete;
    Listeners& operator=(const Listeners&) = delete;
    ~Listeners()
    {
        // Subscriptions that outlive the service find nothing to cancel.
        for (const std::shared_ptr<Entry>& entry : _state->entries)
            entry->active = false;
        _state->entries.clear();
    }

    // Told of every change until the subscription goes, after the listeners
    // subscribed before it.
    [[nodiscard]] Subscription subscribe(Listener listener)
    {
        auto entry = std::make_shared<Entry>();
        entry->listener = std::move(listener);
        _state->entries.push_back(entry);
        std::weak_ptr<State> state = _state;
        std::weak_ptr<Entry> weakEntry = entry;
        return Subscription([state, weakEntry] {
            const std::shared_ptr<Entry> ended = weakEntry.lock();
            if (!ended)
                return;
            ended->active = false;
            if (const std::shared_ptr<State> held = state.lock())
                std::erase(held->entries, ended);
        });
    }

    // Tells every listener, in the order they subscribed. A listener may
    // subscribe or cancel others meanwhile: one added now is told from the
    // next change, one cancelled now is skipped.
    void notify(Args... args) const
    {
        const std::vector<std::shared_ptr<Entry>> snapshot = _state->entries;
        for (const std::shared_ptr<Entry>& entry : snapshot) {
            if (entry->active && entry->listener)
                entry->listener(args...);
        }
    }

    bool isEmpty() const { return _state->entries.empty(); }
    int count() const { return static_cast<int>(_state->entries.size()); }

private:
    struct Entry {
        Listener listener;
        bool active = true;
    };
    struct State {
        std::vector<std::shared_ptr<Entry>> entries;
    };
    std::shared_ptr<State> _state = std::make_shared<State>();
};

} // namespace tavelo
