// Readers, a poller and subscriptions on several threads while samples arrive from
// another: every sample reaches exactly one taker. Meant for the ThreadSanitizer build.
#include <gtest/gtest.h>

#include <thread>

#include "QueueTestSupport.h"

namespace queue_test {
namespace {

using namespace qor::tov::ps;

// Every taker records the values it got in one list, and that list must end up as exactly 0 to
// 19999.
TEST(ConcurrencyTest, EverySampleIsTakenExactlyOnce) {
    constexpr int kSamples = 20000;
    auto engine = makeEngine();
    std::atomic<bool> done{false};
    std::mutex takenMutex;
    std::vector<int> taken;
    // Takers run on the feeder, poller and reader threads, so the shared list needs its own lock.
    auto collect = [&](const std::vector<int>& values) {
        std::lock_guard<std::mutex> lock(takenMutex);
        taken.insert(taken.end(), values.begin(), values.end());
    };

    // The two filters must not overlap, or the second subscription would be refused. Sample 0
    // opens the stream as INSTANCE_CREATED and goes to `first`; the later ones are
    // INSTANCE_UPDATED and are left to poll and the readers.
    auto polled = engine->subscribe(filterOf(ALIVE, {INSTANCE_UPDATED}),
                                    [&](Subscriber<Sample>&, const DataEvent<Sample>& e) {
                                        collect({e.getData()->getValue()});
                                    });
    auto first = engine->subscribeAsync(filterOf(ALIVE, {INSTANCE_CREATED}),
                                        Engine::EventCallback([&](Subscriber<Sample>&, const DataEvent<Sample>& e) {
                                            collect({e.getData()->getValue()});
                                        }));
    std::vector<std::thread> threads;
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            while (!done) collect(values(engine->read(10)));
        });
    }
    threads.emplace_back([&] {
        while (!done) {
            Events events;
            engine->readDataEvents(DataEventFilter<Sample>(), events, 5, milliseconds(5));
            collect(values(events));
        }
    });
    threads.emplace_back([&] {
        while (!done) engine->poll(0, milliseconds(5));
    });
    threads.emplace_back([&] {
        // Subscriptions come and go while samples are offered; this filter takes none.
        while (!done) {
            auto churn = engine->subscribeAsync(filterOf(NOT_ALIVE, {}), Engine::Notifier([](Subscriber<Sample>&) {}));
            churn->close();
        }
    });

    std::thread feeder([&] {
        for (int i = 0; i < kSamples; ++i) feed(*engine, i);
    });
    feeder.join();
    // The order matters: feeding has ended before the takers stop, and they are joined before the
    // drain, so no value is still on its way into `taken` when it is checked.
    done = true;
    for (auto& t : threads) t.join();
    collect(drain(*engine));

    // A lost sample offset by a duplicate would pass the size check; comparing each sorted value
    // with its index catches it.
    std::sort(taken.begin(), taken.end());
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(kSamples));
    for (int i = 0; i < kSamples; ++i) ASSERT_EQ(taken[i], i);
}

// The handle is destroyed on one thread while this one feeds and then releases the engine.
// Repeating it 200 times lets both orders occur, and either must work.
TEST(ConcurrencyTest, HandlesOutliveOrPrecedeTheEngineOnOtherThreads) {
    for (int round = 0; round < 200; ++round) {
        auto engine = makeEngine();
        auto sub = engine->subscribeAsync(DataEventFilter<Sample>(),
                                          Engine::EventCallback([](Subscriber<Sample>&, const DataEvent<Sample>&) {}));
        // The handle moves into the thread's closure, so only that thread ends the subscription.
        std::thread closer([handle = std::move(sub)]() mutable { handle.reset(); });
        feed(*engine, 1);
        engine.reset();
        closer.join();
    }
}

}  // namespace
}  // namespace queue_test
