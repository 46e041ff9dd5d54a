// The most-recent-value store.
#include <gtest/gtest.h>

#include <thread>

#include "QueueTestSupport.h"
#include "tov/ps/queue/MapMrvSubscriber.h"

namespace queue_test {
namespace {

using qor::tov::ps::queue::MapMrvSubscriber;
using Store = MapMrvSubscriber<Sample, SampleImpl>;
using KeyedStore = MapMrvSubscriber<Keyed, KeyedImpl>;

TEST(MapMrvSubscriberTest, KeylessStoreKeepsOnlyTheNewest) {
    Store store;
    EXPECT_TRUE(store.readMostRecent(milliseconds(0)).empty());
    // A `SampleImpl` has no key that could tell the 100 writes apart, so each replaces the one
    // before and only the value 100 is left.
    for (int i = 1; i <= 100; ++i) store.newData(std::make_unique<SampleImpl>(i));
    EXPECT_EQ(values(store.readMostRecent(milliseconds(0))), (std::vector<int>{100}));
}

TEST(MapMrvSubscriberTest, KeyedStoreKeepsOnePerKey) {
    KeyedStore store;
    store.newData(std::make_unique<KeyedImpl>("a", 1));
    store.newData(std::make_unique<KeyedImpl>("b", 2));
    store.newData(std::make_unique<KeyedImpl>("a", 3));
    // Collecting into a map sorts the values by key, so the check does not depend on the order in
    // which the store returns them. The second write to "a" must have replaced 1 with 3.
    std::map<std::string, int> read;
    for (const auto& v : store.readMostRecent(milliseconds(0))) read[v->getKey()] = v->getValue();
    EXPECT_EQ(read, (std::map<std::string, int>{{"a", 3}, {"b", 2}}));
}

TEST(MapMrvSubscriberTest, ReadsShareTheStoredObjectsAndRemoveNothing) {
    std::shared_ptr<Sample> kept;
    {
        Store store;
        store.newData(std::make_unique<SampleImpl>(5));
        auto first = store.readMostRecent(milliseconds(0));
        // The change made through the first read's pointer must show in the second read: a reader
        // that alters a value alters it for later readers too.
        first.front()->setValue(6);
        auto second = store.readMostRecent(milliseconds(0));
        ASSERT_EQ(second.size(), 1u);
        EXPECT_EQ(first.front(), second.front());
        EXPECT_EQ(second.front()->getValue(), 6);
        kept = second.front();
    }
    EXPECT_EQ(kept->getValue(), 6);  // valid after the store is gone
}

TEST(MapMrvSubscriberTest, FailuresClosedBeforeNegativeTimeout) {
    Store store;
    try {
        store.readMostRecent(milliseconds(-1));
        // This handler stands before the one for `TovException`, so a closed-store error cannot
        // pass for the time-out error should one type derive from the other.
        FAIL();
    } catch (const qor::tov::IllegalStateException&) {
        FAIL() << "open store";
    } catch (const qor::tov::TovException& e) {
        EXPECT_STREQ(e.what(), "negative timeout given to Mrv subscriber readMostRecent");
    }
    store.close();
    // A second close must be harmless and not throw.
    store.close();
    store.newData(std::make_unique<SampleImpl>(1));  // a closed store still takes values
    // For -1 both errors apply, and expecting the closed message fixes the order of the checks.
    // For 0 the time-out is valid, so only the closed state can be the cause.
    for (long timeout : {-1L, 0L}) {
        try {
            store.readMostRecent(milliseconds(timeout));
            FAIL();
        } catch (const qor::tov::IllegalStateException& e) {
            EXPECT_STREQ(e.what(), "WobMrvSubscriber already closed");
        }
    }
}

TEST(MapMrvSubscriberTest, ReadSleepsTheWholeTimeoutAndSeesWhatArrivedMeanwhile) {
    Store store;
    store.newData(std::make_unique<SampleImpl>(1));
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
        std::this_thread::sleep_for(milliseconds(20));
        store.newData(std::make_unique<SampleImpl>(2));
        store.close();  // a read already sleeping is not stopped
    });
    // The value is picked after the sleep, not at the call: 1 is stored at the start, 2 replaces
    // it about 20 ms in, and the read returns 2 after at least 150 ms.
    auto read = store.readMostRecent(milliseconds(150));
    writer.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(150));
    EXPECT_EQ(values(read), (std::vector<int>{2}));
}

}  // namespace
}  // namespace queue_test
