// The engine's construction, intake, queue insertion, expired-sample purge, direct reads
// and its facade.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "QueueTestSupport.h"
#include "tov/ps/queue/QueuedSubscriber.h"

namespace queue_test {
namespace {

using namespace qor::tov::ps;
using qor::tov::IllegalStateException;

// Collects every offered event through an asynchronous listener that takes all.
struct Recorder {
    // Own copies of the offered events, in the order of the calls.
    Events events;
    // Declared after `events`, so it is destroyed first and the listener cannot write to a vector
    // that is already gone.
    std::unique_ptr<Subscription> handle;
    // Subscribing runs the listener on the queued backlog before the handle is assigned, so a
    // recorder made late still sees what was queued. The listener holds `this`: a recorder must
    // stay at its address.
    explicit Recorder(Engine& engine) {
        handle =
            engine.subscribeAsync(DataEventFilter<Sample>(), [this](Subscriber<Sample>&, const DataEvent<Sample>& e) {
                // The data is cloned because the event is only lent to the callback. The state is
                // saved and no instance queue is linked, so a later getInstanceState answers what
                // held at the time of the call.
                events.push_back(std::make_shared<queue::DataEventImpl<Sample, SampleImpl>>(
                    e.getData() ? e.getData()->clone() : nullptr, e.getSourceTimestamp(), e.hasValidData(),
                    e.getInstanceState(), e.getInstanceEvent(), nullptr));
            });
    }
};

TEST(EngineConstructionTest, LimitsBelowOneAreRefused) {
    struct Case {
        int maxSamples, perInstance;
        const char* text;
    };
    // With both limits at 0 the text names maxSamples, so that limit is checked first.
    for (const Case& c :
         {Case{0, 0, "maxSamples < 1"}, Case{1, -5, "maxSamplesPerInstance < 1"}, Case{-1, 1, "maxSamples < 1"}}) {
        try {
            makeEngine({}, c.maxSamples, c.perInstance);
            FAIL() << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    EXPECT_NO_THROW(makeEngine({}, kUnlimited, kUnlimited));
}

TEST(EngineConstructionTest, LastLatencyAndDeadlineOfTheListWin) {
    using qos::Deadline;
    using qos::Latency;
    struct Case {
        const char* name;
        QoSList qos;
        long ageMs;
        bool kept;
    };
    // An age between two limits shows which one counts. At 40 ms a latency of 10 would drop the
    // sample and one of 50 keeps it; at 60 ms both would drop it. In the last case 30 ms is within
    // the latency of 50 but over the deadline of 20, so each limit applies on its own.
    const Case cases[] = {
        {"empty list", {}, 1000000, true},
        {"null and other kinds", {nullptr, std::make_shared<qos::DurationBasedQoS>(milliseconds(1))}, 1000000, true},
        {"zero latency is none", {std::make_shared<Latency>(milliseconds(0))}, 1000000, true},
        {"last latency wins",
         {std::make_shared<Latency>(milliseconds(10)), std::make_shared<Latency>(milliseconds(50))},
         40,
         true},
        {"last latency wins, too old",
         {std::make_shared<Latency>(milliseconds(10)), std::make_shared<Latency>(milliseconds(50))},
         60,
         false},
        {"deadline beside latency",
         {std::make_shared<Deadline>(milliseconds(20)), std::make_shared<Latency>(milliseconds(50))},
         30,
         false},
    };
    for (const Case& c : cases) {
        auto engine = makeEngine(c.qos);
        // Received long ago in wall-clock terms, so the purge of `read` has nothing to add.
        const long received = 1000000;
        // Age at intake is reception time minus source time, both passed in: for 40 ms the source
        // time is 999960 against a reception at 1000000.
        engine->newData(std::make_unique<SampleImpl>(1), qor::tov::util::timestampToDouble(received - c.ageMs), 1,
                        received);
        // Attached after the intake, the recorder receives only what reached the queue.
        Recorder recorder(*engine);
        EXPECT_EQ(recorder.events.size(), c.kept ? 1u : 0u) << c.name;
    }
}

TEST(EngineIntakeTest, LatencyAndDeadlineBounds) {
    struct Case {
        QoSList qos;
        long ageMs;
        bool kept;
    };
    // Both limits are inclusive: an age of 100 passes and 101 does not. A source time 5000 ms
    // after reception gives a negative age and passes. With a limit of -5 even age 0 is too old,
    // whereas a limit of 0 means none.
    const Case cases[] = {
        {latency(100), 100, true},   {latency(100), 101, false},  {deadline(100), 100, true},
        {deadline(100), 101, false}, {latency(100), -5000, true}, {deadline(100), -5000, true},  // clock skew
        {latency(-5), 0, false},  // a negative limit is switched on
    };
    for (const Case& c : cases) {
        auto engine = makeEngine(c.qos);
        const long received = 2000000000000;
        engine->newData(std::make_unique<SampleImpl>(1), qor::tov::util::timestampToDouble(received - c.ageMs), 1,
                        received);
        Recorder recorder(*engine);
        EXPECT_EQ(recorder.events.size(), c.kept ? 1u : 0u) << c.ageMs;
    }
}

TEST(EngineIntakeTest, InstanceEventsOfTheKeylessStream) {
    auto engine = makeEngine(latency(100));
    // Attached before the first sample, so each accepted event is recorded as it arrives and none
    // waits in the queue.
    Recorder recorder(*engine);
    const long t = 2000000000000;
    auto at = [](long ms) { return qor::tov::util::timestampToDouble(ms); };
    // Its age of 500 exceeds the latency of 100, so it is never offered. It still opens the
    // stream, which is why sample 2 is INSTANCE_UPDATED. The change of the alive value from 1 to 2
    // plays no part without a key.
    engine->newData(std::make_unique<SampleImpl>(1), at(t - 500), 1, t);  // dropped, but seen
    engine->newData(std::make_unique<SampleImpl>(2), at(t), 2, t);
    engine->newData(nullptr, at(t - 99999), 1, t);                  // data-less, never dropped
    engine->newData(std::make_unique<SampleImpl>(3), at(t), 0, t);  // disposal with data
    engine->newData(nullptr, 0, 0, t);                              // disposal of the stream
    // A negative alive value is not 0 and so counts as alive. As the first sample after the
    // disposal it is INSTANCE_CREATED.
    engine->newData(std::make_unique<SampleImpl>(4), at(t), -1, t);
    // Its age is 50, within the latency. A source time of 0 ms makes the stream start over, so
    // sample 6 is INSTANCE_CREATED although nothing was disposed in between.
    engine->newData(std::make_unique<SampleImpl>(5), 0.0, 1, 50);  // converts to 0 ms
    engine->newData(std::make_unique<SampleImpl>(6), at(t), 1, t);

    struct Expect {
        int value;
        bool valid;
        InstanceState state;
        InstanceEvent event;
    };
    // A value of -1 stands for an event without data. Sample 3 keeps valid data although it
    // reports a disposal.
    const Expect expected[] = {
        {2, true, ALIVE, INSTANCE_UPDATED},      {-1, false, ALIVE, INSTANCE_UPDATED},
        {3, true, NOT_ALIVE, INSTANCE_DISPOSED}, {-1, false, NOT_ALIVE, INSTANCE_DISPOSED},
        {4, true, ALIVE, INSTANCE_CREATED},      {5, true, ALIVE, INSTANCE_UPDATED},
        {6, true, ALIVE, INSTANCE_CREATED},
    };
    ASSERT_EQ(recorder.events.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& e = *recorder.events[i];
        EXPECT_EQ(e.getData() ? e.getData()->getValue() : -1, expected[i].value) << i;
        EXPECT_EQ(e.hasValidData(), expected[i].valid) << i;
        EXPECT_EQ(e.getInstanceState(), expected[i].state) << i;
        EXPECT_EQ(e.getInstanceEvent(), expected[i].event) << i;
    }
    // The disposal notice keeps the source time 0 it was sent with, and the data-less event its
    // old one, far over the latency limit.
    EXPECT_DOUBLE_EQ(recorder.events[3]->getSourceTimestamp(), 0.0);
    EXPECT_DOUBLE_EQ(recorder.events[1]->getSourceTimestamp(), at(t - 99999));
}

TEST(EngineIntakeTest, DisposalBeforeAnySampleQueuesNothing) {
    auto engine = makeEngine();
    // No sample has opened the stream, so there is nothing to report as disposed.
    engine->newData(nullptr, 0, 0, nowMs());
    Recorder recorder(*engine);
    EXPECT_TRUE(recorder.events.empty());
}

TEST(EngineIntakeTest, ExtremeTimesSaturate) {
    // Converting such doubles straight to an integer is undefined behaviour in C++, and so is a
    // signed overflow when times at the ends of the range are subtracted. The loops cross these
    // values with extreme receptions and limits.
    const double times[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                            std::nan(""), 1e300, -1e300};
    const long receptions[] = {std::numeric_limits<long>::min(), 0, std::numeric_limits<long>::max()};
    for (const QoSList& qos :
         {latency(100), deadline(100), latency(std::numeric_limits<long>::max()),
          deadline(std::numeric_limits<long>::min()), deadline(std::numeric_limits<long>::max())}) {
        auto engine = makeEngine(qos);
        for (double ts : times) {
            for (long received : receptions) engine->newData(std::make_unique<SampleImpl>(1), ts, 1, received);
        }
        // Reading adds the purge against the present clock to the intake checks. Only the absence
        // of an exception is tested, not which samples stay.
        EXPECT_NO_THROW(engine->read(0));
    }
    // A sample from the far future stays within a deadline.
    auto engine = makeEngine(deadline(100));
    // An endless source time saturates at the far end of the future, so its age is negative both
    // at intake and in the purge of the read.
    engine->newData(std::make_unique<SampleImpl>(7), std::numeric_limits<double>::infinity(), 1, nowMs());
    EXPECT_EQ(drain(*engine), (std::vector<int>{7}));
}

TEST(EngineInsertionTest, FullQueueDropsNewSamplesUntilOneIsRead) {
    auto engine = makeEngine({}, 2);
    // Two places: 1 and 2 are queued, 3 and 4 are dropped. A full queue refuses the newcomer and
    // keeps its oldest samples.
    for (int i = 1; i <= 4; ++i) feed(*engine, i);
    EXPECT_EQ(values(engine->read(1)), (std::vector<int>{1}));
    // The read freed one place, which 5 takes; 6 finds the queue full again.
    feed(*engine, 5);
    feed(*engine, 6);
    EXPECT_EQ(drain(*engine), (std::vector<int>{2, 5}));
}

TEST(EngineInsertionTest, ConsumedSamplesDoNotCountAgainstTheLimit) {
    // With a single place, sample 1 alone fills the queue, and anything later must be consumed on
    // arrival or be lost.
    auto engine = makeEngine({}, 1);
    feed(*engine, 1);
    int notified = 0;
    auto notifier =
        engine->subscribeAsync(filterOf(ANY_STATE, {INSTANCE_UPDATED}),
                               std::function<void(Subscriber<Sample>&)>([&](Subscriber<Sample>&) { ++notified; }));
    EXPECT_EQ(notified, 0);  // the queued sample is INSTANCE_CREATED
    feed(*engine, 2);        // notified, then dropped: the queue is full
    EXPECT_EQ(notified, 1);
    // The notifier has to go first: the recorder's filter takes everything and would overlap with
    // it, and overlapping subscriptions are refused.
    notifier.reset();
    Recorder recorder(*engine);
    // Sample 2 was announced but never stored. The recorder takes sample 1 out of the queue.
    EXPECT_EQ(values(recorder.events), (std::vector<int>{1}));
    // The listener consumes sample 3 on arrival, so it never needs a place in the queue.
    feed(*engine, 3);
    EXPECT_EQ(values(recorder.events), (std::vector<int>{1, 3}));
}

TEST(EngineInsertionTest, DeadlinePurgesTheHeadOnly) {
    // A sample with source time now - 5000 received at now - 4500 has an age of 500 and passes
    // intake. Measured against the clock it is 5000 old, well past the deadline of 1000.
    auto engine = makeEngine(deadline(1000), 3);
    const long now = nowMs();
    auto at = [](long ms) { return qor::tov::util::timestampToDouble(ms); };
    // Accepted at reception (received when still in time), expired by now.
    engine->newData(std::make_unique<SampleImpl>(1), at(now - 5000), 1, now - 4500);
    engine->newData(std::make_unique<SampleImpl>(2), at(now), 1, now);
    engine->newData(std::make_unique<SampleImpl>(3), at(now - 5000), 1, now - 4500);  // behind a younger one
    // Full: the intake purge removes the expired head and takes the new sample.
    engine->newData(std::make_unique<SampleImpl>(4), at(now), 1, now);
    // Sample 3 is as old as the purged sample 1, but the purge works from the head and stops at
    // the first sample still in time, here 2.
    EXPECT_EQ(drain(*engine), (std::vector<int>{2, 3, 4}));

    // Without a deadline nothing is ever purged.
    auto open = makeEngine();
    // The same kind of sample, in time at reception and very old by now, is kept when there is no
    // deadline.
    open->newData(std::make_unique<SampleImpl>(9), 1.0, 1, 1000);
    EXPECT_EQ(drain(*open), (std::vector<int>{9}));
}

TEST(EngineInsertionTest, PurgeStopsAtSourceTimeOnTheLimitAndAtNaN) {
    auto engine = makeEngine(deadline(1000));
    const long now = nowMs();
    // The limit moves with the clock; a source time far ahead stays; NaN ends every purge.
    engine->newData(std::make_unique<SampleImpl>(1), std::nan(""), 1, 0);
    // In time when received, with source time and reception both at 1000 ms, but long expired by
    // the clock. Only the NaN sample ahead of it keeps the purge from reaching it.
    engine->newData(std::make_unique<SampleImpl>(2), 1.0, 1, 1000);
    EXPECT_EQ(drain(*engine), (std::vector<int>{1, 2}));
    feed(*engine, 3);
    engine->newData(nullptr, 0, 0, now);  // disposal notice, source time 0
    // Sample 3 is still in time and shields the notice behind it. Taking it moves the notice to
    // the head.
    EXPECT_EQ(values(engine->read(1)), (std::vector<int>{3}));
    feed(*engine, 4);  // the notice is at the head now: this intake purges it
    Events events;
    // The notice was purged before anyone took it: a deadline removes disposal notices as it does
    // samples.
    EXPECT_EQ(engine->readDataEvents(filterOf(ANY_STATE, {INSTANCE_DISPOSED}), events, 0, milliseconds(0)), 0u);
    EXPECT_EQ(drain(*engine), (std::vector<int>{4}));
}

TEST(EngineReadTest, ReadTakesSamplesOldestFirstAndDropsDataLessEvents) {
    auto engine = makeEngine();
    // A count of 0 means no limit. Neither form waits when the queue is empty.
    EXPECT_TRUE(engine->read(0).empty());
    EXPECT_TRUE(engine->read(5).empty());
    feed(*engine, 1);
    engine->newData(nullptr, 0, 0, nowMs());  // disposal notice
    feed(*engine, 2);
    feed(*engine, 3);
    // The notice between 1 and 2 is removed on the way and does not count towards the two samples
    // asked for.
    EXPECT_EQ(values(engine->read(2)), (std::vector<int>{1, 2}));
    EXPECT_EQ(values(engine->read(3)), (std::vector<int>{3}));
    engine->newData(nullptr, 0, 0, nowMs());
    engine->newData(nullptr, 5.0, 1, nowMs());
    EXPECT_TRUE(engine->read(1).empty());  // only data-less events: removed, none returned
    // The two data-less events are gone and do not stand in the way of a later sample.
    feed(*engine, 4);
    EXPECT_EQ(drain(*engine), (std::vector<int>{4}));
}

TEST(EngineReadTest, ReadHandsOutTheQueuedObjectsThemselves) {
    auto engine = makeEngine();
    auto sample = std::make_unique<SampleImpl>(8);
    // Remembers the address before ownership passes to the engine, to compare it with the object
    // that comes out.
    Sample* raw = sample.get();
    engine->newData(std::move(sample), nowSeconds(), 1, nowMs());
    auto loan = engine->loanedRead();
    ASSERT_TRUE(loan);
    // Closing the loan before using it shows that the sample does not depend on the loan staying
    // open.
    loan->close();
    EXPECT_EQ(&loan->getData(), raw);
    // The first loan took the sample out of the queue, so none is left.
    EXPECT_EQ(engine->loanedRead(), nullptr);
}

TEST(EngineReadTest, KeylessInstanceReadsFindNothingAndRefuseForeignInstances) {
    auto engine = makeEngine();
    feed(*engine, 1);
    // The 5 is a marker: a read that finds nothing must leave the output entity as it was.
    SampleImpl instance(1), out(5);
    ForeignSample foreign;
    EXPECT_EQ(engine->readInstance(instance), nullptr);
    EXPECT_FALSE(engine->readInstance(instance, out));
    EXPECT_EQ(out.getValue(), 5);
    EXPECT_EQ(engine->loanedReadInstance(instance), nullptr);
    // Nothing is found, so a foreign output entity is never looked at.
    EXPECT_FALSE(engine->readInstance(instance, foreign));
    try {
        // The instance is checked even though a keyless stream has nothing to look up; the Tov
        // text names that check.
        engine->readInstance(foreign);
        FAIL();
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "data type for instance or value is incorrect. Not a Tov supported type");
    }
    // None of the instance reads took the queued sample.
    EXPECT_EQ(drain(*engine), (std::vector<int>{1}));
}

TEST(EngineReadTest, EveryOperationRefusesAClosedEngineWhileIntakeGoesOn) {
    auto engine = makeEngine();
    Recorder recorder(*engine);
    engine->close();
    // Closing twice is allowed and changes nothing.
    engine->close();
    SampleImpl instance, out;
    Events events;
    // Several calls would also fail on an open engine: a negative wait is refused, and the empty
    // filter overlaps with the recorder's. The expected text shows that the closed state is
    // checked before the arguments.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"read", [&] { engine->read(0); }},
        {"readInstance", [&] { engine->readInstance(instance); }},
        {"readInstance out", [&] { engine->readInstance(instance, out); }},
        {"loanedRead", [&] { engine->loanedRead(); }},
        {"loanedReadInstance", [&] { engine->loanedReadInstance(instance); }},
        {"readDataEvents", [&] { engine->readDataEvents({}, events, 0, milliseconds(-1)); }},
        {"subscribe", [&] { engine->subscribe({}, nullptr); }},
        {"poll", [&] { engine->poll(0, milliseconds(-1)); }},
        {"subscribeAsync", [&] { engine->subscribeAsync({}, Engine::EventCallback()); }},
        {"subscribeAsync notifier", [&] { engine->subscribeAsync({}, Engine::Notifier()); }},
        {"createDataEntity", [&] { engine->createDataEntity(); }},
    };
    for (const auto& [name, call] : calls) {
        try {
            call();
            ADD_FAILURE() << name;
        } catch (const IllegalStateException& e) {
            EXPECT_STREQ(e.what(), "Subscriber already closed") << name;
        }
    }
    // The subscription made before the close still gets new samples; closing stops only the
    // application's calls.
    feed(*engine, 2);
    EXPECT_EQ(values(recorder.events), (std::vector<int>{2}));
}

TEST(EngineReadTest, CreateDataEntityMakesDistinctEmptyBindings) {
    auto engine = makeEngine();
    auto a = engine->createDataEntity();
    auto b = engine->createDataEntity();
    // Each call makes a new object. None of them enters the queue, as the read below shows.
    EXPECT_NE(a, b);
    EXPECT_NE(dynamic_cast<SampleImpl*>(a.get()), nullptr);
    EXPECT_EQ(a->getValue(), 0);
    EXPECT_TRUE(engine->read(0).empty());
}

TEST(KeyedEngineTest, InstancesDecideEventsStatesAndPerInstanceLimit) {
    // A latency of 100 and at most two queued samples per instance; the queue as a whole is
    // unlimited.
    auto engine = makeEngine<KeyedEngine>(latency(100), kUnlimited, 2);
    const long t = 2000000000000;
    const double now = qor::tov::util::timestampToDouble(t);
    // All samples share the reception time t, so only `ts` decides whether one is too old.
    auto put = [&](const char* key, int value, long alive, double ts) {
        engine->newData(std::make_unique<KeyedImpl>(key, value), ts, alive, t);
    };
    put("a", 1, 1, now);
    put("a", 2, 1, now);
    put("a", 3, 1, now);                                         // over the per-instance limit
    put("b", 4, 1, qor::tov::util::timestampToDouble(t - 500));  // dropped, but creates b
    put("b", 5, 1, now);

    // Only the key selects the instance: the 0 in `a` and `b` does not matter.
    KeyedImpl a("a", 0), b("b", 0), out;
    // Sample 5 is b's oldest, since 4 was dropped for its age. Samples of `a` queued earlier are
    // passed over.
    auto sample = engine->readInstance(b);
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->getValue(), 5);
    EXPECT_TRUE(engine->readInstance(a, out));
    EXPECT_EQ(out.getValue(), 1);
    auto loan = engine->loanedReadInstance(a);
    ASSERT_TRUE(loan);
    EXPECT_EQ(loan->getData().getValue(), 2);
    // Samples 1 and 2 are taken and 3 was never queued, so `a` has nothing left.
    EXPECT_EQ(engine->readInstance(a), nullptr);

