// Application callbacks that call back into their own engine while it holds its data
// mutex: every operation that would take that mutex again is refused instead of waiting
// for its own thread; `close()`, `createDataEntity()` and closing subscription handles
// stay allowed.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "QueueTestSupport.h"
#include "tov/ps/queue/QueuedSubscriber.h"

namespace queue_test {
namespace {

using namespace qor::tov::ps;
using qor::tov::IllegalStateException;

constexpr const char* kRefused = "Subscriber operation not allowed inside its own callback";
const auto kAny = DataEventFilter<Sample>();

// Without the refusal these calls would wait for their own thread for ever: end the run
// with a clear message rather than at the suite's time-out.
class DeadlockWatchdog {
public:
    DeadlockWatchdog()
        : thread([this] {
              std::unique_lock<std::mutex> lock(mutex);
              if (!condition.wait_for(lock, std::chrono::seconds(60), [this] { return done; })) {
                  std::cerr << "deadlock: a callback waits for a mutex that its own thread holds" << std::endl;
                  std::abort();
              }
          }) {}
    DeadlockWatchdog(const DeadlockWatchdog&) = delete;
    DeadlockWatchdog& operator=(const DeadlockWatchdog&) = delete;
    ~DeadlockWatchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        condition.notify_one();
        thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    std::thread thread;
};

struct CallbackTest : ::testing::Test {
    DeadlockWatchdog watchdog;
};

// Where the engine runs application code: all with its data mutex held, except the
// callbacks that `poll` runs for samples arriving while it waits.
enum class Site { IntakeListener, IntakeNotifier, BacklogListener, BacklogNotifier, PollBacklog, PollArriving };
constexpr Site kLockedSites[] = {Site::IntakeListener, Site::IntakeNotifier, Site::BacklogListener,
                                 Site::BacklogNotifier, Site::PollBacklog};

const char* nameOf(Site site) {
    constexpr const char* names[] = {"listener on intake",      "notifier on intake",  "listener on the backlog",
                                     "notifier on the backlog", "poll, queued sample", "poll, arriving sample"};
    return names[static_cast<int>(site)];
}

// Runs `body` once from a callback at `site` of a new engine, on this thread.
std::shared_ptr<Engine> runAt(Site site, const std::function<void(Subscriber<Sample>&)>& body) {
    auto engine = makeEngine();
    int calls = 0;
    bool ran = false;
    std::thread feeder;
    auto callback = [&](Subscriber<Sample>& s) {
        if (++calls == 1 && site == Site::PollArriving) {
            // Fed while poll still holds the data mutex, so the sample arrives in its wait.
            feeder = std::thread([&] { feed(*engine, 2); });
            return;
        }
        if (!ran) body(s);
        ran = true;
    };
    const Engine::EventCallback listener = [&](Subscriber<Sample>& s, const DataEvent<Sample>&) { callback(s); };
    const Engine::Notifier notifier = [&](Subscriber<Sample>& s) { callback(s); };
    std::unique_ptr<Subscription> subscription;
    switch (site) {
        case Site::IntakeListener:
        case Site::IntakeNotifier:
            subscription = site == Site::IntakeListener ? engine->subscribeAsync(kAny, listener)
                                                        : engine->subscribeAsync(kAny, notifier);
            feed(*engine, 1);
            break;
        case Site::BacklogListener:
            feed(*engine, 1);
            subscription = engine->subscribeAsync(kAny, listener);
            break;
        case Site::BacklogNotifier:
            feed(*engine, 1);
            subscription = engine->subscribeAsync(kAny, notifier);
            break;
        case Site::PollBacklog:
        case Site::PollArriving:
            subscription = engine->subscribe(kAny, listener);
            feed(*engine, 1);
            engine->poll(site == Site::PollBacklog ? 1 : 2, milliseconds(60000));
            break;
    }
    if (feeder.joinable()) feeder.join();
    EXPECT_TRUE(ran) << nameOf(site);
    return engine;
}

TEST_F(CallbackTest, OperationsThatTakeTheDataMutexAreRefusedWhereItIsHeld) {
    SampleImpl instance;
    Events events;
    const std::vector<std::pair<const char*, std::function<void(Subscriber<Sample>&)>>> calls = {
        {"read", [](Subscriber<Sample>& s) { s.read(0); }},
        {"readInstance", [&](Subscriber<Sample>& s) { s.readInstance(instance); }},
        {"readInstance out", [&](Subscriber<Sample>& s) { s.readInstance(instance, instance); }},
        {"loanedRead", [](Subscriber<Sample>& s) { s.loanedRead(); }},
        {"loanedReadInstance", [&](Subscriber<Sample>& s) { s.loanedReadInstance(instance); }},
        {"readDataEvents", [&](Subscriber<Sample>& s) { s.readDataEvents(kAny, events, 0, milliseconds(0)); }},
        {"poll", [](Subscriber<Sample>& s) { s.poll(0, milliseconds(0)); }},
        {"subscribe", [](Subscriber<Sample>& s) { s.subscribe(filterOf(NOT_ALIVE, {INSTANCE_DISPOSED}), nullptr); }},
        {"subscribeAsync listener",
         [](Subscriber<Sample>& s) { s.subscribeAsync(filterOf(NOT_ALIVE, {}), Engine::EventCallback()); }},
        {"subscribeAsync notifier",
         [](Subscriber<Sample>& s) { s.subscribeAsync(filterOf(NOT_ALIVE, {}), Engine::Notifier()); }},
    };
    for (Site site : kLockedSites) {
        for (const auto& [name, call] : calls) {
            std::string outcome = "not refused";
            auto engine = runAt(site, [&, &call = call](Subscriber<Sample>& s) {
                try {
                    call(s);
                } catch (const IllegalStateException& e) {
                    outcome = e.what();
                }
            });
            EXPECT_EQ(outcome, kRefused) << nameOf(site) << ": " << name;
            EXPECT_NO_THROW(engine->read(0)) << nameOf(site) << ": " << name;  // the engine serves on
        }
    }
    // Waiting for arriving samples, poll holds no lock while it runs their callbacks.
    for (const auto& [name, call] : calls) {
        std::string outcome = "not refused";
        runAt(Site::PollArriving, [&, &call = call](Subscriber<Sample>& s) {
            try {
                call(s);
            } catch (const std::exception& e) {
                outcome = e.what();  // "filter intersection" for the subscriptions
            }
        });
        EXPECT_NE(outcome, kRefused) << name;
    }
    EXPECT_TRUE(events.empty());
}

TEST_F(CallbackTest, CloseAndCreateDataEntityStayAllowed) {
    for (Site site : kLockedSites) {
        std::shared_ptr<Sample> entity;
        auto engine = runAt(site, [&](Subscriber<Sample>& s) {
            entity = s.createDataEntity();
            s.close();
            s.close();
        });
        EXPECT_NE(dynamic_cast<SampleImpl*>(entity.get()), nullptr) << nameOf(site);
        try {
            engine->read(0);
            ADD_FAILURE() << nameOf(site);
        } catch (const IllegalStateException& e) {
            EXPECT_STREQ(e.what(), "Subscriber already closed") << nameOf(site);
        }
    }
}

// The natural use: a notifier that reads through the application's subscriber object,
// which forwards to the same engine.
TEST_F(CallbackTest, NotifierReadingThroughTheFacadeIsRefusedAndTheSampleStays) {
    struct Transport : queue::QueuedSubscriber<Sample, SampleImpl> {
        using QueuedSubscriber::impl;
        using QueuedSubscriber::QueuedSubscriber;
    };
    Transport subscriber(QoSList{});
    std::string outcome;
    auto handle = subscriber.subscribeAsync(kAny, Engine::Notifier([&](Subscriber<Sample>&) {
                                                try {
                                                    subscriber.read(0);
                                                } catch (const IllegalStateException& e) {
                                                    outcome = e.what();
                                                }
                                            }));
    feed(*subscriber.impl, 1);
    EXPECT_EQ(outcome, kRefused);
    EXPECT_EQ(values(subscriber.read(0)), (std::vector<int>{1}));
}

// Closing the engine from a callback ends neither the walk in progress nor any
// subscription: only later calls that check the state are refused.
TEST_F(CallbackTest, CloseInsideACallbackEndsNoWalk) {
    auto engine = makeEngine();
    feed(*engine, 1);
    feed(*engine, 2);
    std::vector<int> seen;
    auto sub =
        engine->subscribeAsync(kAny, Engine::EventCallback([&](Subscriber<Sample>& s, const DataEvent<Sample>& e) {
                                   seen.push_back(e.getData()->getValue());
                                   s.close();
                               }));
    ASSERT_TRUE(sub);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_THROW(engine->read(0), IllegalStateException);
    feed(*engine, 3);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));

