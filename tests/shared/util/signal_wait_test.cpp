#include "tavelo_shared/util/signal_wait.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QObject>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace std::chrono_literals;

namespace tavelo {
namespace {

// A plain object's name change stands in for any signal.
class Ticker : public QObject
{
public:
    void tick() { setObjectName(QString::number(++_ticks)); }

private:
    int _ticks = 0;
};

// Each round posts a burst of emissions before it waits, so emissions keep arriving while the
// waiter resumes, goes away, and the next one starts: none may reach a finished wait.
QCoro::Task<int> waitRounds(Ticker* ticker, int rounds, std::chrono::milliseconds timeout)
{
    int signalled = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int burst = 0; burst < 3; ++burst)
            QMetaObject::invokeMethod(
                ticker, [ticker] { ticker->tick(); }, Qt::QueuedConnection);
        auto named = waitForSignal(ticker, &QObject::objectNameChanged, timeout);
        if (co_await std::move(named))
            ++signalled;
    }
    co_return signalled;
}

TEST(SignalWait, EmissionsAfterAWaitEndedTouchNothing)
{
    Ticker ticker;
    EXPECT_EQ(runTask(waitRounds(&ticker, 200, 1000ms)), 200);
    // A time limit of nothing races every round's emissions against the timer.
    const int signalled = runTask(waitRounds(&ticker, 200, 0ms));
    EXPECT_GE(signalled, 0);
    EXPECT_LE(signalled, 200);
    QCoreApplication::processEvents();
}

QCoro::Task<bool> waitOnce(Ticker* ticker, std::chrono::milliseconds timeout)
{
    co_return co_await waitForSignal(ticker, &QObject::objectNameChanged, timeout);
}

TEST(SignalWait, TellsTheSignalFromTheTimeLimitAndAGoneSender)
{
    Ticker ticker;
    EXPECT_FALSE(runTask(waitOnce(&ticker, 0ms)));

    QMetaObject::invokeMethod(
        &ticker, [&ticker] { ticker.tick(); }, Qt::QueuedConnection);
    EXPECT_TRUE(runTask(waitOnce(&ticker, 60s)));

    auto gone = std::make_unique<Ticker>();
    Ticker* raw = gone.get();
    QMetaObject::invokeMethod(
        raw, [&gone] { gone.reset(); }, Qt::QueuedConnection);
    EXPECT_FALSE(runTask(waitOnce(raw, 60s)));
}

} // namespace
} // namespace tavelo
