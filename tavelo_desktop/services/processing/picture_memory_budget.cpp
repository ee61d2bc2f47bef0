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

bool PictureMemoryBudget::_fits(qint64 bytes) const { return _held == 0 || _held + bytes <= _limit; }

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
    while (!_queue.empty() && _fits(_queue.front()->bytes)) {
        const std::shared_ptr<Waiter> next = std::move(_queue.front());
        _queue.pop_front();
        next->queued = false;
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
        _grantWaiting(lock); // those behind it may fit now
    } else if (waiter->granted && !waiter->taken) {
        waiter->granted = false;
        _held -= waiter->bytes;
        _grantWaiting(lock);
    }
}

PictureMemoryBudget::Reservation PictureMemoryBudget::reserve(qint64 bytes)
{
    return Reservation(this, std::max<qint64>(bytes, 0));
}

// ---- Reservation --------------------------------------------------------------

PictureMemoryBudget::Reservation::Reservation(PictureMemoryBudget* budget, qint64 bytes)
    : _budget(budget), _waiter(std::make_shared<Waiter>())
{
    _waiter->bytes = bytes;
}

PictureMemoryBudget::Reservation::~Reservation()
{
    if (_waiter)
        _budget->_leave(_waiter);
}

bool PictureMemoryBudget::Reservation::await_ready()
{
    const std::lock_guard lock(_budget->_mutex);
    if (!_budget->_queue.empty() || !_budget->_fits(_waiter->bytes))
        return false;
    _budget->_hold(_waiter->bytes);
    _waiter->granted = true;
    return true;
}

bool PictureMemoryBudget::Reservation::await_suspend(std::coroutine_handle<> waiting)
{
    const std::lock_guard lock(_budget->_mutex);
    if (_budget->_queue.empty() && _budget->_fits(_waiter->bytes)) {
        _budget->_hold(_waiter->bytes); // room was given back meanwhile
        _waiter->granted = true;
        return false;
    }
    _waiter->handle = waiting;
    _waiter->queued = true;
    _budget->_queue.push_back(_waiter);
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

void PictureMemoryBudget::Grant::release()
{
    if (PictureMemoryBudget* budget = std::exchange(_budget, nullptr))
        budget->_give(std::exchange(_bytes, 0));
}

} // namespace tavelo