    // For `a`, 6 and 7 fill the two places, so 8, 9 and 11 are dropped; b's 10 is queued. That
    // gives the three events read below.
    put("a", 6, 1, now);
    put("a", 7, 0, now);
    put("a", 8, 1, now);
    put("a", 9, 2, now);
    put("b", 10, 1, now);
    put("a", 11, 2, now);
    std::vector<std::shared_ptr<DataEvent<Keyed>>> events;
    EXPECT_EQ(engine->readDataEvents({}, events, 0, milliseconds(0)), 3u);  // a holds 2 of its 5
    ASSERT_EQ(events.size(), 3u);
    // readInstance forgot a and b when it emptied their lists: both start again.
    EXPECT_EQ(events[0]->getInstanceEvent(), INSTANCE_CREATED);   // 6
    EXPECT_EQ(events[1]->getInstanceEvent(), INSTANCE_DISPOSED);  // 7
    EXPECT_EQ(events[2]->getInstanceEvent(), INSTANCE_CREATED);   // 10
    EXPECT_EQ(events[1]->getInstanceState(), ALIVE);  // a's queue lives on and follows its latest alive value
    // Sample 11 was dropped at the limit, but its alive value 2 was still recorded, so 12
    // continues the instance. Unlike readInstance, emptying the lists with readDataEvents did not
    // make the engine forget it.
    put("a", 12, 2, now);
    events.clear();
    engine->readDataEvents({}, events, 0, milliseconds(0));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->getInstanceEvent(), INSTANCE_UPDATED);  // same alive value as 11
}

