#pragma once
// Runs a QCoro task to completion inside a test, on a nested event loop,
// with a watchdog: a task that never finishes fails the test instead of
// hanging it. Exceptions thrown by the task come out of runTask.

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace tavelo {

// A watchdog, not a timing: room for a machine busy with many test programs
// (an endless answer read up to its cap takes seconds there).
constexpr int kDefaultTaskTimeoutMs = 30000;

// Thrown by runTask when the watchdog fires; GoogleTest reports it as a failure.
class TaskTimeout : public std::runtime_error
{
public:
    explicit TaskTimeout(int ms) : std::runtime_error("task did not finish within " + std::to_string(ms) + " ms") {}
};

namespace detail {

template<typename T>
struct TaskRun {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
    std::exception_ptr error;
    bool done = false;
    QEventLoop* loop = nullptr;
};

// Owns the task and the shared state, so a run abandoned by the watchdog can
// still finish later without touching the test's stack.
template<typename T>
QCoro::Task<> driveTask(QCoro::Task<T> task, std::shared_ptr<TaskRun<T>> run)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            run->result = true;
        } else {
            run->result.emplace(co_await task);
        }
    } catch (...) {
        run->error = std::current_exception();
    }
    run->done = true;
    if (run->loop)
        run->loop->quit();
}

} // namespace detail

// `auto status = runTask(client.fetchStatus(peer.baseUrl()));`
template<typename T>
T runTask(QCoro::Task<T> task, int timeoutMs = kDefaultTaskTimeoutMs)
{
    auto run = std::make_shared<detail::TaskRun<T>>();
    detail::driveTask<T>(std::move(task), run);
    if (!run->done) {
        QEventLoop loop;
        run->loop = &loop;
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, &loop, &QEventLoop::quit);
        watchdog.start(timeoutMs);
        loop.exec();
        run->loop = nullptr;
    }
    if (!run->done)
        throw TaskTimeout(timeoutMs);
    if (run->error)
        std::rethrow_exception(run->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*run->result);
}

// Counts turns of the event loop while alive: a test can check that the loop
// kept turning while a task was running (no blocking on the UI thread). Turns,
// not ticks of a clock, so a busy machine that runs the loop late still counts
// every turn it made.
class LoopHeartbeat
{
public:
    LoopHeartbeat()
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { ++m_ticks; });
        m_timer.start(0);
    }
    int ticks() const { return m_ticks; }

private:
    QTimer m_timer;
    int m_ticks = 0;
};

} // namespace tavelo
