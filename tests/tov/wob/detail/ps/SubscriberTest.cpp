// Both subscriber kinds against the real transport core: registration and its wait,
// the transport events, closing (once, concurrently, without UNREGISTERED), destruction
// with and without close, and a registration that arrives after close.
#include <atomic>
#include <future>
#include <thread>

#include "support/SubscriberFixture.h"
#include "tov/wob/detail/ps/WobPublisherDelegator.h"

namespace subtest {
namespace {

using log4cplus::ERROR_LOG_LEVEL;
using log4cplus::TRACE_LOG_LEVEL;
using log4cplus::WARN_LOG_LEVEL;
using qor::tov::wob::detail::REGISTERED;
using qor::tov::wob::detail::UNREGISTERED;

template <class K>
class SubscriberTest : public SubscriberFixture<K> {
protected:
    // The transport core's own lines, to see what it did with a registration.
    qor::tov::test::CapturedLogger core{"qes.tov.wob.core"};
    std::string coreId() const { return this->uri() + "#" + this->id(); }
};
TYPED_TEST_SUITE(SubscriberTest, BothKinds, KindNames);

TYPED_TEST(SubscriberTest, FactoryRegistersUnderTheTopicFrameAndLogsEachStep) {
    const std::string name = TypeParam::name, id = this->id();
    auto subscriber = this->makeDelegator();
    EXPECT_EQ(this->tov->registrationCount(), 1u);
    EXPECT_EQ(this->lines(TRACE_LOG_LEVEL, name + " topicName:/values topicIdHash:" +
                                               std::to_string(qor::tov::util::topicNameHash("/values")) +
                                               " topicIdFrame:" + id),
              1);
    EXPECT_EQ(this->lines(TRACE_LOG_LEVEL, "Register " + name + ": " + id), 1);
    EXPECT_EQ(this->lines(TRACE_LOG_LEVEL, "REGISTERED event received for " + name + ": " + id), 1);
}

TYPED_TEST(SubscriberTest, MadeAndClosedOnTheCoreThreadItFindsItsEventsAlreadyThere) {
    std::unique_ptr<typename TypeParam::Delegator> subscriber, closed;
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(testsupport::serverPort());
    std::chrono::milliseconds closing{};
    // Waiting there for a REGISTERED or UNREGISTERED still to come would last 5000 ms.
    ASSERT_TRUE(wobtest::runOnCoreThread(*this->tov, endpoint, [&] {
        EXPECT_NO_THROW(subscriber = this->makeDelegator());
        EXPECT_NO_THROW(closed = this->makeDelegator());
        const auto started = Clock::now();
        if (closed) closed->close();
        closing = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    }));
    ASSERT_NE(subscriber, nullptr);
    EXPECT_LT(closing.count(), 4000);
    subscriber->close();
}

TYPED_TEST(SubscriberTest, WithoutRegisteredTheFactoryFailsAfterTheWaitAndLeavesNothing) {
    const std::string text = std::string(TypeParam::name) + " did not receive it's subscription socket";
    this->tov->holdCoreThread();
    try {
        this->makeDelegator();
        ADD_FAILURE() << "no exception";
    } catch (const qor::tov::TovException& e) {
        EXPECT_EQ(typeid(e), typeid(qor::tov::TovException));
        EXPECT_EQ(e.what(), text);
    }
    EXPECT_EQ(this->lines(ERROR_LOG_LEVEL, text), 1);
    this->tov->releaseCoreThread();
    // The registration comes after its handler expired: the core drops it.
    EXPECT_TRUE(eventually([&] {
        return this->core->count(log4cplus::WARN_LOG_LEVEL,
                                 "Subscriber registration with an expired handler dropped") == 1;
    }));
    EXPECT_EQ(this->tov->registrationCount(), 0u);
}

TYPED_TEST(SubscriberTest, EventsOtherThanTheThreeAreIgnored) {
    auto subscriber = this->makeSubscriber();
    this->log->reset();
    std::shared_ptr<zmq::socket_t> none;
    for (int event : {102, 103, 104, 105, 0, 999})
        EXPECT_TRUE(subscriber->events(none, static_cast<WobTovEvent>(event))) << event;
    EXPECT_TRUE(this->log->lines().empty());
}

TYPED_TEST(SubscriberTest, CloseUnregistersWaitsForUnregisteredAndRefusesReads) {
    const std::string name = TypeParam::name, id = this->id();
    auto subscriber = this->makeDelegator();
    this->log->reset();
    subscriber->close();
    // UNREGISTERED is delivered once the core has dropped the registration.
    EXPECT_EQ(this->tov->registrationCount(), 0u);
    EXPECT_EQ(this->lines(TRACE_LOG_LEVEL, "Closing " + name + ": " + id), 1);
    EXPECT_EQ(this->lines(TRACE_LOG_LEVEL, TypeParam::unregistering + id), 1);
    EXPECT_EQ(this->lines(TRACE_LOG_LEVEL, "UNREGISTERED event received for " + name + ": " + id), 1);
    EXPECT_EQ(this->core->count(TRACE_LOG_LEVEL, "Subscriber " + this->coreId() + " unregistered"), 1);
    TypeParam::expectRefused(*subscriber);
}

// A second close() while the first waits for an UNREGISTERED that the held core never
// sends: the second only warns; the first returns after its 5000 ms wait, closed.
TYPED_TEST(SubscriberTest, ConcurrentAndRepeatedClosesUnregisterOnce) {
    const std::string name = TypeParam::name, id = this->id();
    const std::string warning = name + " already closed: " + id;
    auto subscriber = this->makeDelegator();
    this->log->reset();
    this->tov->holdCoreThread();
    std::thread first([&] { subscriber->close(); });
    ASSERT_TRUE(eventually([&] { return this->lines(TRACE_LOG_LEVEL, TypeParam::unregistering + id) == 1; }));
    subscriber->close();
    EXPECT_EQ(this->lines(WARN_LOG_LEVEL, warning), 1);
    first.join();
    TypeParam::expectRefused(*subscriber);
    this->tov->releaseCoreThread();
    EXPECT_TRUE(this->registrations(0));
    subscriber->close();
    EXPECT_EQ(this->lines(WARN_LOG_LEVEL, warning), 2);
    EXPECT_EQ(this->lines(TRACE_LOG_LEVEL, TypeParam::unregistering + id), 1);
    EXPECT_EQ(this->core->count(TRACE_LOG_LEVEL, "Subscriber " + this->coreId() + " unregistered"), 1);
}

// An UNREGISTERED that came without close() is only recorded: the subscriber goes on
// reading, and a later close() finds it there and does not wait.
TYPED_TEST(SubscriberTest, UnregisteredWithoutCloseIsOnlyRecorded) {
    Channel channel;
    auto subscriber = this->makeSubscriber();
    subscriber->init();
    ASSERT_TRUE(subscriber->events(channel.reader, REGISTERED));
    ASSERT_TRUE(subscriber->events(channel.reader, UNREGISTERED));
    channel.send({topicFrameOf("/values"), headerBytes(0xAB7EFFBAu), encodingOf(*filledValue(4))});
    subscriber->readData();
    EXPECT_EQ(TypeParam::received(*subscriber).size(), 1u);
    this->tov->holdCoreThread();
    const auto start = Clock::now();
    subscriber->close();
    EXPECT_LT(Clock::now() - start, 4s);  // well inside the 5000 ms wait that it skipped
    this->tov->releaseCoreThread();
    TypeParam::expectRefused(*subscriber);
}

// close() returns once the core holds nothing of the subscriber, however long the core
// takes over its delivery of UNREGISTERED: let go of right after close(), the subscriber
// and the transport whose last reference it held go on this thread, not the core's.
TYPED_TEST(SubscriberTest, LetGoRightAfterCloseTheTransportGoesOnTheClosingThread) {
    using Subscriber = typename TypeParam::Subscriber;
    wobtest::TeardownWatch watch;
    auto tov = watch.make(fastSettings());
    auto subscriber = std::make_shared<wobtest::LingeringOnUnregistered<Subscriber>>(
        this->uri(), typename Subscriber::QosList{}, qor::tov::Tov::Properties{}, tov);
    const auto seen = wobtest::closeAndLetGo(watch, tov, std::move(subscriber));
    EXPECT_EQ(seen.afterClose, wobtest::TeardownWatch::OffTheCoreThread);
    EXPECT_EQ(seen.atLast, wobtest::TeardownWatch::OffTheCoreThread);
}

// A host name that ZeroMQ will not connect to, in a well-formed URI: the core refuses the
// registration at once, and what the factory throws and logs says where and why.
TYPED_TEST(SubscriberTest, RefusedRegistrationFailsAtOnceNamingTheEndpointAndTheCause) {
    using Delegator = typename TypeParam::Delegator;
    const std::string port = std::to_string(this->port);
    const std::string refusal = "tcp://bad+host:" + port + ": Invalid argument";
    const std::string text = std::string(TypeParam::name) + " did not receive it's subscription socket: " + refusal;
    const auto started = Clock::now();
    try {
        Delegator("wob://bad+host:" + port + "/values", typename Delegator::QosList{}, qor::tov::Tov::Properties{},
                  this->tov);
        ADD_FAILURE() << "no exception";
    } catch (const qor::tov::TovException& e) {
        EXPECT_EQ(typeid(e), typeid(qor::tov::TovException));
        EXPECT_EQ(e.what(), text);
    }
    EXPECT_LT(Clock::now() - started, 2s);  // not the 5000 ms wait for REGISTERED
    EXPECT_EQ(this->lines(ERROR_LOG_LEVEL, text), 1);
    EXPECT_EQ(this->core->count(ERROR_LOG_LEVEL, "Subscriber registration refused: " + refusal), 1);
    EXPECT_EQ(this->tov->registrationCount(), 0u);
}

// Destroyed while registered, both kinds unregister without a handler (a most-recent-value
// subscriber too: left registered, the core would keep its socket); nothing waits, so the
// delegator goes while the core is held.
TYPED_TEST(SubscriberTest, DestroyingAnOpenSubscriberUnregistersItWithoutWaiting) {
    const std::string name = TypeParam::name, id = this->id();
    auto subscriber = this->makeDelegator();
    this->log->reset();
    this->tov->holdCoreThread();
    subscriber.reset();
    EXPECT_EQ(this->tov->registrationCount(), 1u);
    EXPECT_EQ(this->lines(TRACE_LOG_LEVEL, "Closing " + name + ": " + id), 1);
    EXPECT_EQ(this->lines(TRACE_LOG_LEVEL, TypeParam::unregistering + id), 1);
    this->tov->releaseCoreThread();
    EXPECT_TRUE(eventually(
        [&] { return this->core->count(TRACE_LOG_LEVEL, "Subscriber " + this->coreId() + " unregistered") == 1; }));
    EXPECT_EQ(this->tov->registrationCount(), 0u);
}

TYPED_TEST(SubscriberTest, DestroyingAClosedSubscriberDoesNothing) {
    auto subscriber = this->makeDelegator();
    subscriber->close();
    this->log->reset();
    this->core->reset();
    subscriber.reset();
    EXPECT_TRUE(this->log->lines().empty());
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(testsupport::serverPort());
    ASSERT_TRUE(wobtest::runOnCoreThread(*this->tov, endpoint, [] {}));  // the core's queue is through
    EXPECT_EQ(this->core->find(TRACE_LOG_LEVEL, "Subscriber "), "");
    EXPECT_EQ(this->core->find(TRACE_LOG_LEVEL, "Unregistering unknown subscriber"), "");
    EXPECT_TRUE(this->registrations(0));  // the runner is gone too
}

// close() before REGISTERED came (the core is held while init() waits): nothing to
// unregister then, and the REGISTERED that comes later is refused, so the core undoes
// the registration instead of keeping it for a closed subscriber.
TYPED_TEST(SubscriberTest, RegistrationThatComesAfterCloseIsUndone) {
    const std::string id = this->id();
    auto subscriber = this->makeSubscriber();
    this->tov->holdCoreThread();
    std::thread init([&] { EXPECT_NO_THROW(subscriber->init()); });
    ASSERT_TRUE(eventually(
        [&] { return this->lines(TRACE_LOG_LEVEL, "Register " + std::string(TypeParam::name) + ": " + id) == 1; }));
    subscriber->close();
    EXPECT_EQ(this->lines(TRACE_LOG_LEVEL, TypeParam::unregistering + id), 0);
    this->tov->releaseCoreThread();
    init.join();
    EXPECT_TRUE(eventually([&] {
        return this->core->count(TRACE_LOG_LEVEL,
                                 "Subscriber " + this->coreId() + " refused its registration; undone") == 1;
    }));
    EXPECT_EQ(this->tov->registrationCount(), 0u);
    TypeParam::expectRefused(*subscriber);
}

TYPED_TEST(SubscriberTest, ObjectWithoutASharedOwnerCannotRegisterOrUnregister) {
    Channel channel;
    typename TypeParam::Subscriber subscriber(this->uri(), {}, {}, this->tov);
    EXPECT_THROW(subscriber.init(), std::bad_weak_ptr);
    subscriber.close();  // no socket: nothing to unregister, nothing thrown
    typename TypeParam::Subscriber registered(this->uri(), {}, {}, this->tov);
    ASSERT_TRUE(registered.events(channel.reader, REGISTERED));
    EXPECT_THROW(registered.close(), std::bad_weak_ptr);
    // Nothing was closed, so the next close() tries again (and its destructor closes it).
    EXPECT_THROW(registered.close(), std::bad_weak_ptr);
    EXPECT_EQ(this->log->find(WARN_LOG_LEVEL, ""), "");
}

// ---- the delegators ---------------------------------------------------------------------

using QueuedDelegatorTest = SubscriberFixture<QueuedKind>;

TEST_F(QueuedDelegatorTest, OperationsReachTheQueueEngine) {
    auto subscriber = makeDelegator();
    EXPECT_NE(dynamic_cast<ValueImpl*>(subscriber->createDataEntity().get()), nullptr);
    EXPECT_TRUE(subscriber->read(0).empty());
    auto instance = filledValue(1);
    EXPECT_EQ(subscriber->readInstance(*instance), nullptr);
    ValueImpl out;
    EXPECT_FALSE(subscriber->readInstance(*instance, out));
    EXPECT_EQ(subscriber->loanedRead(), nullptr);
    EXPECT_EQ(subscriber->loanedReadInstance(*instance), nullptr);
    std::vector<std::shared_ptr<qor::tov::ps::DataEvent<Value>>> events;
    try {
        subscriber->readDataEvents({}, events, 0, -1ms);
        ADD_FAILURE();
    } catch (const qor::tov::TovException& e) {
        EXPECT_STREQ(e.what(), "negative timeout given to readDataEvents");
    }
    try {
        subscriber->poll(0, -1ms);
        ADD_FAILURE();
    } catch (const qor::tov::TovException& e) {
        EXPECT_STREQ(e.what(), "negative timeout given to poll");
    }
    auto first = subscriber->subscribe({}, [](auto&, auto&) {});
    try {
        subscriber->subscribeAsync({}, [](qor::tov::ps::Subscriber<Value>&) {});
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "filter intersection");
    }
    EXPECT_EQ(subscriber->poll(0, 0ms), 0u);
}

// A callback's subscriber argument is the queue engine: its close() closes the engine
// alone, and the transport registration stays until the delegator's close().
TEST_F(QueuedDelegatorTest, CallbackCloseClosesTheEngineOnly) {
    auto publisher = std::make_unique<ps::WobPublisherDelegator<Value, ValueImpl>>(
        uri(), ps::WobPublisherDelegator<Value, ValueImpl>::QosList{}, qor::tov::Tov::Properties{}, tov);
    auto subscriber = makeDelegator();
    std::atomic<int> calls{0};
    auto subscription = subscriber->subscribeAsync(
        {}, [&](qor::tov::ps::Subscriber<Value>& engine, const qor::tov::ps::DataEvent<Value>&) {
            if (calls++ == 0) engine.close();
        });
    auto value = filledValue(2);
    ASSERT_TRUE(eventually([&] {
        publisher->publish(*value, 1s);
        return calls.load() > 0;
    }));
    QueuedKind::expectRefused(*subscriber);
    EXPECT_EQ(tov->registrationCount(), 2u);  // the publisher and the subscriber
    subscriber->close();
    EXPECT_EQ(tov->registrationCount(), 1u);
    publisher->close();
}

using MrvDelegatorTest = SubscriberFixture<MrvKind>;

TEST_F(MrvDelegatorTest, ReadMostRecentReachesTheStore) {
    auto publisher = std::make_unique<ps::WobPublisherDelegator<Value, ValueImpl>>(
        uri(), ps::WobPublisherDelegator<Value, ValueImpl>::QosList{}, qor::tov::Tov::Properties{}, tov);
    auto subscriber = makeDelegator();
    EXPECT_TRUE(subscriber->readMostRecent(0ms).empty());
    try {
        subscriber->readMostRecent(-1ms);
        ADD_FAILURE();
    } catch (const qor::tov::TovException& e) {
        EXPECT_STREQ(e.what(), "negative timeout given to Mrv subscriber readMostRecent");
    }
    auto value = filledValue(3);
    ASSERT_TRUE(eventually([&] {
        publisher->publish(*value, 1s);
        return !subscriber->readMostRecent(0ms).empty();
    }));
    auto got = subscriber->readMostRecent(0ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(samples::sameFields<Value>(*got[0], *value));
    subscriber->close();
    MrvKind::expectRefused(*subscriber);
    publisher->close();
}

}  // namespace
}  // namespace subtest
