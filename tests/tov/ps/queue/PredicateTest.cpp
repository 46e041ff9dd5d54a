// The filter test and the answers of every predicate kind.
#include <gtest/gtest.h>

#include <thread>

#include "QueueTestSupport.h"

namespace queue_test {
namespace {

using namespace qor::tov::ps;
using namespace qor::tov::ps::queue::detail;
using Event = queue::DataEventImpl<Sample, SampleImpl>;

// Without data the event gets a null pointer and `value` is ignored. The same flag goes to the
// constructor, so flag and pointer agree.
std::shared_ptr<DataEvent<Sample>> sampleEvent(InstanceState state, InstanceEvent ev, bool withData = true,
                                               int value = 1) {
    std::unique_ptr<Sample> data;
    if (withData) data = std::make_unique<SampleImpl>(value);
    return std::make_shared<Event>(std::move(data), 1.0, withData, state, ev, nullptr);
}

// Only `matches` is used of it.
struct FilterTest : DataEventPredicate<Sample, SampleImpl> {
    int matchAndProcess(const std::shared_ptr<DataEvent<Sample>>&) override { return NO_MATCH; }
};

TEST(DataEventPredicateTest, FilterTable) {
    struct Case {
        const char* name;
        DataEventFilter<Sample> filter;
        InstanceState state;
        InstanceEvent event;
        bool withData;
        bool expected;
    };
    // This instance and the events with data both hold the value 1, so the rejections in the
    // instance rows do not come from differing values; `SampleImpl::keyEquals` is false for every
    // sample.
    const auto instance = std::make_shared<SampleImpl>(1);
    // An event must pass the state, the event set and the instance alike. `ANY_STATE`, an empty
    // set and a null instance each let everything through, which lets a row test one condition
    // alone: "ALIVE rejects NOT_ALIVE" leaves the event set empty, so only the state can reject.
    const Case cases[] = {
        {"open filter, sample", filterOf(ANY_STATE, {}), ALIVE, INSTANCE_UPDATED, true, true},
        {"open filter, disposal", filterOf(ANY_STATE, {}), NOT_ALIVE, INSTANCE_DISPOSED, false, true},
        {"instance never matches keyless", filterOf(ANY_STATE, {}, instance), ALIVE, INSTANCE_CREATED, true, false},
        {"instance, data-less", filterOf(ANY_STATE, {}, instance), NOT_ALIVE, INSTANCE_DISPOSED, false, false},
        {"ALIVE rejects NOT_ALIVE", filterOf(ALIVE, {}), NOT_ALIVE, INSTANCE_UPDATED, true, false},
        {"ALIVE accepts ALIVE", filterOf(ALIVE, {}), ALIVE, INSTANCE_UPDATED, true, true},
        {"disposed only, disposal", filterOf(ANY_STATE, {INSTANCE_DISPOSED}), NOT_ALIVE, INSTANCE_DISPOSED, false,
         true},
        {"disposed only, update", filterOf(ANY_STATE, {INSTANCE_DISPOSED}), ALIVE, INSTANCE_UPDATED, true, false},
        {"created or updated", filterOf(ANY_STATE, {INSTANCE_CREATED, INSTANCE_UPDATED}), ALIVE, INSTANCE_CREATED, true,
         true},
    };
    FilterTest test;
    for (const Case& c : cases) {
        EXPECT_EQ(test.matches(*sampleEvent(c.state, c.event, c.withData), c.filter), c.expected) << c.name;
    }
}

TEST(DataEventPredicateTest, ForeignFilterInstanceThrowsForEveryEvent) {
    FilterTest test;
    const auto filter = filterOf(ANY_STATE, {}, std::make_shared<ForeignSample>());
    // `ForeignSample` implements the interface but is no `SampleImpl`. The data-less event below
    // must throw as well, so the check of the filter's instance may not depend on the event having
    // data to compare.
    EXPECT_THROW(test.matches(*sampleEvent(ALIVE, INSTANCE_CREATED), filter), qor::tov::IllegalStateException);
    EXPECT_THROW(test.matches(*sampleEvent(NOT_ALIVE, INSTANCE_DISPOSED, false), filter),
                 qor::tov::IllegalStateException);
}

// What a waiting `readDataEvents` call lends its listener.
struct ReadCall {
    DataEventFilter<Sample> filter;
    Events output;
    // Atomics, mutexes and condition variables cannot be copied, so a listener works on these very
    // members and the `ReadCall` must outlive it.
    std::atomic<std::uint64_t> taken;
    std::mutex mutex;
    std::condition_variable condition;
    // Events taken before the listener existed count towards its request too, so the count may
    // start above zero.
    explicit ReadCall(std::uint64_t alreadyTaken) : taken(alreadyTaken) {}
    DataEventPredicateReadEventsListener<Sample, SampleImpl> listener(std::uint64_t requested) {
        return {filter, output, requested, taken, mutex, condition};
    }
};

TEST(DataEventPredicateTest, ReadListenerCountsToItsRequestAndWakesOnce) {
    // One event is already taken and three are requested: the first delivery raises the count to 2
    // and is merely consumed, the second raises it to 3 and also asks for the listener's removal.
    ReadCall call(1);
    // The names refer to the members of `call` itself, so what the listener changes is visible
    // through them.
    auto& [filter, output, taken, mutex, condition] = call;
    auto listener = call.listener(3);
    EXPECT_EQ(listener.matchAndProcess(sampleEvent(ALIVE, INSTANCE_CREATED, true, 1)), CONSUMED);
    EXPECT_EQ(listener.matchAndProcess(sampleEvent(ALIVE, INSTANCE_UPDATED, true, 2)), CONSUMED_DONE_REMOVE);
    EXPECT_EQ(values(output), (std::vector<int>{1, 2}));
    EXPECT_EQ(taken.load(), 3u);
    EXPECT_EQ(listener.getFilter(), nullptr);

    // A request of 0 means no limit. The count already stands at 3, yet none of the five events
    // reports the read as done.
    auto unlimited = call.listener(0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(unlimited.matchAndProcess(sampleEvent(ALIVE, INSTANCE_UPDATED)), CONSUMED);

    // The disposal fails the filter and leaves the count at 8; the next event brings it to 9 and
    // ends the scan. The result is `CONSUMED_DONE` without the removal that the listener asks for.
    const auto aliveOnly = filterOf(ALIVE, {});
    DataEventPredicateReadEvents<Sample, SampleImpl> scan(aliveOnly, output, 9, taken, mutex,
                                                          condition);  // taken stands at 8
    EXPECT_EQ(scan.matchAndProcess(sampleEvent(NOT_ALIVE, INSTANCE_DISPOSED, false)), NO_MATCH);
    EXPECT_EQ(scan.matchAndProcess(sampleEvent(ALIVE, INSTANCE_UPDATED)), CONSUMED_DONE);
}

// A waiting reader tests the count under its mutex and then waits on its condition
// variable. A listener that counted and woke it outside that mutex could fall between
// the test and the wait, and the reader would sleep to its time-out; so the listener
// must wait while the reader holds the mutex, and wake the reader once it waits.
TEST(DataEventPredicateTest, ReadListenerWaitsForTheReadersMutexBeforeCountingAndWaking) {
    // The loop below learns from /proc that the other thread is blocked. Without that access it
    // would spin forever, since this thread holds the mutex the listener needs.
    if (!futexWaitsVisible()) GTEST_SKIP() << "threads' system calls are not visible in /proc";
    ReadCall call(0);
    auto& [filter, output, taken, mutex, condition] = call;
    auto listener = call.listener(1);

    std::unique_lock<std::mutex> reader(mutex);  // the reader between its test and its wait
    // Zero means that the thread has not started yet. This and `returned` are atomic because they
    // are polled while the thread runs; `result` can be a plain int because it is read only after
    // the join.
    std::atomic<pid_t> delivering{0};
    std::atomic<bool> returned{false};
    int result = NO_MATCH;
    std::thread intake([&] {
        delivering = threadId();
        result = listener.matchAndProcess(sampleEvent(ALIVE, INSTANCE_CREATED));
        returned = true;
    });
    while (delivering == 0) std::this_thread::yield();
    while (!returned && !inFutexWait(delivering, &mutex)) std::this_thread::yield();
    // The loop ended either because the call returned or because it blocked on the mutex, and only
    // the second is right. A count still at 0 shows that nothing was counted before the lock was
    // held.
    EXPECT_FALSE(returned);
    EXPECT_EQ(taken.load(), 0u);

    // Waiting releases the mutex, which lets the blocked listener count and notify. The
    // init-capture is needed because C++17 does not let a lambda capture a structured binding
    // directly.
    condition.wait(reader, [&taken = taken] { return taken.load() == 1; });  // no time-out: the wake-up must come
    reader.unlock();
    intake.join();
    EXPECT_EQ(result, CONSUMED_DONE_REMOVE);
    EXPECT_EQ(values(output), (std::vector<int>{1}));
}

struct PollFixture : ::testing::Test {
    std::shared_ptr<Engine> engine = makeEngine();
    SyncSubscriptionMap<Sample> subs;
    std::atomic<std::uint64_t> taken{0};
    std::vector<std::string> calls;

    void add(const std::string& id, DataEventFilter<Sample> filter, bool throws = false) {
        subs.emplace(id, std::make_tuple(id, filter,
                                         std::make_shared<SyncCallbackSlot<Sample>>(
                                             [this, id, throws](Subscriber<Sample>&, const DataEvent<Sample>&) {
                                                 calls.push_back(id);
                                                 if (throws) throw 42;
                                             })));
    }
};

TEST_F(PollFixture, PollRuleRunsFirstMatchInIdOrderAndDropsExceptions) {
    // "b" is added first to show that insertion order does not matter. Both filters accept the
    // first event, but only "a" runs; the disposal fails the ALIVE filter of "a", so "b" runs and
    // throws 42. That event still counts as the second of two, and nothing is written to the error
    // stream.
    add("b", filterOf(ANY_STATE, {}), true);
    add("a", filterOf(ALIVE, {}));
    DataEventPredicatePoll<Sample, SampleImpl> poll(2, taken, subs, *engine);
    CerrCapture cerr;
    EXPECT_EQ(poll.matchAndProcess(sampleEvent(ALIVE, INSTANCE_CREATED)), CONSUMED);
    EXPECT_EQ(poll.matchAndProcess(sampleEvent(NOT_ALIVE, INSTANCE_DISPOSED, false)), CONSUMED_DONE);
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(cerr.text(), "");
}

TEST_F(PollFixture, PollListenerHandsOverWithoutRunning) {
    std::mutex mutex;
    std::condition_variable condition;
    PendingList<Sample> pending;
    DataEventPredicatePollListener<Sample, SampleImpl> none(0, taken, subs, *engine, mutex, condition, pending);
    EXPECT_EQ(none.matchAndProcess(sampleEvent(ALIVE, INSTANCE_CREATED)), NO_MATCH);

    add("a", filterOf(ANY_STATE, {}));
    DataEventPredicatePollListener<Sample, SampleImpl> two(2, taken, subs, *engine, mutex, condition, pending);
    EXPECT_EQ(two.matchAndProcess(sampleEvent(ALIVE, INSTANCE_CREATED)), CONSUMED);
    EXPECT_EQ(two.matchAndProcess(sampleEvent(ALIVE, INSTANCE_UPDATED)), CONSUMED_DONE_REMOVE);
    EXPECT_TRUE(calls.empty());
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_TRUE(std::get<1>(pending.front())->run(*engine, *std::get<0>(pending.front())));
    EXPECT_EQ(calls, (std::vector<std::string>{"a"}));
}

TEST(DataEventPredicateTest, AsyncListenerReportsEveryExceptionAndConsumes) {
    auto engine = makeEngine();
    struct Case {
        std::function<void()> raise;
        std::string text;
    };
    // The texts are compared to the letter, so a changed message must be changed here too. A
    // thrown int has no `what()` to print, and the text of `bad_function_call` is asked for at run
    // time because it differs between standard libraries.
    const Case cases[] = {
        {[] { throw qor::tov::TovException("boom"); }, "Exception occured in listener: boom\n"},
        {[] { throw 1; }, "Exception occurred in listener \n"},
        {nullptr, std::string("Exception occured in listener: ") + std::bad_function_call().what() + "\n"},
    };
    for (const Case& c : cases) {
        SyncCallback<Sample> callback;
        // A null `raise` leaves the callback empty, and calling an empty `std::function` throws
        // `std::bad_function_call`.
        if (c.raise) callback = [&](Subscriber<Sample>&, const DataEvent<Sample>&) { c.raise(); };
        DataEventPredicateAsyncSubscriptionListener<Sample, SampleImpl> listener(DataEventFilter<Sample>(), callback,
                                                                                 *engine);
        CerrCapture cerr;
        EXPECT_EQ(listener.matchAndProcess(sampleEvent(ALIVE, INSTANCE_CREATED)), CONSUMED);
        EXPECT_EQ(cerr.text(), c.text);
        EXPECT_EQ(listener.getFilter(), nullptr);
    }
}

TEST(DataEventPredicateTest, NotifierKeepsTheEventWhateverItsCallbackThrows) {
    auto engine = makeEngine();
    struct Case {
        std::function<void()> raise;
        std::string text;
    };
    // The first row does not throw and must leave the error stream empty. The others must report
    // the error and still get the same `MATCH_KEEP`.
    const Case cases[] = {
        {[] {}, ""},
        {[] { throw std::runtime_error("late"); }, "Exception occurred in notifier: late\n"},
        {[] { throw std::logic_error("odd"); }, "Exception occurred in notifier: odd\n"},
        {[] { throw 1; }, "Exception occurred in notifier \n"},
        {nullptr, std::string("Exception occurred in notifier: ") + std::bad_function_call().what() + "\n"},
    };
    for (const Case& c : cases) {
        std::function<void(Subscriber<Sample>&)> callback;
        if (c.raise) callback = [&](Subscriber<Sample>&) { c.raise(); };
        DataEventPredicateAsyncSubscriptionNotifier<Sample, SampleImpl> notifier(filterOf(ALIVE, {}), callback,
                                                                                 *engine);
        CerrCapture cerr;
        // A filtered event must not reach the callback. In the throwing rows a call made here
        // would put the message into the captured text twice.
        EXPECT_EQ(notifier.matchAndProcess(sampleEvent(NOT_ALIVE, INSTANCE_DISPOSED, false)), NO_MATCH);
        EXPECT_EQ(notifier.matchAndProcess(sampleEvent(ALIVE, INSTANCE_CREATED)), MATCH_KEEP);
        EXPECT_EQ(cerr.text(), c.text);
    }
}

}  // namespace
}  // namespace queue_test
