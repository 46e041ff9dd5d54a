// Cost per sample of the queued subscriber engine: intake plus read with a deep
// queue, intake with many subscriptions, and a filtered read over a deep queue.
// Single-threaded, so no cross-core wake-ups enter the figures.
#include <benchmark/benchmark.h>

#include "qor/tov/util/TovUtil.h"
#include "tov/ps/queue/TestEntities.h"
#include "tov/ps/queue/detail/QueuedSubscriberImpl.h"

namespace {

using namespace qor::tov::ps;
using queue_test::Sample;
using queue_test::SampleImpl;
using Engine = queue::detail::QueuedSubscriberImpl<Sample, SampleImpl>;
using std::chrono::milliseconds;

std::shared_ptr<Engine> makeEngine() {
    return std::make_shared<Engine>(std::vector<std::shared_ptr<qos::QoS>>{}, 2147483647, 2147483647);
}

void feed(Engine& engine, int value, long now) {
    engine.newData(std::make_unique<SampleImpl>(value), qor::tov::util::timestampToDouble(now), 1, now);
}

// One sample in, the oldest out, with `depth` samples queued throughout.
void IntakeAndRead(benchmark::State& state) {
    auto engine = makeEngine();
    const long now = qor::tov::util::currentTimeMillis();
    for (int i = 0; i < state.range(0); ++i) feed(*engine, i, now);
    for (auto _ : state) {
        feed(*engine, 1, now);
        benchmark::DoNotOptimize(engine->read(1));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(IntakeAndRead)->Arg(10)->Arg(1000)->Arg(100000);

// Intake with `subs` asynchronous subscriptions registered, each offered every sample:
// all but the last (in identifier order) refuse it, so each sample meets every one.
void IntakeWithSubscriptions(benchmark::State& state) {
    auto engine = makeEngine();
    const long now = qor::tov::util::currentTimeMillis();
    std::vector<std::unique_ptr<Subscription>> subs;
    const auto mismatch = DataEventFilter<Sample>(std::make_shared<SampleImpl>(), ANY_STATE, {});
    std::uint64_t consumed = 0;
    for (int i = 0; i + 1 < state.range(0); ++i) {
        subs.push_back(engine->subscribeAsync(mismatch, Engine::Notifier([](Subscriber<Sample>&) {})));
    }
    subs.push_back(engine->subscribeAsync(
        DataEventFilter<Sample>(nullptr, ALIVE, {}),
        Engine::EventCallback([&](Subscriber<Sample>&, const DataEvent<Sample>&) { ++consumed; })));
    for (auto _ : state) feed(*engine, 1, now);
    benchmark::DoNotOptimize(consumed);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(IntakeWithSubscriptions)->Arg(1)->Arg(10)->Arg(100);

// `readDataEvents` taking the one matching sample at the tail of a queue of `depth`
// samples that do not match (a full scan per call).
void FilteredReadDeepQueue(benchmark::State& state) {
    auto engine = makeEngine();
    const long now = qor::tov::util::currentTimeMillis();
    for (int i = 0; i < state.range(0); ++i) feed(*engine, i, now);
    const DataEventFilter<Sample> filter(nullptr, NOT_ALIVE, {});
    std::vector<std::shared_ptr<DataEvent<Sample>>> events;
    for (auto _ : state) {
        engine->newData(std::make_unique<SampleImpl>(1), qor::tov::util::timestampToDouble(now), 0, now);  // NOT_ALIVE
        events.clear();
        benchmark::DoNotOptimize(engine->readDataEvents(filter, events, 1, milliseconds(0)));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FilteredReadDeepQueue)->Arg(10)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
