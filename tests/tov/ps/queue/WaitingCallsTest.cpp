// Filtered reads with waiting, polls, synchronous and asynchronous subscriptions and the
// filter check.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "QueueTestSupport.h"

namespace queue_test {
namespace {

using namespace qor::tov::ps;
using qor::tov::IllegalStateException;
using std::chrono::steady_clock;

// Feeds values from another thread after a pause.
class LateFeeder {
public:
    // The thread starts in the initialiser and holds the engine by reference, so the engine must
    // outlive the feeder. The samples are copied into the lambda, which lets callers pass a
    // temporary list.
    LateFeeder(Engine& engine, std::vector<int> samples, milliseconds pause = milliseconds(30))
        : thread([&engine, samples, pause] {
              std::this_thread::sleep_for(pause);
              for (int v : samples) feed(engine, v);
          }) {}
    // Joining here makes the end of the enclosing scope wait until the whole list has been fed.
    // Tests that look at the queue afterwards put the feeder in its own braces for that reason.
    ~LateFeeder() { thread.join(); }

private:
    std::thread thread;
};

const auto kAny = DataEventFilter<Sample>();
// The first sample fed to a new engine is INSTANCE_CREATED and the following ones are
// INSTANCE_UPDATED, so this filter passes over sample 1 and matches from 2 on.
const auto kUpdated = filterOf(ANY_STATE, {INSTANCE_UPDATED});

// Wraps a plain function as a notifier and drops the subscriber argument, for tests that count
// calls or throw.
Engine::Notifier notifierOf(std::function<void()> f) {
    return [f](Subscriber<Sample>&) { f(); };
}

// ---- readDataEvents ----------------------------------------------------------

TEST(ReadDataEventsTest, TakesMatchingQueuedEventsWithoutWaiting) {
    // n is the number of events asked for, where 0 means no limit. taken is what the read must
    // append, and left is what must still be queued after it.
    struct Case {
        unsigned long n;
        std::vector<int> taken, left;
    };
    // The queue holds 1 to 4 and the filter matches 2, 3 and 4. With n = 2 the read stops after 2
    // and 3 and leaves 1 and 4; with n = 5 it gets just the three that match.
    for (const Case& c : {Case{0, {2, 3, 4}, {1}}, Case{2, {2, 3}, {1, 4}}, Case{5, {2, 3, 4}, {1}}}) {
        auto engine = makeEngine();
        for (int i = 1; i <= 4; ++i) feed(*engine, i);  // 1 is INSTANCE_CREATED
        Events events{nullptr};                         // what the vector held stays
        const auto start = steady_clock::now();
        // Two events can be served from the queue, so a timeout of a minute must not be felt. The
        // counts 0 and 5 cannot be reached with three matches and would wait the timeout out,
        // hence zero for them.
        const auto timeout = c.n == 2 ? milliseconds(60000) : milliseconds(0);
        EXPECT_EQ(engine->readDataEvents(kUpdated, events, c.n, timeout), c.taken.size());
        EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
        // The null entry put in beforehand must still be in front, which shows that the read
        // appends. It is removed so that the comparison covers the events that were read.
        ASSERT_EQ(events.front(), nullptr);
        events.erase(events.begin());
        EXPECT_EQ(values(events), c.taken) << c.n;
        EXPECT_EQ(drain(*engine), c.left) << c.n;
    }
}

// Two events are queued and four are wanted, so the read takes 1 and 2 at once and waits for 3 and
// 4 from the feeder. Sample 5 exceeds the count and has to stay in the queue.
TEST(ReadDataEventsTest, WaitsForTheMissingEventsAndReturnsWhenTheLastArrives) {
    auto engine = makeEngine();
    feed(*engine, 1);
    feed(*engine, 2);
    Events events;
    const auto start = steady_clock::now();
    {
        LateFeeder feeder(*engine, {3, 4, 5});
        EXPECT_EQ(engine->readDataEvents(kAny, events, 4, milliseconds(20000)), 4u);
    }
    // The bound is half the timeout: a read that sat out its 20 seconds although the fourth event
    // had come would fail here.
    EXPECT_LT(steady_clock::now() - start, milliseconds(10000));
    EXPECT_EQ(values(events), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(drain(*engine), (std::vector<int>{5}));
}

TEST(ReadDataEventsTest, TimesOutWithWhatArrivedAndWithUnlimitedCountCollectsUntilThen) {
    auto engine = makeEngine();
    Events events;
    const auto start = steady_clock::now();
    {
        LateFeeder feeder(*engine, {1, 2});
        // A count of 0 is never reached, so the timeout alone ends this read. The feeder starts
        // after 30 ms, well within the 200 ms, and both samples are collected.
        EXPECT_EQ(engine->readDataEvents(kAny, events, 0, milliseconds(200)), 2u);
    }
    EXPECT_GE(steady_clock::now() - start, milliseconds(200));
    EXPECT_EQ(values(events), (std::vector<int>{1, 2}));
    events.clear();
    // Nothing is queued or fed any more, so the wait for three events ends with 0 and no
    // exception.
    EXPECT_EQ(engine->readDataEvents(kAny, events, 3, milliseconds(50)), 0u);
}

TEST(ReadDataEventsTest, ArgumentFailures) {
    auto engine = makeEngine();
    feed(*engine, 1);
    Events events;
    // The handler for IllegalStateException stands first so that a negative timeout reported with
    // that type fails the test; another TovException with the exact text is expected.
    try {
        engine->readDataEvents(kAny, events, 0, milliseconds(-1));
        FAIL();
    } catch (const IllegalStateException&) {
        FAIL();
    } catch (const qor::tov::TovException& e) {
        EXPECT_STREQ(e.what(), "negative timeout given to readDataEvents");
    }
    // A foreign filter instance is refused at once, also with an empty queue and a wait.
    const auto foreign = filterOf(ANY_STATE, {}, std::make_shared<ForeignSample>());
    EXPECT_THROW(engine->readDataEvents(foreign, events, 0, milliseconds(10000)), IllegalStateException);
    auto empty = makeEngine();
    const auto start = steady_clock::now();
    // With an empty queue there is no event to test the filter against, so the refusal has to come
    // from a check of the filter itself before the wait begins.
    EXPECT_THROW(empty->readDataEvents(foreign, events, 1, milliseconds(10000)), IllegalStateException);
    EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
    // The refused reads must leave no trace: nothing was appended, and sample 1 is still in its
    // queue.
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(drain(*engine), (std::vector<int>{1}));
    // A filter naming one of ours matches nothing of a keyless type.
    EXPECT_EQ(
        engine->readDataEvents(filterOf(ANY_STATE, {}, std::make_shared<SampleImpl>()), events, 0, milliseconds(10)),
        0u);
}

// A disposal with data: NOT_ALIVE, INSTANCE_DISPOSED.
void dispose(Engine& engine, int value) {
    const long now = nowMs();
    engine.newData(std::make_unique<SampleImpl>(value), qor::tov::util::timestampToDouble(now), 0, now);
}

// Gives samples that match `filter`, numbered on from `next`, until one no longer
// reaches the queue: a call with that filter has begun and took it. That sample's
// number, or 0 when none was taken within a generous bound.
int giveUntilTaken(Engine& engine, const DataEventFilter<Sample>& filter, void (*give)(Engine&, int), int& next) {
    const auto giveUp = steady_clock::now() + std::chrono::seconds(30);
    while (steady_clock::now() < giveUp) {
        give(engine, ++next);
        Events queued;
        if (engine.readDataEvents(filter, queued, 0, milliseconds(0)) == 0) return next;
        std::this_thread::yield();
    }
    return 0;
}

// A closed engine receives nothing more for them, so a read or poll waiting without
// end would never return: close() ends them at once, with what they hold.
TEST(ReadDataEventsTest, CloseEndsWaitingReadsAndPollsWithWhatTheyHold) {
    auto engine = makeEngine();
    feed(*engine, 100);  // INSTANCE_CREATED: for neither call
    const auto disposed = filterOf(NOT_ALIVE, {INSTANCE_DISPOSED});
    const auto updated = filterOf(ALIVE, {INSTANCE_UPDATED});
    Events events;
    auto reader = std::async(std::launch::async,
                             [&] { return engine->readDataEvents(disposed, events, 3, milliseconds::max()); });
    int next = 0;
    const int read = giveUntilTaken(*engine, disposed, dispose, next);
    std::vector<int> seen;  // by the polling thread
    auto sub = engine->subscribe(
        updated, [&](Subscriber<Sample>&, const DataEvent<Sample>& e) { seen.push_back(e.getData()->getValue()); });
    auto poller = std::async(std::launch::async, [&] { return engine->poll(2, milliseconds::max()); });
    const int polled = giveUntilTaken(*engine, updated, feed, next);
    EXPECT_NE(read, 0);
    EXPECT_NE(polled, 0);

    engine->close();
    const bool ended = reader.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
                       poller.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "close() did not end the waiting calls";
    if (!ended) {  // what they still wait for, so that the test ends
        dispose(*engine, ++next);
        dispose(*engine, ++next);
        feed(*engine, ++next);
    }
    EXPECT_EQ(reader.get(), 1u);
    EXPECT_EQ(values(events), (std::vector<int>{read}));
    EXPECT_EQ(poller.get(), 1u);
    EXPECT_EQ(seen, (std::vector<int>{polled}));
}

// ---- Subscriptions and the filter check ---------------------------------------

TEST(FilterCheckTest, OverlapTable) {
    const auto instance = std::make_shared<SampleImpl>();
    // existing is registered first and added is tried against it; accepted tells whether the
    // second subscription must succeed.
    struct Case {
        const char* name;
        DataEventFilter<Sample> existing, added;
        bool accepted;
    };
    const std::set<InstanceEvent> all{INSTANCE_CREATED, INSTANCE_UPDATED, INSTANCE_DISPOSED};
    // Two filters collide when they share a state and an event, unless both name an instance. An
    // empty event set stands for every event. In the second row ALIVE lies within ANY_STATE, but
    // CREATED and UPDATED have nothing in common, so it is accepted; in the fourth both ALIVE and
    // UPDATED are shared and one side names no instance, so it is refused.
    const Case cases[] = {
        {"states differ", filterOf(ALIVE, {INSTANCE_CREATED}), filterOf(NOT_ALIVE, {INSTANCE_CREATED}), true},
        {"no common event", filterOf(ALIVE, {INSTANCE_CREATED}), filterOf(ANY_STATE, {INSTANCE_UPDATED}), true},
        {"empty set overlaps", filterOf(ALIVE, {INSTANCE_CREATED}), filterOf(ALIVE, {}), false},
        {"one side without instance", filterOf(ALIVE, {INSTANCE_CREATED, INSTANCE_UPDATED}),
         filterOf(ANY_STATE, {INSTANCE_UPDATED}, instance), false},
        {"both name instances", filterOf(ALIVE, {}, instance), filterOf(ALIVE, {}, std::make_shared<SampleImpl>()),
         true},
        {"everything after anything", filterOf(ALIVE, {INSTANCE_DISPOSED}, instance), filterOf(ANY_STATE, all), false},
    };
    for (const Case& c : cases) {
        // Every row runs with a synchronous and an asynchronous second subscription, each on a new
        // engine so that no entry carries over. The empty callback is harmless because nothing is
        // fed.
        for (bool async : {false, true}) {
            auto engine = makeEngine();
            // The handle has to be kept in a variable: releasing it would end the subscription,
            // and the second filter would then have nothing to collide with.
            auto first = engine->subscribe(c.existing, nullptr);
            try {
                auto second = async ? engine->subscribeAsync(c.added, Engine::EventCallback())
                                    : engine->subscribe(c.added, nullptr);
                EXPECT_TRUE(c.accepted) << c.name;
            } catch (const std::runtime_error& e) {
                EXPECT_FALSE(c.accepted) << c.name;
                EXPECT_STREQ(e.what(), "filter intersection");
                // The refusal is a plain runtime_error, so callers that catch TovException do not
                // see it.
                EXPECT_EQ(dynamic_cast<const qor::tov::TovException*>(&e), nullptr);
            }
        }
    }
}

TEST(FilterCheckTest, SelectAllIsFirstOnlyAndAsyncEntriesCountOnlyForIt) {
    const auto all = filterOf(ANY_STATE, {INSTANCE_CREATED, INSTANCE_UPDATED, INSTANCE_DISPOSED});
    auto engine = makeEngine();
    auto first = engine->subscribe(all, nullptr);  // the first is always accepted
    // Releasing the handle removes the entry. Were it still registered, the last subscription of
    // this test would collide with it and throw.
    first.reset();
    auto async = engine->subscribeAsync(filterOf(ALIVE, {}), notifierOf([] {}));
    // The asynchronous entry is the one left, and it is enough to refuse a filter that selects
    // everything.
    EXPECT_THROW(engine->subscribe(all, nullptr), std::runtime_error);
    EXPECT_NO_THROW(engine->subscribe(filterOf(ALIVE, {}), nullptr));  // async filters are not compared
}

// A filter naming an instance of a foreign implementation would make every later filter
// test throw on the delivering thread; every entry refuses it at once, also on an empty
// engine whose own tests would never meet it, and the intake goes on untroubled.
TEST(FilterCheckTest, ForeignFilterInstanceIsRefusedAtEveryEntry) {
    const auto foreign = filterOf(ANY_STATE, {}, std::make_shared<ForeignSample>());
    Events events;
    // The read gets a timeout of a minute, so a filter check made only after waiting would show as
    // a stalled test.
    const std::vector<std::pair<const char*, std::function<void(Engine&)>>> entries = {
        {"subscribe", [&](Engine& e) { e.subscribe(foreign, nullptr); }},
        {"subscribeAsync listener", [&](Engine& e) { e.subscribeAsync(foreign, Engine::EventCallback()); }},
        {"subscribeAsync notifier", [&](Engine& e) { e.subscribeAsync(foreign, notifierOf([] {})); }},
        {"readDataEvents", [&](Engine& e) { e.readDataEvents(foreign, events, 1, milliseconds(60000)); }},
    };
    for (const auto& [name, entry] : entries) {
        auto engine = makeEngine();
        try {
            entry(*engine);
            ADD_FAILURE() << name;
        } catch (const IllegalStateException& e) {
            EXPECT_STREQ(e.what(), "data type for instance or value is incorrect. Not a Tov supported type") << name;
        }
        // If the refused call had registered its filter, this sample would be tested against it
        // and the exception would surface here. The drain then shows that the sample was queued as
        // usual.
        EXPECT_NO_THROW(feed(*engine, 1)) << name;
        EXPECT_EQ(drain(*engine), (std::vector<int>{1})) << name;
    }
    EXPECT_TRUE(events.empty());
}

// ---- poll ---------------------------------------------------------------------

struct PollTest : ::testing::Test {
    std::shared_ptr<Engine> engine = makeEngine();
    std::vector<int> seen;
    // The value is recorded before the optional throw, so seen also lists the callbacks that
    // failed. An event without data is recorded as -1. The callback refers to the fixture, so the
    // returned handle must not outlive the test.
    std::unique_ptr<Subscription> subscribeAll(bool throws = false, const DataEventFilter<Sample>& filter = kAny) {
        return engine->subscribe(filter, [this, throws](Subscriber<Sample>& s, const DataEvent<Sample>& e) {
            EXPECT_EQ(&s, static_cast<Subscriber<Sample>*>(engine.get()));
            seen.push_back(e.getData() ? e.getData()->getValue() : -1);
            if (throws) throw std::runtime_error("dropped");
        });
    }
};

TEST_F(PollTest, ServesTheBacklogUpToN) {
    auto sub = subscribeAll();
    for (int i = 1; i <= 5; ++i) feed(*engine, i);
    const auto start = steady_clock::now();
    // The backlog of five covers the three asked for, so the poll returns without using its
    // timeout. The two left over are served by the next call, whose count of 0 sets no limit.
    EXPECT_EQ(engine->poll(3, milliseconds(60000)), 3u);
    EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(engine->poll(0, milliseconds(0)), 2u);
    EXPECT_EQ(engine->poll(0, milliseconds(0)), 0u);
}

TEST_F(PollTest, CallbackExceptionsAreDroppedSilentlyAndCounted) {
    auto sub = subscribeAll(true);
    feed(*engine, 1);
    feed(*engine, 2);
    // Unlike exceptions from an asynchronous listener, those from a polled callback must print
    // nothing. They still count: both samples are in the result and gone from the queue.
    CerrCapture cerr;
    EXPECT_EQ(engine->poll(0, milliseconds(0)), 2u);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(cerr.text(), "");
    EXPECT_TRUE(engine->read(0).empty());
}

TEST_F(PollTest, WithoutSubscriptionsWaitsTheWholeTimeoutAndLeavesSamples) {
    feed(*engine, 1);
    const auto start = steady_clock::now();
    {
        LateFeeder feeder(*engine, {2});
        // Neither the queued sample 1 nor the arriving 2 has a subscription to run, so neither
        // counts nor ends the poll early, and both are queued afterwards.
        EXPECT_EQ(engine->poll(0, milliseconds(100)), 0u);
    }
    EXPECT_GE(steady_clock::now() - start, milliseconds(100));
    EXPECT_EQ(drain(*engine), (std::vector<int>{1, 2}));
}

TEST_F(PollTest, RunsArrivingSamplesOnThePollingThreadUntilN) {
    auto sub = subscribeAll();
    feed(*engine, 1);
    const auto start = steady_clock::now();
    {
        LateFeeder feeder(*engine, {2, 3, 4});
        // Sample 1 from the backlog counts towards the three, and 2 and 3 arrive during the wait.
        // Sample 4 comes after the count is reached and must be queued, not run.
        EXPECT_EQ(engine->poll(3, milliseconds(20000)), 3u);
    }
    EXPECT_LT(steady_clock::now() - start, milliseconds(10000));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(drain(*engine), (std::vector<int>{4}));
}

TEST_F(PollTest, ClosedSubscriptionIsNoLongerPolledAndOthersAreUnaffected) {
    auto all = subscribeAll(false, filterOf(ALIVE, {}));
    std::vector<int> other;
    // The states of the two filters are disjoint, which is what lets both subscriptions exist side
    // by side.
    auto disposals = engine->subscribe(filterOf(NOT_ALIVE, {INSTANCE_DISPOSED}),
                                       [&](Subscriber<Sample>&, const DataEvent<Sample>&) { other.push_back(0); });
    feed(*engine, 1);
    // The second close must have no effect, and neither must releasing the closed handle further
    // down.
    all->close();
    all->close();
    // A null value is delivered as a disposal and matches the second subscription. Sample 1 has
    // lost its subscription and stays queued, so the poll counts 1.
    engine->newData(nullptr, 0, 0, nowMs());
    EXPECT_EQ(engine->poll(0, milliseconds(0)), 1u);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(other.size(), 1u);
    all.reset();
    EXPECT_EQ(drain(*engine), (std::vector<int>{1}));
}

TEST_F(PollTest, ArgumentFailuresAndHugeTimeout) {
    try {
        engine->poll(0, milliseconds(-1));
        FAIL();
    } catch (const qor::tov::TovException& e) {
        EXPECT_STREQ(e.what(), "negative timeout given to poll");
    }
    auto sub = subscribeAll();
    // Declared after the subscription and therefore destroyed first: the thread is joined while
    // the subscription and the engine still exist.
    LateFeeder feeder(*engine, {1});
    EXPECT_EQ(engine->poll(1, milliseconds::max()), 1u);
}

// A sample handed to a waiting poll was taken from the stream for it: it is run also when
// the deadline comes first, so the poll returns later than its time-out by those
// callbacks. The callback of the first sample to arrive feeds two more, which are handed
// to the poll, and outlasts the deadline.
TEST_F(PollTest, HandedOverSamplesAreNeverLostAtTheDeadline) {
    const milliseconds timeout(50);
    std::thread feeder;
    steady_clock::time_point started;
    auto sub = engine->subscribe(kAny, [&](Subscriber<Sample>&, const DataEvent<Sample>& e) {
        const int value = e.getData()->getValue();
        seen.push_back(value);
        if (value == 0) {
            started = steady_clock::now();  // inside the call: its deadline is earlier than started + timeout
            // Blocked until this poll, which holds the data mutex here, waits for samples.
            feeder = std::thread([&] { feed(*engine, 1); });
        } else if (value == 1) {
            feed(*engine, 2);  // no lock is held here: both go to this poll
            feed(*engine, 3);
            std::this_thread::sleep_until(started + timeout);
        }
    });
    feed(*engine, 0);
    EXPECT_EQ(engine->poll(0, timeout), 4u);
    feeder.join();
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(engine->read(0).empty());
}

// Once close() of a subscription has returned, its callback is not running and is not
// called again, also where a waiting poll runs it with no lock held: close() waits for
// the run in progress, and the sample already handed over for it is dropped.
TEST_F(PollTest, ClosingASubscriptionWaitsForItsRunningCallbackAndEndsItsCalls) {
    if (!futexWaitsVisible()) GTEST_SKIP() << "threads' system calls are not visible in /proc";
    std::thread feeder;
    std::atomic<pid_t> closer{0};
    std::atomic<bool> running{false}, ended{false}, closeReturned{false};
    auto sub = engine->subscribe(kAny, [&](Subscriber<Sample>&, const DataEvent<Sample>& e) {
        const int value = e.getData()->getValue();
        seen.push_back(value);
        if (value == 0) {
            // Blocked until this poll, which holds the data mutex here, waits for samples.
            feeder = std::thread([&] {
                feed(*engine, 1);
                feed(*engine, 2);
            });
        } else if (value == 1) {
            running = true;
            // Runs until the closer waits for it (or, wrongly, has returned).
            while (!closeReturned && !(closer != 0 && inFutexWait(closer))) std::this_thread::yield();
            ended = true;
        }
    });
    feed(*engine, 0);
    auto poller = std::async(std::launch::async, [&] { return engine->poll(3, milliseconds(60000)); });
    const auto giveUp = steady_clock::now() + std::chrono::seconds(30);
    while (!running && steady_clock::now() < giveUp) std::this_thread::yield();
    ASSERT_TRUE(running);
    feeder.join();  // 2 is handed over too
    bool endedWhenClosed = false;
    std::thread([&] {
        closer = threadId();
        sub->close();
        endedWhenClosed = ended;
        closeReturned = true;
    }).join();
    EXPECT_TRUE(endedWhenClosed) << "close() returned while the callback ran";
    EXPECT_EQ(poller.get(), 2u);
    EXPECT_EQ(seen, (std::vector<int>{0, 1}));
    EXPECT_TRUE(engine->read(0).empty());
}

// ---- Asynchronous subscriptions ------------------------------------------------

TEST(AsyncSubscriptionTest, ListenerTakesTheMatchingBacklogThenEveryLaterSample) {
    auto engine = makeEngine();
    for (int i = 1; i <= 3; ++i) feed(*engine, i);  // 1 CREATED, 2 and 3 UPDATED
    std::vector<int> seen;
    CerrCapture cerr;
    // The backlog is delivered before subscribeAsync returns, so seen can be checked right after
    // it. The throw on sample 2 is reported on cerr and does not stop the delivery of 3.
    auto sub =
        engine->subscribeAsync(kUpdated, Engine::EventCallback([&](Subscriber<Sample>&, const DataEvent<Sample>& e) {
                                   seen.push_back(e.getData()->getValue());
                                   if (seen.size() == 1) throw qor::tov::TovException("first");
                               }));
    EXPECT_EQ(seen, (std::vector<int>{2, 3}));
    EXPECT_EQ(cerr.text(), "Exception occured in listener: first\n");
    feed(*engine, 4);
    EXPECT_EQ(seen, (std::vector<int>{2, 3, 4}));
    sub->close();
    feed(*engine, 5);
    EXPECT_EQ(seen, (std::vector<int>{2, 3, 4}));
    // Sample 1 did not match the filter and 5 came after the close, so these two are queued while
    // the listener consumed the rest.
    EXPECT_EQ(drain(*engine), (std::vector<int>{1, 5}));
}

TEST(AsyncSubscriptionTest, NotifierIsToldOnceForTheBacklogAndSamplesStayQueued) {
    auto engine = makeEngine();
    auto empty = makeEngine();
    int calls = 0;
    auto none = empty->subscribeAsync(kAny, notifierOf([&] { ++calls; }));
    EXPECT_EQ(calls, 0);
    for (int i = 1; i <= 3; ++i) feed(*engine, i);
    // Samples 2 and 3 both match, yet the notifier is called once for the whole backlog.
    // Afterwards a matching sample brings one call of its own, as 4 does.
    auto sub = engine->subscribeAsync(kUpdated, notifierOf([&] { ++calls; }));
    EXPECT_EQ(calls, 1);
    feed(*engine, 4);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(drain(*engine), (std::vector<int>{1, 2, 3, 4}));
    // This filter matches neither the backlog nor sample 5, so the third call comes from the
    // earlier subscription.
    auto noMatch = engine->subscribeAsync(filterOf(NOT_ALIVE, {}), notifierOf([&] { ++calls; }));
    feed(*engine, 5);
    EXPECT_EQ(calls, 3);
}

TEST(AsyncSubscriptionTest, NotifierFailuresOfAnyKindKeepTheSampleAndReachNoCaller) {
    // With a backlog the first notifier fails inside subscribeAsync, without one inside feed.
    // Neither caller may see the exception.
    for (bool backlog : {true, false}) {
        auto engine = makeEngine();
        if (backlog) feed(*engine, 1);
        CerrCapture cerr;
        // A logic_error does not derive from runtime_error, so a handler for the latter alone
        // would let it through.
        auto logic = engine->subscribeAsync(filterOf(ANY_STATE, {INSTANCE_CREATED}),
                                            notifierOf([] { throw std::logic_error("logic"); }));
        // Calling an empty std::function throws bad_function_call. Sample 2 triggers it, being the
        // first update.
        auto empty = engine->subscribeAsync(filterOf(ANY_STATE, {INSTANCE_UPDATED}), Engine::Notifier());
        if (!backlog) feed(*engine, 1);
        EXPECT_NO_THROW(feed(*engine, 2));
        EXPECT_NE(cerr.text().find("Exception occurred in notifier: logic\n"), std::string::npos);
        // The text of bad_function_call depends on the standard library, so it is taken from an
        // instance. Both messages land in the same capture, hence the search instead of an exact
        // comparison.
        EXPECT_NE(cerr.text().find(std::string("Exception occurred in notifier: ") + std::bad_function_call().what()),
                  std::string::npos);
        EXPECT_EQ(drain(*engine), (std::vector<int>{1, 2}));
    }
}

TEST(AsyncSubscriptionTest, FirstIdentifierWinsAndHandlesNeverKeepTheEngine) {
    auto engine = makeEngine();
    std::vector<int> a, b;
    auto subA =
        engine->subscribeAsync(kAny, Engine::EventCallback([&](Subscriber<Sample>&, const DataEvent<Sample>& e) {
                                   a.push_back(e.getData()->getValue());
                               }));
    auto subB =
        engine->subscribeAsync(kAny, Engine::EventCallback([&](Subscriber<Sample>&, const DataEvent<Sample>& e) {
                                   b.push_back(e.getData()->getValue());
                               }));
    feed(*engine, 1);
    // Both filters match, but the sample goes to exactly one listener. The sum leaves open which
    // of them it is.
    EXPECT_EQ(a.size() + b.size(), 1u);
    std::weak_ptr<Engine> weak = engine;
    engine.reset();
    // The test held the sole shared reference, so the engine is gone although two handles remain.
    // Closing or releasing them must then do nothing.
    EXPECT_TRUE(weak.expired());
    EXPECT_NO_THROW(subA->close());
    EXPECT_NO_THROW(subB.reset());
}

TEST(AsyncSubscriptionTest, CallbackMayCloseTheEngine) {
    auto engine = makeEngine();
    int calls = 0;
    auto sub = engine->subscribeAsync(kAny, Engine::EventCallback([&](Subscriber<Sample>& s, const DataEvent<Sample>&) {
                                          ++calls;
                                          // The close runs inside the delivery, on the thread that
                                          // called feed, so the engine must be able to take it in
                                          // the middle of its own callback.
                                          s.close();
                                      }));
    feed(*engine, 1);
    feed(*engine, 2);  // still offered after the close
    EXPECT_EQ(calls, 2);
    EXPECT_THROW(engine->subscribeAsync(filterOf(NOT_ALIVE, {}), notifierOf([] {})), IllegalStateException);
    sub.reset();  // closing after the engine's close erases the entry
    feed(*engine, 3);
    EXPECT_EQ(calls, 2);
}

// Handles refer to their engine weakly: for an engine that no `shared_ptr` owns a handle
// could never remove its entry, so the subscription is refused before anything happens.
TEST(AsyncSubscriptionTest, EngineWithoutSharedOwnerRefusesSubscriptions) {
    Engine engine({}, kUnlimited, kUnlimited);
    feed(engine, 1);
    int calls = 0;
    const std::vector<std::pair<const char*, std::function<void()>>> subscriptions = {
        {"subscribe", [&] { engine.subscribe(kAny, [&](Subscriber<Sample>&, const DataEvent<Sample>&) { ++calls; }); }},
        {"subscribeAsync listener",
         [&] {
             engine.subscribeAsync(
                 kAny, Engine::EventCallback([&](Subscriber<Sample>&, const DataEvent<Sample>&) { ++calls; }));
         }},
        {"subscribeAsync notifier", [&] { engine.subscribeAsync(kAny, notifierOf([&] { ++calls; })); }},
    };
    for (const auto& [name, subscribe] : subscriptions) EXPECT_THROW(subscribe(), std::bad_weak_ptr) << name;
    // This sample is fed after the refusals and would reach any entry that had been registered in
    // spite of the exception.
    feed(engine, 2);
    EXPECT_EQ(engine.poll(0, milliseconds(0)), 0u);
    EXPECT_EQ(calls, 0);  // the backlog was not offered and nothing is registered
    EXPECT_EQ(drain(engine), (std::vector<int>{1, 2}));
}

TEST(AsyncSubscriptionTest, DeadlinePurgesTheBacklogFirst) {
    auto engine = makeEngine(deadline(1000));
    const long now = nowMs();
    // Both times handed in, 5000 and 4500 ms before now, lie further back than the deadline of
    // 1000, so sample 1 has expired and must be removed before the listener is offered the
    // backlog. Sample 2 is fed with a current time and remains.
    engine->newData(std::make_unique<SampleImpl>(1), qor::tov::util::timestampToDouble(now - 5000), 1, now - 4500);
    feed(*engine, 2);
    std::vector<int> seen;
    auto sub = engine->subscribeAsync(kAny, Engine::EventCallback([&](Subscriber<Sample>&, const DataEvent<Sample>& e) {
                                          seen.push_back(e.getData()->getValue());
                                      }));
    EXPECT_EQ(seen, (std::vector<int>{2}));
}

}  // namespace
}  // namespace queue_test
