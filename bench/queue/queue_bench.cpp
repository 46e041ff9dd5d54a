// Cost per sample of the queued subscriber engine: intake plus read with a deep
// queue, intake past many subscriptions, and a filtered read over a deep queue.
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

// A filter instance that counts its key comparisons: testing a filter that names an
// instance asks it once per sample that carries data, so the count is the number of
// subscriptions that a sample met.
class CountingInstance : public SampleImpl {
public:
    explicit CountingInstance(std::uint64_t& asked) : asked(asked) {}
    bool keyEquals(const Sample&) const override {
        ++asked;
        return false;
    }

private:
    std::uint64_t& asked;
};

// Intake with `subs` asynchronous subscriptions, each offered every sample. None takes
// it (no key ever equals), so every sample meets every subscription whatever their
// identifier order, and is then dropped at the queue's limit of one sample: Arg 0 is
// the intake alone, and (t(subs) - t(0)) / subs the price of one subscription.
void IntakeWithSubscriptions(benchmark::State& state) {
    auto engine = std::make_shared<Engine>(std::vector<std::shared_ptr<qos::QoS>>{}, 1, 2147483647);
    const long now = qor::tov::util::currentTimeMillis();
    feed(*engine, 0, now);  // fills the queue
    std::uint64_t asked = 0;
    std::uint64_t notified = 0;
    const DataEventFilter<Sample> filter(std::make_shared<CountingInstance>(asked), ANY_STATE, {});
    std::vector<std::unique_ptr<Subscription>> subs;
    for (int i = 0; i < state.range(0); ++i) {
        subs.push_back(engine->subscribeAsync(filter, Engine::Notifier([&](Subscriber<Sample>&) { ++notified; })));
    }
    asked = 0;  // the backlog offered to each new subscription
    for (auto _ : state) feed(*engine, 1, now);
    const auto expected = static_cast<std::uint64_t>(state.iterations()) * static_cast<std::uint64_t>(state.range(0));
    if (asked != expected || notified != 0) state.SkipWithError("a sample did not meet every subscription");
    state.counters["met"] = state.iterations() == 0 ? 0.0 : static_cast<double>(asked) / state.iterations();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(IntakeWithSubscriptions)->Arg(0)->Arg(1)->Arg(10)->Arg(100);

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