    auto polled = makeEngine();
    int runs = 0;
    auto polledSub = polled->subscribe(kAny, [&](Subscriber<Sample>& s, const DataEvent<Sample>&) {
        ++runs;
        s.close();
    });
    feed(*polled, 1);
    feed(*polled, 2);
    EXPECT_EQ(polled->poll(0, milliseconds(0)), 2u);
    EXPECT_EQ(runs, 2);
    EXPECT_THROW(polled->poll(0, milliseconds(0)), IllegalStateException);
}

// A handle closed or destroyed by a callback of its engine (a one-shot subscription)
// takes its entry out as soon as that callback has returned: the callback is not called
// again, and what it would have taken stays queued.
TEST_F(CallbackTest, HandlesClosedInsideCallbacksGoOnceTheCallbackReturns) {
    using Subscribe = std::function<std::unique_ptr<Subscription>(Engine&, std::function<void()>)>;
    using End = void (*)(std::unique_ptr<Subscription>&);
    const Subscribe listener = [](Engine& e, std::function<void()> f) {
        return e.subscribeAsync(kAny,
                                Engine::EventCallback([f](Subscriber<Sample>&, const DataEvent<Sample>&) { f(); }));
    };
    const Subscribe notifier = [](Engine& e, std::function<void()> f) {
        return e.subscribeAsync(kAny, Engine::Notifier([f](Subscriber<Sample>&) { f(); }));
    };
    const Subscribe polled = [](Engine& e, std::function<void()> f) {
        return e.subscribe(kAny, [f](Subscriber<Sample>&, const DataEvent<Sample>&) { f(); });
    };
    const End destroy = [](std::unique_ptr<Subscription>& s) { s.reset(); };
    const End closeTwice = [](std::unique_ptr<Subscription>& s) {
        s->close();
        s->close();
    };
    struct Case {
        const char* name;
        const Subscribe& subscribe;
        End end;
        bool poll;  // within one walk of poll's backlog
        std::vector<int> left;
    };
    const Case cases[] = {
        {"listener destroys its handle", listener, destroy, false, {2}},
        {"notifier closes its handle", notifier, closeTwice, false, {1, 2}},
        {"poll callback destroys its handle", polled, destroy, true, {2}},
    };
    for (const Case& c : cases) {
        auto engine = makeEngine();
        int calls = 0;
        std::unique_ptr<Subscription> sub;
        sub = c.subscribe(*engine, [&] {
            ++calls;
            c.end(sub);
        });
        feed(*engine, 1);
        feed(*engine, 2);
        if (c.poll) {
            EXPECT_EQ(engine->poll(0, milliseconds(0)), 1u) << c.name;
        }
        EXPECT_EQ(calls, 1) << c.name;
        EXPECT_EQ(drain(*engine), c.left) << c.name;
    }
    {
        // Another subscription's handle, closed from the backlog of a new one.
        auto engine = makeEngine();
        int updates = 0;
        auto updated = engine->subscribeAsync(
            filterOf(ANY_STATE, {INSTANCE_UPDATED}),
            Engine::EventCallback([&](Subscriber<Sample>&, const DataEvent<Sample>&) { ++updates; }));
        feed(*engine, 1);  // INSTANCE_CREATED: queued
        auto created = engine->subscribeAsync(
            filterOf(ANY_STATE, {INSTANCE_CREATED}),
            Engine::EventCallback([&](Subscriber<Sample>&, const DataEvent<Sample>&) { updated->close(); }));
        feed(*engine, 2);
        EXPECT_EQ(updates, 0);
        EXPECT_EQ(drain(*engine), (std::vector<int>{2}));
    }
    {
        // Between the notices of one disposal of all instances.
        auto engine = makeEngine<KeyedEngine>();
        for (const char* key : {"a", "b"}) engine->newData(std::make_unique<KeyedImpl>(key, 1), 1.0, 1, nowMs());
        engine->read(0);
        int calls = 0;
        std::unique_ptr<Subscription> sub;
        sub = engine->subscribeAsync(DataEventFilter<Keyed>(),
                                     KeyedEngine::EventCallback([&](Subscriber<Keyed>&, const DataEvent<Keyed>&) {
                                         ++calls;
                                         sub.reset();
                                     }));
        engine->newData(nullptr, 0, 0, nowMs());
        EXPECT_EQ(calls, 1);
        std::vector<std::shared_ptr<DataEvent<Keyed>>> left;
        EXPECT_EQ(engine->readDataEvents({}, left, 0, milliseconds(0)), 1u);
    }
}

