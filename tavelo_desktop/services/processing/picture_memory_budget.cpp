#include "tavelo_desktop/services/processing/picture_memory_budget.h"

#include <QMetaObject>

#include <algorithm>
#include <utility>

namespace tavelo {

PictureMemoryBudget::PictureMemoryBudget(qint64 limitBytes) : _limit(limitBytes > 0 ? limitBytes : kDefaultLimitBytes)
{
}

PictureMemoryBudget::~PictureMemoryBudget() = default;

PictureMemoryBudget& PictureMemoryBudget::shared()
{
    // Never destroyed: a preparation still running at exit gives its grant
    // back after static destruction.
    static PictureMemoryBudget* const budget = new PictureMemoryBudget();
    return *budget;
}

qint64 PictureMemoryBudget::limit() const
{
    const std::lock_guard lock(_mutex);
    return _limit;
}

void PictureMemoryBudget::setLimit(qint64 bytes)
{
    std::unique_lock lock(_mutex);
    _limit = bytes > 0 ? bytes : kDefaultLimitBytes;
    _grantWaiting(lock);
}

qint64 PictureMemoryBudget::held() const
{
    const std::lock_guard lock(_mutex);
    return _held;
}

qint64 PictureMemoryBudget::peakHeld() const
{
    const std::lock_guard lock(_mutex);
    return _peak;
}

void PictureMemoryBudget::resetPeak()
{
    const std::lock_guard lock(_mutex);
    _peak = _held;
}

int PictureMemoryBudget::waiting() const
{
    const std::lock_guard lock(_mutex);
    return static_cast<int>(_queue.size());
}

bool PictureMemoryBudget::_fits(const Waiter& waiter) const
{
    if (_held + waiter.bytes <= _limit)
        return true;
    if (waiter.own == 0)
        return _held == 0; // one larger than the whole budget runs alone
    // Nobody holding memory runs: none of it would ever come back.
    const qint64 ofOthersRunning = _held - _heldByWaiting - (waiter.queued ? 0 : waiter.own);
    return ofOthersRunning <= 0;
}

void PictureMemoryBudget::_enqueue(const std::shared_ptr<Waiter>& waiter)
{
    auto at = _queue.end();
    if (waiter->own > 0) {
        // Runs that hold part of what they need go first, in turn.
        at = std::find_if(_queue.begin(), _queue.end(), [](const auto& queued) { return queued->own == 0; });
        _heldByWaiting += waiter->own;
    }
    waiter->queued = true;
    _queue.insert(at, waiter);
}

void PictureMemoryBudget::_hold(qint64 bytes)
{
    _held += bytes;
    _peak = std::max(_peak, _held);
}

void PictureMemoryBudget::_give(qint64 bytes)
{
    std::unique_lock lock(_mutex);
    _held -= bytes;
    _grantWaiting(lock);
}

void PictureMemoryBudget::_grantWaiting(std::unique_lock<std::mutex>&)
{
    // Strictly in turn: a large picture at the front is not overtaken for
    // ever by small ones behind it.
    while (!_queue.empty() && _fits(*_queue.front())) {
        const std::shared_ptr<Waiter> next = std::move(_queue.front());
        _queue.pop_front();
        next->queued = false;
        _heldByWaiting -= next->own;
        next->granted = true;
        _hold(next->bytes);
        // From the event loop: the one giving back finishes its own step first.
        QMetaObject::invokeMethod(
            &_context,
            [weak = std::weak_ptr<Waiter>(next)] {
                if (const std::shared_ptr<Waiter> waiter = weak.lock(); waiter && waiter->handle)
                    waiter->handle.resume();
            },
            Qt::QueuedConnection);
    }
}

void PictureMemoryBudget::_leave(const std::shared_ptr<Waiter>& waiter)
{
    std::unique_lock lock(_mutex);
    if (waiter->queued) {
        _queue.erase(std::find(_queue.begin(), _queue.end(), waiter));
        waiter->queued = false;
        _heldByWaiting -= waiter->own;
        _grantWaiting(lock); // those behind it may fit now
    } else if (waiter->granted && !waiter->taken) {
        waiter->granted = false;
        _held -= waiter->bytes;
        _grantWaiting(lock);
    }
}

PictureMemoryBudget::Reservation PictureMemoryBudget::reserve(qint64 bytes)
{
    return Reservation(this, std::max<qint64>(bytes, 0), 0);
}

PictureMemoryBudget::Reservation PictureMemoryBudget::reserveMore(const Grant& own, qint64 bytes)
{
    return Reservation(this, std::max<qint64>(bytes, 0), own._budget == this ? own.bytes() : 0);
}

// ---- Reservation --------------------------------------------------------------

PictureMemoryBudget::Reservation::Reservation(PictureMemoryBudget* budget, qint64 bytes, qint64 own)
    : _budget(budget), _waiter(std::make_shared<Waiter>())
{
    _waiter->bytes = bytes;
    _waiter->own = own;
}

PictureMemoryBudget::Reservation::~Reservation()
{
    if (_waiter)
        _budget->_leave(_waiter);
}

bool PictureMemoryBudget::Reservation::await_ready()
{
    const std::lock_guard lock(_budget->_mutex);
    // Plain reservations queue behind any waiting one; runs holding part of
    // what they need only behind their own kind.
    const bool behind = _waiter->own > 0 ? !_budget->_queue.empty() && _budget->_queue.front()->own > 0
                                         : !_budget->_queue.empty();
    if (behind || !_budget->_fits(*_waiter))
        return false;
    _budget->_hold(_waiter->bytes);
    _waiter->granted = true;
    return true;
}

bool PictureMemoryBudget::Reservation::await_suspend(std::coroutine_handle<> waiting)
{
    std::unique_lock lock(_budget->_mutex);
    const bool behind = _waiter->own > 0 ? !_budget->_queue.empty() && _budget->_queue.front()->own > 0
                                         : !_budget->_queue.empty();
    if (!behind && _budget->_fits(*_waiter)) {
        _budget->_hold(_waiter->bytes); // room was given back meanwhile
        _waiter->granted = true;
        return false;
    }
    _waiter->handle = waiting;
    _budget->_enqueue(_waiter);
    // Its waiting may leave all that is held with runs that wait: the first goes on.
    _budget->_grantWaiting(lock);
    return true;
}

PictureMemoryBudget::Grant PictureMemoryBudget::Reservation::await_resume()
{
    const std::lock_guard lock(_budget->_mutex);
    _waiter->taken = true;
    return Grant(_budget, _waiter->bytes);
}

// ---- Grant ------------------------------------------------------------------------

PictureMemoryBudget::Grant::Grant(Grant&& other) noexcept
    : _budget(std::exchange(other._budget, nullptr)), _bytes(std::exchange(other._bytes, 0))
{
}

PictureMemoryBudget::Grant& PictureMemoryBudget::Grant::operator=(Grant&& other) noexcept
{
    if (this != &other) {
        release();
        _budget = std::exchange(other._budget, nullptr);
        _bytes = std::exchange(other._bytes, 0);
    }
    return *this;
}

void PictureMemoryBudget::Grant::add(Grant&& more)
{
    if (!more._budget)
        return;
    if (!_budget)
        _budget = more._budget;
    _bytes += std::exchange(more._bytes, 0);
    more._budget = nullptr;
}

void PictureMemoryBudget::Grant::release()
{
    if (PictureMemoryBudget* budget = std::exchange(_budget, nullptr))
        budget->_give(std::exchange(_bytes, 0));
}

} // namespace tavelo
