#pragma once
// The memory that decoding and preparing pictures may hold at once, shared by
// every preparation of the process (the photo server's queue, batches, the
// editor, smart import). A preparation reserves what it will hold before it
// decodes and waits on the event loop while that does not fit beside what
// others hold, so the peak follows the budget, not the number of pictures
// asked for at once. One that needs more than the whole budget runs alone.
// Reservations are served first come, first served, and are made and awaited
// on the application's event loop.

#include <QObject>
#include <QtGlobal>

#include <coroutine>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace tavelo {

class PictureMemoryBudget
{
    struct Waiter;

public:
    // Fits the smallest machine we support beside everything else it runs:
    // two large pictures at once, the application well under 1 GB.
    static constexpr qint64 kDefaultLimitBytes = 384LL * 1024 * 1024;

    explicit PictureMemoryBudget(qint64 limitBytes = kDefaultLimitBytes);
    ~PictureMemoryBudget();
    PictureMemoryBudget(const PictureMemoryBudget&) = delete;
    PictureMemoryBudget& operator=(const PictureMemoryBudget&) = delete;

    // The process's budget (made on first use, from the event loop).
    static PictureMemoryBudget& shared();

    qint64 limit() const;
    // 0 or less restores the default; waiting reservations that fit now go on.
    void setLimit(qint64 bytes);
    qint64 held() const;
    // The most held at once since the last resetPeak.
    qint64 peakHeld() const;
    void resetPeak();
    // Reservations waiting for room.
    int waiting() const;

    // Bytes held until it is destroyed (or released).
    class Grant
    {
    public:
        Grant() = default;
        Grant(Grant&& other) noexcept;
        Grant& operator=(Grant&& other) noexcept;
        Grant(const Grant&) = delete;
        Grant& operator=(const Grant&) = delete;
        ~Grant() { release(); }
        qint64 bytes() const { return _bytes; }
        void release();
        // Holds what `more` held too (both of the same budget).
        void add(Grant&& more);

    private:
        friend class PictureMemoryBudget;
        Grant(PictureMemoryBudget* budget, qint64 bytes) : _budget(budget), _bytes(bytes) {}
        PictureMemoryBudget* _budget = nullptr;
        qint64 _bytes = 0;
    };

    // Awaited once: resumes holding the bytes. Keep it in a named local and
    // co_await std::move(it). Dropped while it waits, it leaves the queue;
    // dropped after its turn came, it gives the bytes back.
    class Reservation
    {
    public:
        Reservation(Reservation&&) noexcept = default;
        Reservation& operator=(Reservation&&) noexcept = default;
        ~Reservation();
        bool await_ready();
        bool await_suspend(std::coroutine_handle<> waiting);
        Grant await_resume();

    private:
        friend class PictureMemoryBudget;
        Reservation(PictureMemoryBudget* budget, qint64 bytes, qint64 own);
        PictureMemoryBudget* _budget = nullptr;
        std::shared_ptr<Waiter> _waiter;
    };

    Reservation reserve(qint64 bytes);
    // `bytes` more for a run that holds `own` already (a photo's bytes, held
    // from before they were read). It waits ahead of every plain reservation,
    // and once all that is held belongs to runs waiting for more, the first
    // of them goes on: runs holding part of what they need never wait on
    // each other for ever.
    Reservation reserveMore(const Grant& own, qint64 bytes);

private:
    struct Waiter {
        qint64 bytes = 0;
        qint64 own = 0; // held by the same caller already
        std::coroutine_handle<> handle;
        bool queued = false;
        bool granted = false;
        bool taken = false; // the grant went to its owner
    };

    // Under the lock: whether the waiter's bytes may be held beside what is
    // held now (it may or may not be queued yet).
    bool _fits(const Waiter& waiter) const;
    void _enqueue(const std::shared_ptr<Waiter>& waiter);
    void _hold(qint64 bytes);
    void _give(qint64 bytes);
    // Under the lock: the waiters at the front of the queue that fit now.
    void _grantWaiting(std::unique_lock<std::mutex>& lock);
    void _leave(const std::shared_ptr<Waiter>& waiter);

    mutable std::mutex _mutex;
    qint64 _limit;
    qint64 _held = 0;
    qint64 _heldByWaiting = 0; // what queued runs waiting for more hold already
    qint64 _peak = 0;
    std::deque<std::shared_ptr<Waiter>> _queue;
    QObject _context; // resumes waiters on the event loop it lives on
};

} // namespace tavelo
