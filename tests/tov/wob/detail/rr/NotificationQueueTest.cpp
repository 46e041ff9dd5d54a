// The connection-listener queue: pending changes, removal, clearing, ordering and
// concurrent use.
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tov/wob/detail/rr/ClearableNotificationQueue.h"

namespace {

using Listener = std::function<void(bool)>;
using Queue = qor::tov::wob::detail::rr::detail::ClearableNotificationQueue<Listener>;

// Gives each test a queue of its own. notify() walks it with visit() on the calling thread, so
// counters can be checked as soon as it returns, without waiting.
struct NotificationQueueTest : ::testing::Test {
    std::shared_ptr<Queue> queue = std::make_shared<Queue>();
    void notify(bool value) {
        queue->visit([value](Listener& listener) { listener(value); });
    }
};

TEST_F(NotificationQueueTest, ListenerAddedAndRemovedBeforeAnyNotificationIsNeverCalled) {
    int calls = 0;
    auto remove = queue->add([&](bool) { ++calls; });
    remove();
    notify(true);
    EXPECT_EQ(calls, 0);
}

TEST_F(NotificationQueueTest, EveryListenerHearsTheFlagInRegistrationOrder) {
    std::vector<std::pair<int, bool>> heard;
    auto r1 = queue->add([&](bool v) { heard.emplace_back(1, v); });
    auto r2 = queue->add([&](bool v) { heard.emplace_back(2, v); });
    notify(true);
    notify(false);
    EXPECT_EQ(heard, (std::vector<std::pair<int, bool>>{{1, true}, {2, true}, {1, false}, {2, false}}));
}

TEST_F(NotificationQueueTest, ListenerAddedDuringANotificationIsCalledFromTheNextOneOn) {
    int lateCalls = 0;
    std::function<void()> lateRemover;
    // The listener calls add() while visit() is still walking the queue. The check on lateRemover
    // makes it register just once: the late listener misses the first notification and hears the
    // second, so its count goes from 0 to 1.
    auto r = queue->add([&](bool) {
        if (!lateRemover) lateRemover = queue->add([&](bool) { ++lateCalls; });
    });
    notify(true);
    EXPECT_EQ(lateCalls, 0);
    notify(true);
    EXPECT_EQ(lateCalls, 1);
}

TEST_F(NotificationQueueTest, ListenerRemovingItselfIsNotCalledAgainAndTheOthersStillAre) {
    int selfCalls = 0, otherCalls = 0;
    std::function<void()> removeSelf;
    // The lambda captures removeSelf by reference, since the remover does not exist until add()
    // returns. It is assigned before the first notification, so the call inside the listener finds
    // it set.
    removeSelf = queue->add([&](bool) {
        ++selfCalls;
        removeSelf();
    });
    auto r = queue->add([&](bool) { ++otherCalls; });
    notify(true);
    notify(true);
    EXPECT_EQ(selfCalls, 1);
    EXPECT_EQ(otherCalls, 2);
}

TEST_F(NotificationQueueTest, ThrowingOrEmptyListenerDoesNotStopTheOthers) {
    int calls = 0;
    auto r1 = queue->add([](bool) { throw std::runtime_error("listener failed"); });
    // Calling an empty std::function throws std::bad_function_call, so this walk meets two failing
    // listeners before it reaches the one that counts.
    auto r2 = queue->add(Listener());
    auto r3 = queue->add([&](bool) { ++calls; });
    EXPECT_NO_THROW(notify(true));
    EXPECT_EQ(calls, 1);
}

// A stale remover (called twice, or after its listener is long gone) must never
// withdraw a listener that was registered later.
TEST_F(NotificationQueueTest, StaleRemoverNeverRemovesAnotherListener) {
    auto removeFirst = queue->add([](bool) {});
    removeFirst();  // removed before it came into force: destroyed at once
    int laterCalls = 0;
    auto removeLater = queue->add([&](bool) { ++laterCalls; });
    notify(true);
    EXPECT_EQ(laterCalls, 1);
    // The second use of this remover comes while a later listener is in force. That listener must
    // still hear the next notification, taking laterCalls from 1 to 2.
    removeFirst();
    notify(true);
    EXPECT_EQ(laterCalls, 2);

    removeLater();
    removeLater();
    int thirdCalls = 0;
    auto removeThird = queue->add([&](bool) { ++thirdCalls; });
    notify(true);
    EXPECT_EQ(laterCalls, 2);
    EXPECT_EQ(thirdCalls, 1);
}

TEST_F(NotificationQueueTest, ClearDropsEveryListenerAndOldRemoversStayHarmless) {
    int calls = 0;
    auto active = queue->add([&](bool) { ++calls; });
    notify(true);
    // No notification follows this add() before clear(), so clear() meets one listener already in
    // force and one still pending. Both must go, which leaves calls at 1.
    auto pending = queue->add([&](bool) { ++calls; });
    queue->clear();
    notify(true);
    EXPECT_EQ(calls, 1);
    active();
    pending();
    // Registered after both old removers have run, so calls reaching 2 shows that the cleared
    // queue still accepts and notifies listeners.
    auto fresh = queue->add([&](bool) { ++calls; });
    notify(true);
    EXPECT_EQ(calls, 2);
}

TEST_F(NotificationQueueTest, ClearFromInsideANotificationStopsItWithoutDestroyingTheRunningListener) {
    int afterCalls = 0;
    auto token = std::make_shared<int>(7);
    std::weak_ptr<int> watch = token;
    auto r1 = queue->add([this, token](bool) {
        queue->clear();
        EXPECT_EQ(*token, 7);  // this listener's own state is still alive
    });
    // From here the listener's captured copy is the sole owner of the token, so watch expires
    // exactly when that listener is destroyed.
    token.reset();
    // Stands behind the clearing listener in registration order, so it would be next in the same
    // walk if clear() did not end it.
    auto r2 = queue->add([&](bool) { ++afterCalls; });
    notify(true);
    EXPECT_EQ(afterCalls, 0);
    EXPECT_TRUE(watch.expired());  // destroyed once the walk ended
    notify(true);
    EXPECT_EQ(afterCalls, 0);
}

TEST_F(NotificationQueueTest, RemoverOfAQueueThatIsGoneDoesNothing) {
    auto remove = queue->add([](bool) {});
    // Drops the fixture's reference while the remover lives on, so the remover is called with no
    // queue left to change.
    queue.reset();
    EXPECT_NO_THROW(remove());
}

// Run in the ThreadSanitizer build: additions, removals, notifications and clears
// from several threads at once.
TEST_F(NotificationQueueTest, ConcurrentAddRemoveNotifyAndClear) {
    std::atomic<bool> stop{false};
    std::atomic<long> heard{0};
    std::vector<std::thread> threads;
    // Threads 0 to 2 add and remove, thread 3 notifies and thread 4 clears; the joins below rely
    // on these positions.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto remove = queue->add([&](bool) { ++heard; });
                // The two conditions mix the cases: i = 0 or 6 removes twice, i = 2 or 3 once, and
                // i = 1 or 5 leaves the listener for clear() to drop.
                if (i % 2 == 0) remove();
                if (i % 3 == 0) remove();
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop) notify(true);
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            queue->clear();
            std::this_thread::yield();
        }
    });
    for (int t = 0; t < 3; ++t) threads[static_cast<std::size_t>(t)].join();
    // The clearing thread ends by itself, but the notifying one loops until stop is set. It is
    // therefore joined last, and joining it before setting stop would hang.
    threads[4].join();
    stop = true;
    threads[3].join();
    // Listeners added after the clearing thread's last pass may remain. With all threads joined,
    // nothing can add more after this clear(), so the count must stay as it is.
    queue->clear();
    const long before = heard;
    notify(true);
    EXPECT_EQ(heard, before);
}

}  // namespace
