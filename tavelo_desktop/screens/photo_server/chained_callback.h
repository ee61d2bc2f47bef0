#pragma once
// Hooks a screen's own handler onto a service's single callback field while
// the screen lives: the handler runs after whatever the field held before,
// and once the hook is released it is never called again and the field gets
// its earlier value back (none included). Released out of order, the hook
// only turns into a pass-through, so a later hook stays in place.

#include <functional>
#include <memory>
#include <utility>

namespace tavelo {

template<typename... Args>
class ChainedCallback
{
public:
    using Callback = std::function<void(Args...)>;

    ChainedCallback() = default;
    ChainedCallback(const ChainedCallback&) = delete;
    ChainedCallback& operator=(const ChainedCallback&) = delete;
    ~ChainedCallback() { release(); }

    void install(Callback& field, Callback handler)
    {
        release();
        _field = &field;
        _previous = field;
        _alive = std::make_shared<bool>(true);
        field = Link{_previous, std::move(handler), _alive};
    }

    void release()
    {
        if (!_field)
            return;
        *_alive = false;
        const Link* installed = _field->template target<Link>();
        if (installed && installed->alive == _alive)
            *_field = std::move(_previous);
        _field = nullptr;
        _previous = nullptr;
        _alive.reset();
    }

    bool isInstalled() const { return _field != nullptr; }

private:
    struct Link {
        Callback previous;
        Callback handler;
        std::shared_ptr<bool> alive;

        void operator()(Args... args) const
        {
            // Copies: a callback may replace the field, and with it this link.
            const std::shared_ptr<bool> stillAlive = alive;
            const Callback own = handler;
            const Callback before = previous;
            if (before)
                before(args...);
            if (*stillAlive)
                own(args...);
        }
    };

    Callback* _field = nullptr;
    Callback _previous;
    std::shared_ptr<bool> _alive;
};

} // namespace tavelo