// A poll runs the callbacks of arriving samples with no lock held. One that closes its
// own subscription there must not wait for its own run to end; the sample already handed
// over for that subscription is not run.
TEST_F(CallbackTest, PollCallbackOfAnArrivingSampleClosesItsOwnHandle) {
    auto engine = makeEngine();
    std::thread feeder;
    std::vector<int> seen;
    std::unique_ptr<Subscription> sub;
    sub = engine->subscribe(kAny, [&](Subscriber<Sample>&, const DataEvent<Sample>& e) {
        seen.push_back(e.getData()->getValue());
        if (seen.size() == 1) {
            // Blocked until the poll, which holds the data mutex here, waits for samples.
            feeder = std::thread([&] {
                feed(*engine, 1);
                feed(*engine, 2);
            });
        } else {
            feeder.join();  // 2 is handed over too
            sub->close();
        }
    });
    feed(*engine, 0);
    EXPECT_EQ(engine->poll(3, milliseconds(60000)), 2u);
    EXPECT_EQ(seen, (std::vector<int>{0, 1}));
    sub.reset();
    EXPECT_TRUE(engine->read(0).empty());
}

// A callback that runs under the data mutex and closes a subscription whose callback a
// poll runs meanwhile on another thread, waiting there for that very mutex: the close
// does not wait for that run, which could never end.
TEST_F(CallbackTest, CloseInsideACallbackDoesNotWaitForARunOnAnotherThread) {
    if (!futexWaitsVisible()) GTEST_SKIP() << "threads' system calls are not visible in /proc";
    auto engine = makeEngine();
    std::thread feeder;
    std::atomic<pid_t> poller{0};
    std::atomic<bool> arrived{false}, closing{false};
    std::unique_ptr<Subscription> polled =
        engine->subscribe(filterOf(ALIVE, {}), [&](Subscriber<Sample>& s, const DataEvent<Sample>& e) {
            if (e.getData()->getValue() == 0) {
                // Blocked until the poll, which holds the data mutex here, waits for samples.
                feeder = std::thread([&] { feed(*engine, 1); });
                return;
            }
            arrived = true;
            while (!closing) std::this_thread::yield();
            s.read(0);  // waits for the data mutex that the closing callback holds
        });
    feed(*engine, 0);
    auto polling = std::async(std::launch::async, [&] {
        poller = threadId();
        return engine->poll(2, milliseconds(60000));
    });
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!arrived && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    ASSERT_TRUE(arrived);
    feeder.join();
    const long now = nowMs();
    engine->newData(std::make_unique<SampleImpl>(2), qor::tov::util::timestampToDouble(now), 0, now);  // a disposal
    int closes = 0;
    auto closer = engine->subscribeAsync(filterOf(NOT_ALIVE, {}),
                                         Engine::EventCallback([&](Subscriber<Sample>&, const DataEvent<Sample>&) {
                                             closing = true;
                                             while (!inFutexWait(poller)) std::this_thread::yield();
                                             polled->close();
                                             ++closes;
                                         }));  // runs for the queued disposal, with the data mutex held
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(polling.get(), 2u);
}

}  // namespace
}  // namespace queue_test
