// The process's pool of helpers: every job runs once, errors come back after
// all jobs, helpers are lent only while the account of computing threads has
// room, and a gang's parts really run at the same time.
#include "tavelo_shared/processing/processing_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavelo {
namespace {

std::set<std::thread::id> threadsOf(ProcessingPool& pool, int count, int maxThreads)
{
    std::mutex mutex;
    std::set<std::thread::id> seen;
    pool.forEach(count, maxThreads, [&](int) {
        const std::lock_guard lock(mutex);
        seen.insert(std::this_thread::get_id());
    });
    return seen;
}

TEST(ProcessingPool, RunsEveryJobOnceWhateverTheThreadCount)
{
    ProcessingPool pool(4);
    for (const int maxThreads : {1, 2, 4, 9}) {
        std::vector<std::atomic<int>> runs(37);
        pool.forEach(37, maxThreads, [&](int i) { ++runs[static_cast<std::size_t>(i)]; });
        for (const auto& r : runs)
            EXPECT_EQ(r.load(), 1) << maxThreads << " threads";
    }
    pool.forEach(0, 4, [](int) { FAIL() << "no job to run"; });
}

TEST(ProcessingPool, OneThreadOrACapacityOfOneRunsOnTheCaller)
{
    ProcessingPool wide(4);
    EXPECT_EQ(threadsOf(wide, 8, 1), std::set{std::this_thread::get_id()});
    ProcessingPool single(1);
    EXPECT_EQ(threadsOf(single, 8, 8), std::set{std::this_thread::get_id()});
}

TEST(ProcessingPool, FirstErrorComesBackAfterEveryJobFinished)
{
    ProcessingPool pool(3);
    std::atomic<int> finished{0};
    try {
        pool.forEach(12, 3, [&](int i) {
            ++finished;
            if (i % 5 == 4)
                throw std::runtime_error("band " + std::to_string(i));
        });
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("band ", 0), 0u);
    }
    EXPECT_EQ(finished.load(), 12);
    // The pool still works afterwards.
    std::atomic<int> after{0};
    pool.forEach(5, 3, [&](int) { ++after; });
    EXPECT_EQ(after.load(), 5);
}

TEST(ProcessingPool, SeatsTakeTheirCoresFromWhatIsLent)
{
    ProcessingPool pool(3);
    // Three runs computing fill the account: the caller is on its own.
    {
        const ProcessingPool::Seat a(pool), b(pool), c(pool);
        EXPECT_EQ(threadsOf(pool, 6, 3).size(), 1u);
        const ProcessingPool::Gang gang(pool, 3);
        EXPECT_EQ(gang.size(), 1);
    }
    // One run: both helpers may join.
    const ProcessingPool::Seat seat(pool);
    const ProcessingPool::Gang gang(pool, 5);
    EXPECT_EQ(gang.size(), 3);
}

TEST(ProcessingPool, GangPartsRunAtTheSameTime)
{
    ProcessingPool pool(4);
    ProcessingPool::Gang gang(pool, 4);
    ASSERT_EQ(gang.size(), 4);
    // Each part waits for all the others: this only ends when all four run at once.
    std::barrier sync(4);
    std::atomic<int> done{0};
    gang.run(4, [&](int) {
        sync.arrive_and_wait();
        ++done;
    });
    EXPECT_EQ(done.load(), 4);
}

TEST(ProcessingPool, GangsSideBySideShareTheHelpersWithoutDeadlock)
{
    ProcessingPool pool(4);
    std::vector<std::thread> runs;
    std::atomic<int> parts{0};
    for (int r = 0; r < 3; ++r) {
        runs.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                ProcessingPool::Gang gang(pool, 4);
                const int size = gang.size();
                std::barrier sync(size);
                gang.run(size, [&](int) {
                    sync.arrive_and_wait();
                    ++parts;
                });
                pool.forEach(8, 4, [&](int) {});
            }
        });
    }
    for (auto& run : runs)
        run.join();
    EXPECT_GE(parts.load(), 60);
}

} // namespace
} // namespace tavelo
