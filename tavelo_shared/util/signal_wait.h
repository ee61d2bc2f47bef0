#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <utility>

namespace tavelo {

// Awaits one emission of a signal or the end of a time limit; `co_await` gives true when the signal came, false
// when the time ran out or the sender was deleted first.
// qCoro(sender, signal, timeout) resumes through a queued connection that outlives its waiter: a second
// emission, or one queued just before the time ran out, then calls into the freed waiter. Here the
// connections and the timer hang off a per-wait object and are cut the moment the wait ends, so late
// emissions touch nothing. The waiting code goes on from the event loop, never inside the emitter.
template<typename Sender, typename Signal>
class SignalWait
{
public:
    static constexpr std::chrono::milliseconds kNoLimit = std::chrono::milliseconds::max();

    SignalWait(Sender* sender, Signal signal, std::chrono::milliseconds timeout)
        : _sender(sender), _signal(signal), _timeout(std::max(timeout, std::chrono::milliseconds(0)))
    {
    }
    // Movable only before it is awaited (some compilers move the awaiter into the coroutine frame).
    SignalWait(SignalWait&& other) noexcept
        : _sender(std::move(other._sender)), _signal(other._signal), _timeout(other._timeout)
    {
    }
    SignalWait(const SignalWait&) = delete;
    SignalWait& operator=(const SignalWait&) = delete;
    ~SignalWait()
    {
        // Still set only when the waiting coroutine was dropped mid-wait: nothing is running inside it.
        delete _context;
    }

    bool await_ready() const noexcept { return _sender.isNull(); }

    void await_suspend(std::coroutine_handle<> waiting)
    {
        _waiting = waiting;
        _context = new QObject;
        _timer = new QTimer(_context);
        _timer->setSingleShot(true);
        _connections[0] = QObject::connect(_sender.data(), _signal, _context, [this](auto&&...) { finish(true); });
        _connections[1] = QObject::connect(_sender.data(), &QObject::destroyed, _context, [this] { finish(false); });
        _connections[2] = QObject::connect(_timer, &QTimer::timeout, _context, [this] { finish(false); });
        if (_timeout != kNoLimit)
            _timer->start(_timeout);
    }

    bool await_resume() noexcept
    {
        // Runs inside the context's own event: it goes later, not now.
        if (_context)
            std::exchange(_context, nullptr)->deleteLater();
        return _signalled;
    }

private:
    void finish(bool signalled)
    {
        if (_finished)
            return;
        _finished = true;
        _signalled = signalled;
        for (const QMetaObject::Connection& connection : _connections)
            QObject::disconnect(connection);
        _timer->stop();
        QMetaObject::invokeMethod(
            _context, [waiting = _waiting] { waiting.resume(); }, Qt::QueuedConnection);
    }

    QPointer<Sender> _sender;
    Signal _signal;
    std::chrono::milliseconds _timeout;
    std::coroutine_handle<> _waiting;
    QObject* _context = nullptr;
    QTimer* _timer = nullptr;
    QMetaObject::Connection _connections[3];
    bool _finished = false;
    bool _signalled = false;
};

template<typename Sender, typename Signal>
SignalWait<Sender, Signal> waitForSignal(Sender* sender, Signal signal, std::chrono::milliseconds timeout)
{
    return SignalWait<Sender, Signal>(sender, signal, timeout);
}

// Without a time limit: the wait ends with the signal or with the sender's deletion.
template<typename Sender, typename Signal>
SignalWait<Sender, Signal> waitForSignal(Sender* sender, Signal signal)
{
    return SignalWait<Sender, Signal>(sender, signal, SignalWait<Sender, Signal>::kNoLimit);
}

} // namespace tavelo
