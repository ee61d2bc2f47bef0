// The memory budget preparations share: what fits goes at once, the rest
// waits its turn on the event loop, strictly in order, and a picture larger
// than the whole budget runs alone.
#include "tavelo_desktop/services/processing/picture_memory_budget.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavelo {
namespace {

class BudgetTest : public ::testing::Test
{
protected:
    // Starts a preparation that takes `bytes` and holds them until let go.
    void take(const std::string& name, qint64 bytes)
    {
        tasks.push_back(hold(name, bytes));
        settle();
    }
    void letGo(const std::string& name)
    {
        held.at(name).reset();
        settle();
    }
    // Queued resumptions run.
    static void settle()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }

    QCoro::Task<> hold(std::string name, qint64 bytes)
    {
        PictureMemoryBudget::Reservation reserving = budget.reserve(bytes);
        PictureMemoryBudget::Grant grant = co_await std::move(reserving);
        order.push_back(name);
        held[name] = std::move(grant);
    }

    // A run that holds `name`'s bytes asks for `more` beside them.
    void grow(const std::string& name, qint64 more)
    {
        tasks.push_back(holdMore(name, more));
        settle();
    }
    QCoro::Task<> holdMore(std::string name, qint64 more)
    {
        PictureMemoryBudget::Reservation reserving = budget.reserveMore(*held.at(name), more);
        PictureMemoryBudget::Grant grant = co_await std::move(reserving);
        order.push_back(name + "+");
        held.at(name)->add(std::move(grant));
    }

    PictureMemoryBudget budget{100};
    std::vector<QCoro::Task<>> tasks;
    std::vector<std::string> order;
    std::map<std::string, std::optional<PictureMemoryBudget::Grant>> held;
};

TEST_F(BudgetTest, WhatFitsGoesAtOnceTheRestWaitsItsTurnInOrder)
{
    take("a", 60);
    take("b", 30);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(budget.held(), 90);

    take("c", 50); // does not fit
    take("d", 5);  // would fit, but waits behind c
    EXPECT_EQ(order.size(), 2u);
    EXPECT_EQ(budget.waiting(), 2);

    letGo("b");
    EXPECT_EQ(order.size(), 2u) << "c still does not fit beside a";
    letGo("a");
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(budget.held(), 55);
    EXPECT_EQ(budget.peakHeld(), 90);
    EXPECT_EQ(budget.waiting(), 0);
}

TEST_F(BudgetTest, OneLargerThanTheWholeBudgetRunsAlone)
{
    take("small", 10);
    take("huge", 250);
    take("after", 10);
    EXPECT_EQ(order, (std::vector<std::string>{"small"}));

    letGo("small");
    EXPECT_EQ(order, (std::vector<std::string>{"small", "huge"}));
    EXPECT_EQ(budget.held(), 250);
    letGo("huge");
    EXPECT_EQ(order.back(), "after");
    EXPECT_EQ(budget.held(), 10);
}

TEST_F(BudgetTest, ARaisedLimitLetsTheWaitingGo)
{
    take("a", 80);
    take("b", 80);
    EXPECT_EQ(budget.waiting(), 1);
    budget.setLimit(200);
    settle();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
    budget.setLimit(0);
    EXPECT_EQ(budget.limit(), PictureMemoryBudget::kDefaultLimitBytes);
}

// Runs that read their photo's bytes first and then need room to decode
// them: they go ahead of plain reservations, and when every byte held
// belongs to a run waiting for more, the first of them goes on, so no two
// such runs wait for each other for ever.
TEST_F(BudgetTest, RunsHoldingPartOfWhatTheyNeedNeverWaitForEachOtherForEver)
{
    take("a", 50);
    take("b", 40);
    take("plain", 40); // waits: 90 held
    grow("a", 30);     // fits neither, but goes ahead of the plain one
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
    grow("b", 30); // now everything held waits for more: the first goes on
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a+"}));
    EXPECT_EQ(budget.held(), 120);

    letGo("a");
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a+", "b+"}));
    EXPECT_EQ(budget.held(), 70);
    letGo("b");
    EXPECT_EQ(order.back(), "plain");
    EXPECT_EQ(budget.held(), 40);
    EXPECT_EQ(budget.waiting(), 0);
}

TEST_F(BudgetTest, ADroppedReservationLeavesTheQueueOrGivesItsTurnBack)
{
    take("a", 90);
    {
        // Waiting at the front, then dropped (its coroutine destroyed).
        PictureMemoryBudget::Reservation blocked = budget.reserve(50);
        ASSERT_FALSE(blocked.await_ready());
        ASSERT_TRUE(blocked.await_suspend(std::noop_coroutine()));
        take("b", 5);
        EXPECT_EQ(budget.waiting(), 2);
    }
    settle();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"})) << "the one behind it goes";
    EXPECT_EQ(budget.held(), 95);

    {
        // Its turn came, but it was dropped before it resumed.
        PictureMemoryBudget::Reservation late = budget.reserve(50);
        ASSERT_FALSE(late.await_ready());
        ASSERT_TRUE(late.await_suspend(std::noop_coroutine()));
        letGo("a");
        EXPECT_EQ(budget.held(), 55);
    }
    EXPECT_EQ(budget.held(), 5) << "the bytes it never took are given back";
}

} // namespace
} // namespace tavelo