// A foreign output entity is refused once a sample is found, before the sample leaves the
// queue; an instance without a sample answers false whatever the output entity is.
TEST(KeyedEngineTest, ForeignOutputEntityCostsNoSample) {
    auto engine = makeEngine<KeyedEngine>();
    engine->newData(std::make_unique<KeyedImpl>("a", 1), 1.0, 1, nowMs());
    KeyedImpl a("a", 0), b("b", 0), out;
    ForeignKeyed foreign;
    // There is no sample for b, so the foreign output entity is not examined.
    EXPECT_FALSE(engine->readInstance(b, foreign));
    try {
        engine->readInstance(a, foreign);
        FAIL();
    } catch (const IllegalStateException& e) {
        // The DDS text belongs to the check of the output entity; a refused instance would give
        // the Tov text.
        EXPECT_STREQ(e.what(), "data type for instance or value is incorrect. Not a DDS supported type");
    }
    // The same sample is still there after the refusal, so the check runs before the removal.
    EXPECT_TRUE(engine->readInstance(a, out));
    EXPECT_EQ(out.getValue(), 1);
    EXPECT_FALSE(engine->readInstance(a, foreign));
}

TEST(KeyedEngineTest, DisposalOfAllNotifiesEveryInstance) {
    auto engine = makeEngine<KeyedEngine>();
    const long t = nowMs();
    for (const char* key : {"a", "b", "c"}) engine->newData(std::make_unique<KeyedImpl>(key, 1), 1.0, 1, t);
    // Empties the queue but leaves the three instances known, so the three events read below can
    // only be disposal notices.
    engine->read(0);
    // No data and an alive value of 0 dispose of all instances at once, with one notice for each.
    engine->newData(nullptr, 0, 0, t);
    std::vector<std::shared_ptr<DataEvent<Keyed>>> events;
    EXPECT_EQ(engine->readDataEvents({}, events, 0, milliseconds(0)), 3u);
    // A set, because the order of the notices among the instances is not part of what is tested.
    std::set<std::string> keys;
    for (const auto& e : events) {
        EXPECT_FALSE(e->hasValidData());
        EXPECT_EQ(e->getInstanceEvent(), INSTANCE_DISPOSED);
        EXPECT_EQ(e->getInstanceState(), NOT_ALIVE);
        EXPECT_DOUBLE_EQ(e->getSourceTimestamp(), 0.0);
        // A keyed notice does carry an entity, so that its key can be read, although hasValidData
        // is false. The keyless notice has none.
        keys.insert(e->getData()->getKey());
    }
    EXPECT_EQ(keys, (std::set<std::string>{"a", "b", "c"}));
    // After its disposal, the next sample of `a` counts as the start of the instance again.
    engine->newData(std::make_unique<KeyedImpl>("a", 2), 1.0, 1, t);
    events.clear();
    engine->readDataEvents({}, events, 0, milliseconds(0));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->getInstanceEvent(), INSTANCE_CREATED);
}

