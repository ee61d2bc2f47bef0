/*
 * Checks the contract between Listeners and the Subscription that subscribe() returns: a listener
 * is called for as long as its subscription lives, in the order of subscribing. The cases end
 * subscriptions by scope, by cancel() and by destroying them in mid-notification, and also let one
 * outlive the Listeners it came from. Calls are recorded as strings or counted, so both order and
 * number are compared.
 */
#include "tavelo_shared/util/listeners.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavelo {
namespace {

TEST(Listeners, EachSubscriberIsToldInOrderUntilItsSubscriptionGoes)
{
    Listeners<int> changes;
    std::vector<std::string> heard;
    Subscription first = changes.subscribe([&](int v) { heard.push_back("first " + std::to_string(v)); });
    {
        Subscription second = changes.subscribe([&](int v) { heard.push_back("second " + std::to_string(v)); });
        changes.notify(1);
        EXPECT_EQ(changes.count(), 2);
    }
    changes.notify(2);
    EXPECT_EQ(heard, (std::vector<std::string>{"first 1", "second 1", "first 2"}));

    // Moved, the subscription still ends once; cancelled twice, nothing breaks.
    Subscription moved = std::move(first);
    // Reading the moved-from subscription is intended: it must have given up its listener, or the
    // listener would be ended twice.
    EXPECT_FALSE(first.isActive());
    EXPECT_TRUE(moved.isActive());
    moved.cancel();
    moved.cancel();
    EXPECT_TRUE(changes.isEmpty());
}

TEST(Listeners, ListenersChangedWhileOthersAreToldTakeEffectAtOnce)
{
    Listeners<> changes;
    std::vector<std::string> heard;
    Subscription later;
    Subscription added;
    // The first listener ends the later one and adds a new one while the change goes round.
    Subscription first = changes.subscribe([&] {
        heard.push_back("first");
        later.cancel();
        // The first listener runs on every notify. Without this check the second round would
        // replace the subscription made in the first.
        if (!added.isActive())
            added = changes.subscribe([&] { heard.push_back("added"); });
    });
    later = changes.subscribe([&] { heard.push_back("later"); });
    changes.notify();
    EXPECT_EQ(heard, (std::vector<std::string>{"first"})) << "a cancelled listener is not called, an added one waits";
    heard.clear();
    changes.notify();
    EXPECT_EQ(heard, (std::vector<std::string>{"first", "added"}));

    // A listener may end its own subscription while it is told.
    std::optional<Subscription> self;
    int selfCalls = 0;
    self = changes.subscribe([&] {
        ++selfCalls;
        // Destroys the subscription whose listener is still running, so notify() must cope with
        // losing an entry during its call.
        self.reset();
    });
    changes.notify();
    changes.notify();
    EXPECT_EQ(selfCalls, 1);
}

TEST(Listeners, ASubscriptionOutlivingTheServiceIsHarmless)
{
    Subscription kept;
    int calls = 0;
    {
        Listeners<int> changes;
        kept = changes.subscribe([&](int) { ++calls; });
        changes.notify(1);
    }
    EXPECT_EQ(calls, 1);
    // The Listeners object is already gone, so cancelling must not reach back into it.
    kept.cancel();
    EXPECT_FALSE(kept.isActive());
}

} // namespace
} // namespace tavelo
