/*
 * Shares numbered jobs between a calling thread and a fixed set of helper threads. A call puts
 * tickets for its Group in the queue, works through job numbers itself and waits in finish(), so
 * it completes even if no helper is free. One mutex guards the queue and the account: _busy counts
 * seats, working helpers and reserved ones, while _reservations counts helpers promised to a Gang
 * that have not yet taken their ticket. Whatever lowers _busy must wake the helpers, since
 * ordinary tickets wait for room.
 */
#include "tavelo_shared/processing/processing_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>

namespace tavelo {

// One call's jobs: whoever holds a ticket (or the caller) takes job numbers
// until none is left. A ticket that comes late finds none and never touches
// the job, which lives only as long as the call waits.
struct ProcessingPool::Group {
    const std::function<void(int)>* job = nullptr;
    int count = 0;
    // Runs past count as each worker makes one last draw; those numbers are never used as jobs.
    std::atomic<int> next{0};
    std::mutex mutex;
    std::condition_variable done;
    int finished = 0;
    std::exception_ptr firstError;

    void work()
    {
        for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            std::exception_ptr error;
            try {
                (*job)(i);
            } catch (...) {
                error = std::current_exception();
            }
            // Errors are caught per job, so the remaining jobs still run and finished always
            // reaches count.
            const std::lock_guard lock(mutex);
            if (error && !firstError)
                firstError = error;
            if (++finished == count)
                done.notify_all();
        }
    }

    void waitAll()
    {
        std::unique_lock lock(mutex);
        done.wait(lock, [this] { return finished == count; });
    }
};

ProcessingPool::ProcessingPool(int capacity) : _capacity(std::max(1, capacity))
{
    // Counted idle from the start, so a gang made at once can reserve them.
    _idleHelpers = _capacity - 1;
    _helpers.reserve(static_cast<std::size_t>(_capacity - 1));
    for (int i = 1; i < _capacity; ++i)
        _helpers.emplace_back([this] { helperLoop(); });
}

ProcessingPool::~ProcessingPool()
{
    {
        const std::lock_guard lock(_mutex);
        _stop = true;
    }
    _wake.notify_all();
    for (auto& helper : _helpers)
        helper.join();
}

ProcessingPool& ProcessingPool::shared()
{
    // hardware_concurrency() may return 0 when the number is unknown, hence the floor of 1.
    static ProcessingPool pool(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    return pool;
}

void ProcessingPool::helperLoop()
{
    std::unique_lock lock(_mutex);
    for (;;) {
        // Reserved tickets first; ordinary ones only while the account has
        // room and this helper is not promised to a gang.
        _wake.wait(lock, [this] {
            if (_stop)
                return true;
            for (const Ticket& ticket : _queue) {
                if (ticket.reserved)
                    return true;
            }
            // A gang's reserved helpers still count as idle, so an ordinary ticket needs one idle
            // helper more than are promised.
            return !_queue.empty() && _busy < _capacity && _idleHelpers > _reservations;
        });
        if (_stop)
            break;
        auto it = std::find_if(_queue.begin(), _queue.end(), [](const Ticket& t) { return t.reserved; });
        Ticket ticket;
        if (it != _queue.end()) {
            ticket = std::move(*it);
            _queue.erase(it);
            --_reservations; // counted busy when reserved
        } else {
            ticket = std::move(_queue.front());
            _queue.pop_front();
            ++_busy;
        }
        --_idleHelpers;
        lock.unlock();
        ticket.group->work();
        // Lets go of the group before taking the lock again, so a last reference is not destroyed
        // under the pool's mutex.
        ticket.group.reset();
        lock.lock();
        --_busy;
        ++_idleHelpers;
        _wake.notify_all();
    }
    --_idleHelpers;
}

void ProcessingPool::enqueue(const std::shared_ptr<Group>& group, int tickets, bool reserved)
{
    if (tickets <= 0)
        return;
    {
        const std::lock_guard lock(_mutex);
        for (int i = 0; i < tickets; ++i)
            _queue.push_back({group, reserved});
    }
    _wake.notify_all();
}

void ProcessingPool::finish(Group& group)
{
    {
        // Tickets no helper took are of no use any more.
        const std::lock_guard lock(_mutex);
        // Reserved tickets stay queued even when the jobs are done: the helper that takes one
        // settles its share of _reservations and _busy.
        std::erase_if(_queue, [&](const Ticket& t) { return !t.reserved && t.group.get() == &group; });
    }
    group.waitAll();
    if (group.firstError)
        std::rethrow_exception(group.firstError);
}

void ProcessingPool::release(int helpers)
{
    if (helpers <= 0)
        return;
    {
        const std::lock_guard lock(_mutex);
        _reservations -= helpers;
        _busy -= helpers;
    }
    _wake.notify_all();
}

void ProcessingPool::forEach(int count, int maxThreads, const std::function<void(int)>& job)
{
    if (count <= 0)
        return;
    auto group = std::make_shared<Group>();
    group->job = &job;
    group->count = count;
    // The caller is one of the threads, so 5 jobs on at most 3 threads queue min(2, 4) = 2
    // tickets. With maxThreads 1 none is queued and the caller does everything.
    enqueue(group, std::min(maxThreads - 1, count - 1), false);
    group->work();
    finish(*group);
}

ProcessingPool::Seat::Seat(ProcessingPool& pool) : _pool(pool)
{
    const std::lock_guard lock(_pool._mutex);
    ++_pool._busy;
}

ProcessingPool::Seat::~Seat()
{
    {
        const std::lock_guard lock(_pool._mutex);
        --_pool._busy;
    }
    _pool._wake.notify_all();
}

ProcessingPool::Gang::Gang(ProcessingPool& pool, int wanted) : _pool(pool)
{
    const std::lock_guard lock(_pool._mutex);
    // Takes what is free now and never waits. With capacity 8, one seat taken and 7 idle helpers,
    // wanted 4 reserves min(3, 7) = 3 and raises _busy to 4.
    const int free = std::min(_pool._idleHelpers - _pool._reservations, _pool._capacity - _pool._busy);
    _reserved = std::max(0, std::min(wanted - 1, free));
    _pool._reservations += _reserved;
    _pool._busy += _reserved;
}

ProcessingPool::Gang::~Gang() { _pool.release(_reserved); }

void ProcessingPool::Gang::run(int parts, const std::function<void(int)>& job)
{
    parts = std::clamp(parts, 0, size());
    if (parts == 0)
        return;
    // Gives back helpers this run doesn't need: with 3 reserved and 2 parts, 2 are released and 1
    // gets a ticket. Zeroing _reserved keeps the destructor from releasing them again.
    _pool.release(_reserved - (parts - 1));
    _reserved = 0;
    auto group = std::make_shared<Group>();
    group->job = &job;
    group->count = parts;
    _pool.enqueue(group, parts - 1, true);
    group->work();
    _pool.finish(*group);
}

} // namespace tavelo