TEST(KeyedEngineTest, ForeignKeyedDataIsRefusedBeforeAnyChange) {
    auto engine = makeEngine<KeyedEngine>();
    EXPECT_THROW(engine->newData(std::make_unique<ForeignKeyed>(), 1.0, 1, nowMs()), IllegalStateException);
    engine->newData(std::make_unique<KeyedImpl>("a", 1), 1.0, 1, nowMs());
    std::vector<std::shared_ptr<DataEvent<Keyed>>> events;
    // One event, and INSTANCE_CREATED: the refused entity neither entered the queue nor opened an
    // instance.
    engine->readDataEvents({}, events, 0, milliseconds(0));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->getInstanceEvent(), INSTANCE_CREATED);
}

TEST(FacadeTest, ForwardsToTheEngineAndLeavesItOpenWhenDestroyed) {
    using Facade = queue::QueuedSubscriber<Sample, SampleImpl>;
    // Makes the facade's engine reachable, so the test can feed it as a transport would.
    struct Transport : Facade {
        using Facade::Facade;
        using Facade::impl;
    };
    auto facade = std::make_unique<Transport>(QoSList{});
    // Creating the entity through the base reference checks that the facade also serves as a
    // factory.
    DataEntityFactory<Sample>& factory = *facade;
    EXPECT_NE(dynamic_cast<SampleImpl*>(factory.createDataEntity().get()), nullptr);
    // Shares ownership of the engine, which therefore outlives the facade released below.
    auto engine = facade->impl;
    engine->newData(std::make_unique<SampleImpl>(1), nowSeconds(), 1, nowMs());
    Subscriber<Sample>* seen = nullptr;
    auto handle = facade->subscribeAsync(
        {}, Engine::EventCallback([&](Subscriber<Sample>& s, const DataEvent<Sample>&) { seen = &s; }));
    // A callback is handed the engine itself as its subscriber, not the facade it subscribed
    // through.
    EXPECT_EQ(seen, static_cast<Subscriber<Sample>*>(engine.get()));
    Events events;
    // The engine is still open, so it is the negative wait that is refused, here and in poll.
    EXPECT_THROW(facade->readDataEvents({}, events, 0, milliseconds(-1)), qor::tov::TovException);
    EXPECT_THROW(facade->poll(0, milliseconds(-1)), qor::tov::TovException);
    facade.reset();
    EXPECT_NO_THROW(engine->read(0));  // not closed by the facade's destructor
    engine->close();
    EXPECT_THROW(engine->read(0), IllegalStateException);
}

}  // namespace
}  // namespace queue_test
