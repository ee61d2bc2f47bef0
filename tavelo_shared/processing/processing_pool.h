#pragma once
// The process's one pool of helper threads for the processing core. A run
// shares a step out over the helpers that are free and computes alongside
// them; it never waits for a helper to become free. The pool keeps an account
// of the threads computing (runs that hold a Seat and the helpers at work)
// and lends no helper while that reaches its capacity, so photos prepared
// side by side (a batch, the photo server) do not oversubscribe the cores:
// each then runs on its own thread alone.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavelo {

class ProcessingPool
{
public:
    // `capacity` threads may compute at once, callers included; the pool
    // starts capacity - 1 helpers.
    explicit ProcessingPool(int capacity);
    ~ProcessingPool();
    ProcessingPool(const ProcessingPool&) = delete;
    ProcessingPool& operator=(const ProcessingPool&) = delete;

    // The process's pool, sized to the machine's cores (started on first use).
    static ProcessingPool& shared();

    int capacity() const { return _capacity; }

    // A run's thread in the account for as long as the seat lives.
    class Seat
    {
    public:
        explicit Seat(ProcessingPool& pool);
        ~Seat();
        Seat(const Seat&) = delete;
        Seat& operator=(const Seat&) = delete;

    private:
        ProcessingPool& _pool;
    };

    // Runs job(0) .. job(count - 1) on the calling thread and on up to
    // maxThreads - 1 free helpers; returns when all are done. Jobs must not
    // wait for each other. When jobs throw, rethrows the first error raised
    // after every job has finished.
    void forEach(int count, int maxThreads, const std::function<void(int)>& job);

    // Helpers held for jobs that run all at once and may wait for each
    // other: up to wanted - 1 free helpers are reserved when it is made.
    class Gang
    {
    public:
        Gang(ProcessingPool& pool, int wanted);
        ~Gang();
        Gang(const Gang&) = delete;
        Gang& operator=(const Gang&) = delete;

        // The calling thread and the reserved helpers.
        int size() const { return 1 + _reserved; }
        // job(0) .. job(parts - 1), each on a thread of its own (parts at
        // most size()), all started before run() waits. Errors as in forEach.
        void run(int parts, const std::function<void(int)>& job);

    private:
        ProcessingPool& _pool;
        int _reserved = 0;
    };

private:
    struct Group;
    struct Ticket {
        std::shared_ptr<Group> group;
        bool reserved = false;
    };

    void helperLoop();
    void release(int helpers);
    void enqueue(const std::shared_ptr<Group>& group, int tickets, bool reserved);
    void finish(Group& group);

    const int _capacity;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<Ticket> _queue;
    int _busy = 0;         // threads computing: seats, reserved and working helpers
    int _idleHelpers = 0;  // helpers waiting for a ticket
    int _reservations = 0; // idle helpers promised to gangs, not yet started
    bool _stop = false;
    std::vector<std::thread> _helpers;
};

} // namespace tavelo
