// The publisher against the real transport core: the sample message as a raw SUB sees
// it, state checks, registration, the slow-joiner delay and shutdown on the application
// thread and on the core thread.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "support/PublisherFixture.h"

namespace pstest {
namespace {

using qor::tov::IllegalStateException;
using qor::tov::TovException;
using qor::tov::test::CapturedLogger;
using qor::tov::wob::detail::WobTovEvent;

class PublisherTest : public PublisherFixture {
protected:
    // An entity without all its required fields could be decoded by no subscriber: publish
    // (and an instance publisher's, through it) refuses it with the type and the fields it
    // lacks, and sends nothing of it; a complete one still goes.
    template <class T>
    void expectIncompleteRefused(const std::string& path, void (*spoil)(typename samples::BindingOf<T>::type&),
                                 const std::string& type, const std::string& missing) {
        using Impl = typename samples::BindingOf<T>::type;
        SCOPED_TRACE(path);
        ps::WobPublisherDelegator<T, Impl> publisher(uri(path), {}, {}, tov);
        Impl incomplete, complete;
        samples::fill<T>(incomplete, 1);
        spoil(incomplete);
        samples::fill<T>(complete, 2);
        auto instance = publisher.createInstancePublisher(complete);
        CapturedLogger log("qes.tov.wob.publisher", log4cplus::ERROR_LOG_LEVEL);
        const std::string text = "Wob data entity failed to serialize: " + type + " published on " + uri(path) +
                                 " is missing required fields: " + missing;
        expectThrowsExactly<TovException>([&] { publisher.publish(incomplete, 1s); }, text);
        expectThrowsExactly<TovException>([&] { instance->publish(3.0, incomplete, 1s); }, text);
        EXPECT_EQ(log->count(log4cplus::ERROR_LOG_LEVEL, text), 2);
        publisher.publish(complete, 1s);
        Sample sample = next();
        ASSERT_EQ(sample.frames.size(), 3u);
        EXPECT_EQ(sample.topic(), topicFrameOf(path));
        std::string encoding;
        ASSERT_TRUE(complete.toByteArray(encoding));
        EXPECT_EQ(sample.frames[2], encoding);
        EXPECT_EQ(sample.seq(), 2u);  // the refused calls took theirs, as a refused encoding does
    }
};

// Seconds since the epoch with their fraction, the scale on which the publisher's own time stamps
// are checked.
double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST_F(PublisherTest, SampleIsTopicFrameHeaderAndEntityByteForByte) {
    auto publisher = makePublisher("/values");
    auto value = filledValue(3);
    // The two readings bracket the publish that takes no time stamp, so the one it chose must lie
    // between them. The checks below allow 1 ms on either side for differences in rounding.
    const double before = wallSeconds();
    publisher->publish(*value, 1s);
    const double after = wallSeconds();
    publisher->publish(1234.5, *value, 1s);

    for (std::uint32_t seq : {0u, 1u}) {
        Sample sample = next();
        ASSERT_EQ(sample.frames.size(), 3u);
        EXPECT_EQ(sample.frames[0], topicFrameOf("/values"));
        ASSERT_TRUE(sample.headerParsed);
        const auto& header = sample.header;
        EXPECT_EQ(header.topicidhash(), qor::tov::util::topicNameHash("/values"));
        EXPECT_EQ(header.sampleseq(), seq);
        EXPECT_EQ(header.typehash(), 0xAB7EFFBAu);
        EXPECT_FALSE(header.has_tracecontext());
        ASSERT_TRUE(header.has_sourcetimestamp());
        if (seq == 0) {
            EXPECT_GE(header.sourcetimestamp(), before - 0.001);
            EXPECT_LE(header.sourcetimestamp(), after + 0.001);
        } else {
            EXPECT_EQ(header.sourcetimestamp(), 1234.5);
        }
        std::string encoded;
        ASSERT_TRUE(value->toByteArray(encoded));
        // Encoding the entity again must give exactly the bytes that travelled; decoding them then
        // shows that the fields survive as well.
        EXPECT_EQ(sample.frames[2], encoded);
        ValueImpl decoded;
        ASSERT_TRUE(decoded.fromByteArray(sample.frames[2]));
        EXPECT_TRUE(samples::sameFields<Value>(decoded, *value));
    }
}

TEST_F(PublisherTest, GivenSourceTimestampsTravelUnchanged) {
    auto publisher = makePublisher("/stamps");
    auto value = filledValue(1);
    const double stamps[] = {0.0, -1.5, 1e18, std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
    for (double stamp : stamps) publisher->publish(stamp, *value, 1s);
    for (double stamp : stamps) {
        Sample sample = next();
        ASSERT_TRUE(sample.headerParsed);
        if (std::isnan(stamp))
            EXPECT_TRUE(std::isnan(sample.header.sourcetimestamp()));
        else
            EXPECT_EQ(sample.header.sourcetimestamp(), stamp);
    }
}

TEST_F(PublisherTest, SequenceWrapsAt2To32) {
    auto publisher = makeProbe("/wrap");
    publisher->startSequenceAt(0xFFFFFFFEu);
    auto value = filledValue(1);
    for (int i = 0; i < 3; ++i) publisher->publish(*value, 1s);
    for (std::uint32_t seq : {0xFFFFFFFEu, 0xFFFFFFFFu, 0u}) EXPECT_EQ(next().seq(), seq);
    publisher->close();
}

// Two threads share one publisher. If a number were taken outside the lock that covers the send,
// samples could arrive out of order; if the frames of two samples mixed, the count of three or the
// decoding would fail.
TEST_F(PublisherTest, ConcurrentPublishersSendWholeMessagesInLockOrder) {
    auto publisher = makePublisher("/concurrent");
    constexpr int perThread = 200;
    auto run = [&](int seed) {
        auto value = filledValue(seed);
        for (int i = 0; i < perThread; ++i) publisher->publish(*value, 10s);
    };
    std::thread first(run, 1), second(run, 2);
    first.join();
    second.join();
    // Two threads with 200 samples each must give 0 to 399 without a gap or a repeat, whichever
    // thread sent which.
    for (std::uint32_t seq = 0; seq < 2 * perThread; ++seq) {
        Sample sample = next();
        ASSERT_EQ(sample.frames.size(), 3u);
        EXPECT_EQ(sample.seq(), seq);
        ValueImpl decoded;
        EXPECT_TRUE(decoded.fromByteArray(sample.frames[2]));
    }
}

TEST_F(PublisherTest, TraceLinesShowTheThreeFramesInHex) {
    auto publisher = makePublisher("/traced");
    auto value = filledValue(5);
    // Capturing starts after the publisher is made, so its creation cannot add lines to the exact
    // total checked at the end.
    CapturedLogger log("qes.tov.wob.publisher");
    publisher->publish(*value, 1s);
    Sample sample = next();
    ASSERT_EQ(sample.frames.size(), 3u);
    using qor::tov::util::hexStr;
    // The expected text is built from the received frames, which ties the log to what was really
    // sent and not to a second encoding.
    EXPECT_EQ(log->count(log4cplus::TRACE_LOG_LEVEL,
                         "Publisher's dealer socket sending topicIdFrame:" + hexStr(sample.frames[0])),
              1);
    EXPECT_EQ(log->count(log4cplus::TRACE_LOG_LEVEL,
                         "Publisher's dealer socket sending wobHeaderFrameMsg:" + hexStr(sample.frames[1])),
              1);
    EXPECT_EQ(log->count(log4cplus::TRACE_LOG_LEVEL,
                         "Publisher's dealer socket sending wobDataEntityMsg:" + hexStr(sample.frames[2])),
              1);
    EXPECT_EQ(log->lines().size(), 3u);
}

// ---- state checks ---------------------------------------------------------------------

TEST_F(PublisherTest, NothingWorksBeforeInitAndInitNeedsASharedOwner) {
    CapturedLogger internal("qes.tov.wob.internal");
    // A plain object on the stack, owned by no shared_ptr. That is what makes init() throw below,
    // since it needs a shared pointer to the object itself.
    Publisher unowned(uri("/unowned"), {}, {}, tov);
    ValueImpl value;
    expectThrowsExactly<IllegalStateException>([&] { unowned.publish(value, 1s); }, "Entity is not INITIALIZED");
    expectThrowsExactly<IllegalStateException>([&] { unowned.createDataEntity(); }, "Entity is not INITIALIZED");
    // Both refused calls log the same text, hence one line for each.
    EXPECT_EQ(internal->count(log4cplus::ERROR_LOG_LEVEL, "Entity is not INITIALIZED"), 2);
    EXPECT_THROW(unowned.init(), std::bad_weak_ptr);
}

TEST_F(PublisherTest, ClosedPublisherRefusesEverythingButGetTov) {
    auto publisher = makePublisher("/closed");
    auto value = publisher->createDataEntity();
    auto tovBefore = publisher->getTov();
    EXPECT_EQ(tovBefore, tov);
    publisher->close();
    // A repeated close() must be harmless: it neither throws nor waits for a second answer.
    publisher->close();
    CapturedLogger internal("qes.tov.wob.internal");
    expectThrowsExactly<IllegalStateException>([&] { publisher->publish(*value, 1s); }, "Entity closed");
    // The time-out is invalid too, but the state is checked first, so the caller hears that the
    // entity is closed and not that the time-out is negative.
    expectThrowsExactly<IllegalStateException>([&] { publisher->publish(1.0, *value, -1ms); }, "Entity closed");
    expectThrowsExactly<IllegalStateException>([&] { publisher->createDataEntity(); }, "Entity closed");
    expectThrowsExactly<IllegalStateException>([&] { publisher->createInstancePublisher(*value); }, "Entity closed");
    // Four refused calls, four lines. The two close() calls came before capturing began.
    EXPECT_EQ(internal->count(log4cplus::ERROR_LOG_LEVEL, "Entity closed"), 4);
    EXPECT_EQ(publisher->getTov(), tovBefore);
}

TEST_F(PublisherTest, RefusedCallsAndTheSequence) {
    auto publisher = makePublisher("/refused");
    auto value = filledValue(1);
    CapturedLogger log("qes.tov.wob.publisher", log4cplus::ERROR_LOG_LEVEL);
    // A negative time-out is refused before a sequence number is taken...
    expectThrowsExactly<TovException>([&] { publisher->publish(*value, -1ms); }, "negative timeout given to publish");
    EXPECT_EQ(log->count(log4cplus::ERROR_LOG_LEVEL, "negative timeout given to publish"), 1);
    publisher->publish(*value, 1s);
    EXPECT_EQ(next().seq(), 0u);
    // ...an entity that the binding did not make, after one.
    samples::PlainOf<Value>::type foreign;
    const std::string text = "data type for instance or value is incorrect. Not a Wob supported type";
    expectThrowsExactly<IllegalStateException>([&] { publisher->publish(foreign, 1s); }, text);
    EXPECT_EQ(log->count(log4cplus::ERROR_LOG_LEVEL, text), 1);
    publisher->publish(*value, 1s);
    EXPECT_EQ(next().seq(), 2u);
}

TEST_F(PublisherTest, EntityLackingRequiredFieldsIsRefusedAndNothingOfItIsSent) {
    expectIncompleteRefused<Value>(
        "/incomplete/value", [](ValueImpl& v) { v.m_message->clear_attributetype(); }, "ConfigurationValue",
        "AttributeType");
    expectIncompleteRefused<Value>(
        "/incomplete/empty", [](ValueImpl& v) { v.m_message->Clear(); }, "ConfigurationValue",
        "metadataInstance, metadataInstanceVersion, metadataInstanceType, attributeName, AttributeType, "
        "attributeValue, attributeFile, comment");
    expectIncompleteRefused<cc::MetadataClassList>(
        "/incomplete/list",
        [](cc::wob::MetadataClassListImpl& list) { list.m_message->mutable_metadataclasses(0)->clear_parent(); },
        "MetadataClassList", "metadataClasses[0].parent");
}

TEST_F(PublisherTest, EntitiesAreNewAndEmpty) {
    auto publisher = makePublisher("/entities");
    auto first = publisher->createDataEntity();
    auto second = publisher->createDataEntity();
    ASSERT_NE(first, second);
    // The concrete type matters because publish() refuses an entity of a foreign implementation,
    // even one with the same interface.
    ASSERT_NE(std::dynamic_pointer_cast<ValueImpl>(first), nullptr);
    first->setComment("only the first");
    EXPECT_EQ(second->getComment(), "");
}

TEST_F(PublisherTest, UrisOutsideTheProfileAreRefusedBeforeAnythingIsMade) {
    CapturedLogger internal("qes.tov.wob.internal");
    // In order: a foreign scheme, no port, no topic path, a port above 65535, and text that is no
    // URI.
    const std::string bad[] = {"tcp://127.0.0.1:5555/topic", "wob://127.0.0.1/topic", "wob://127.0.0.1:5555",
                               "wob://127.0.0.1:99999/topic", "not a uri"};
    const auto registrations = tov->registrationCount();
    for (const auto& badUri : bad) {
        const std::string text = "Uri " + badUri + " is not Wob PubSub profile";
        expectThrowsExactly<TovException>([&] { Delegator(badUri, {}, {}, tov); }, text);
        // The text contains the URI, so lines from earlier rounds do not match and the count stays
        // at 1 in each round.
        EXPECT_EQ(internal->count(log4cplus::ERROR_LOG_LEVEL, text), 1) << badUri;
    }
    // An unchanged count shows that the constructor threw before it registered anything with the
    // core.
    EXPECT_EQ(tov->registrationCount(), registrations);
}

TEST_F(PublisherTest, SlowJoinerDelayPausesCreationAfterRegistration) {
    const auto started = std::chrono::steady_clock::now();
    auto delayed = makePublisher("/delayed", {{"wob.ps.slowJoinerDelayMs", "250"}});
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    // Absent, zero, negative or not a number: no pause, and a working publisher.
    for (const char* setting : {"0", "-5", "soon"}) {
        auto publisher = makePublisher(std::string("/delay/") + setting, {{"wob.ps.slowJoinerDelayMs", setting}});
        publisher->publish(*filledValue(1), 1s);
        EXPECT_EQ(next().topic(), topicFrameOf(std::string("/delay/") + setting));
    }
}

TEST_F(PublisherTest, EventsOtherThanTheRegistrationOnesAreIgnored) {
    auto publisher =
        std::make_shared<Publisher>(uri("/events"), Publisher::QosList{}, qor::tov::Tov::Properties{}, tov);
    publisher->init();
    CapturedLogger log("qes.tov.wob.publisher");
    std::shared_ptr<zmq::socket_t> noSocket;
    for (int event : {1, 102, 103, 104, 105, 7}) EXPECT_TRUE(publisher->events(noSocket, WobTovEvent(event)));
    EXPECT_TRUE(log->lines().empty());
    // An UNREGISTERED outside close() is only recorded: publishing goes on.
    EXPECT_TRUE(publisher->events(noSocket, qor::tov::wob::detail::UNREGISTERED));
    publisher->publish(*filledValue(1), 1s);
    EXPECT_EQ(next().seq(), 0u);
    publisher->close();
}

TEST_F(PublisherTest, PublisherItselfMakesNoInstancePublishersAndLogsNothing) {
    // This addresses the publisher without the Delegator around it. On a closed Delegator the same
    // call is refused with "Entity closed" and logged; here it fails with "Not implemented" and
    // both loggers stay empty.
    auto publisher =
        std::make_shared<Publisher>(uri("/itself"), Publisher::QosList{}, qor::tov::Tov::Properties{}, tov);
    publisher->init();
    CapturedLogger log("qes.tov.wob.publisher");
    CapturedLogger internal("qes.tov.wob.internal");
    ValueImpl value;
    expectThrowsExactly<IllegalStateException>([&] { publisher->createInstancePublisher(value); }, "Not implemented");
    EXPECT_TRUE(log->lines().empty());
    EXPECT_TRUE(internal->lines().empty());
    publisher->close();
}

// ---- registration and shutdown --------------------------------------------------------

TEST_F(PublisherTest, RegistrationThatNeverComesFailsAfterTheWaitAndIsUnregistered) {
    CapturedLogger log("qes.tov.wob.publisher", log4cplus::ERROR_LOG_LEVEL);
    CapturedLogger core("qes.tov.wob.core");
    // Held, the core answers nothing until the wait is over.
    tov->holdCoreThread();
    const auto started = std::chrono::steady_clock::now();
    expectThrowsExactly<TovException>([&] { Delegator(uri("/nobody"), {}, {}, tov); },
                                      "WobPublisher did not receive registered event");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 5000ms);
    EXPECT_EQ(log->count(log4cplus::ERROR_LOG_LEVEL, "WobPublisher did not receive registered event"), 1);
    tov->releaseCoreThread();
    // The publisher's destructor still unregisters it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (core->find(log4cplus::TRACE_LOG_LEVEL, "Unregistering unknown publisher wob-").empty() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(core->find(log4cplus::TRACE_LOG_LEVEL, "Unregistering unknown publisher wob-").empty());
}

// A port taken by another socket: the core refuses the registration at once, and what
// the publisher throws and logs says where and why, not only that REGISTERED never came.
TEST_F(PublisherTest, RefusedRegistrationFailsAtOnceNamingTheEndpointAndTheCause) {
    zmq::context_t ctx;
    zmq::socket_t squatter(ctx, zmq::socket_type::router);
    squatter.set(zmq::sockopt::linger, 0);
    const std::string port = std::to_string(testsupport::serverPort());
    const std::string taken = "tcp://127.0.0.1:" + port;
    squatter.bind(taken);
    CapturedLogger log("qes.tov.wob.publisher", log4cplus::ERROR_LOG_LEVEL);
    CapturedLogger core("qes.tov.wob.core", log4cplus::ERROR_LOG_LEVEL);
    const std::string refusal = taken + ": Address already in use";
    const std::string text = "WobPublisher did not receive registered event: " + refusal;
    const auto started = std::chrono::steady_clock::now();
    expectThrowsExactly<TovException>([&] { Delegator("wob://127.0.0.1:" + port + "/refused", {}, {}, tov); }, text);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);  // not the 5000 ms wait for REGISTERED
    EXPECT_EQ(log->count(log4cplus::ERROR_LOG_LEVEL, text), 1);
    EXPECT_EQ(core->count(log4cplus::ERROR_LOG_LEVEL, "Publisher registration refused: " + refusal), 1);
    EXPECT_EQ(tov->registrationCount(), 1u);  // the anchor alone
}

TEST_F(PublisherTest, CloseUnregistersOnceAndSamplesSentBeforeItStillGoOut) {
    auto publisher = makePublisher("/closing");
    CapturedLogger core("qes.tov.wob.core");
    auto value = filledValue(1);
    // Held, the core takes the unregistration before it reads the samples from its
    // ROUTER: they still go out. Two close() calls overlap; one unregisters. Each waits
    // for UNREGISTERED, or returns at once when it finds the publisher closed already.
    tov->holdCoreThread();
    for (int i = 0; i < 20; ++i) publisher->publish(*value, 1s);
    std::atomic<pid_t> first{0}, second{0};
    std::atomic<int> returned{0};
    auto closer = [&](std::atomic<pid_t>& tid) {
        return std::thread([&] {
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            publisher->close();
            ++returned;
        });
    };
    std::thread one = closer(first), two = closer(second);
    auto settled = [&](std::atomic<pid_t>& tid) { return tid && threadSleeps(tid); };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!(settled(first) && settled(second)) && !(returned == 1 && (settled(first) || settled(second))) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    tov->releaseCoreThread();
    one.join();
    two.join();
    publisher->close();
    // UNREGISTERED came after the core had dropped the registration.
    EXPECT_EQ(tov->registrationCount(), 1u);
    EXPECT_EQ(countLines(*core, log4cplus::TRACE_LOG_LEVEL, " unregistered"), 1);
    EXPECT_EQ(countLines(*core, log4cplus::TRACE_LOG_LEVEL, "Unregistering unknown publisher"), 0);
    for (std::uint32_t seq = 0; seq < 20; ++seq) EXPECT_EQ(next().seq(), seq);
}

// The destructor path: no close() is called, yet the registration must go and the samples already
// accepted must arrive.
TEST_F(PublisherTest, DestroyedWithoutCloseUnregistersAndItsSamplesStillGoOut) {
    auto publisher = makePublisher("/dropped");
    auto value = filledValue(2);
    for (int i = 0; i < 20; ++i) publisher->publish(*value, 1s);
    publisher.reset();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polled, so that the test does not depend on whether the destructor waits for the core to
    // drop the registration.
    while (tov->registrationCount() != 1u && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(tov->registrationCount(), 1u);
    for (std::uint32_t seq = 0; seq < 20; ++seq) EXPECT_EQ(next().seq(), seq);
}

TEST_F(PublisherTest, CloseWithoutUnregisteredReturnsAfterTheWait) {
    auto publisher = makePublisher("/unanswered");
    auto value = publisher->createDataEntity();
    CapturedLogger log("qes.tov.wob.publisher");
    // Held before close() starts and released after it has returned, so UNREGISTERED cannot arrive
    // during the wait.
    tov->holdCoreThread();
    const auto started = std::chrono::steady_clock::now();
    publisher->close();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 5000ms);
    // Giving up on the answer is not treated as an error: close() returns normally and logs
    // nothing.
    EXPECT_TRUE(log->lines().empty());
    tov->releaseCoreThread();
    // The publisher counts as closed even though the core's answer never came in time.
    expectThrowsExactly<IllegalStateException>([&] { publisher->publish(*value, 1s); }, "Entity closed");
}

// A listener on the core thread relays samples on a publisher that the application
// closes meanwhile. The core delivers that close()'s UNREGISTERED only once the listener
// has returned, so close() must not hold the publish lock while it waits: the relay's
// publish, and a close() there, take that lock, and every client, server and subscriber
// of the transport would stop with them until the wait gave up. A helper holds the
// instance list, which keeps close() inside its unregistration with the publish lock
// held, until the relay's publish has passed its state check and waits for that lock.
TEST_F(PublisherTest, ApplicationClosingARelayingPublisherDoesNotStopTheCore) {
    auto relay = makeProbe("/relay");
    auto value = filledValue(4);
    std::atomic<pid_t> closerTid{0}, coreTid{0};
    std::atomic<bool> holding{false}, relaying{false};
    std::thread closer, holder;
    std::chrono::milliseconds closing{}, relayed{}, closingThere{};
    auto since = [](std::chrono::steady_clock::time_point started) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    };
    std::string outcome = "not run";
    ASSERT_TRUE(wobtest::runOnCoreThread(*tov, endpoint, [&] {
        coreTid = static_cast<pid_t>(::syscall(SYS_gettid));
        for (int i = 0; i < 5; ++i) relay->publish(*value, 1s);  // before the close: they still go out
        holder = std::thread([&] {
            std::lock_guard<std::mutex> instances(relay->instancesLock());
            holding = true;
            (void)waitFor([&] { return relaying && threadSleeps(coreTid); }, 8s);
        });
        if (!waitFor([&] { return holding.load(); }, 8s)) return;
        closer = std::thread([&] {
            closerTid = static_cast<pid_t>(::syscall(SYS_gettid));
            const auto started = std::chrono::steady_clock::now();
            relay->close();
            closing = since(started);
        });
        // Unregistered, publish lock held, the closer waits for the instance list.
        if (!waitFor([&] { return closerTid && threadSleeps(closerTid); }, 8s)) return;
        relaying = true;
        auto started = std::chrono::steady_clock::now();
        try {
            relay->publish(*value, 10s);
            outcome = "sent";
        } catch (const IllegalStateException& e) {
            outcome = e.what();
        }
        relayed = since(started);
        started = std::chrono::steady_clock::now();
        relay->close();
        closingThere = since(started);
    }));
    holder.join();
    if (closer.joinable()) closer.join();
    EXPECT_EQ(outcome, "Entity closed");
    // Each would have waited for the lock until the close() gave up after 5000 ms.
    EXPECT_LT(relayed.count(), 4000);
    EXPECT_LT(closingThere.count(), 4000);
    EXPECT_LT(closing.count(), 4000);  // UNREGISTERED came as soon as the listener returned
    for (std::uint32_t seq = 0; seq < 5; ++seq) EXPECT_EQ(next().seq(), seq);
}

// close() returns once the core holds nothing of the publisher, however long the core
// takes over its delivery of UNREGISTERED: let go of right after close(), the publisher
// and the transport whose last reference it held go on this thread, not the core's.
TEST_F(PublisherTest, LetGoRightAfterCloseTheTransportGoesOnTheClosingThread) {
    wobtest::TeardownWatch watch;
    auto own = watch.make(fixtureSettings());
    auto publisher = std::make_shared<wobtest::LingeringOnUnregistered<Publisher>>(
        "wob://127.0.0.1:" + std::to_string(testsupport::serverPort()) + "/lingering", Publisher::QosList{},
        qor::tov::Tov::Properties{}, own);
    const auto seen = wobtest::closeAndLetGo(watch, own, std::move(publisher));
    EXPECT_EQ(seen.afterClose, wobtest::TeardownWatch::OffTheCoreThread);
    EXPECT_EQ(seen.atLast, wobtest::TeardownWatch::OffTheCoreThread);
}

TEST_F(PublisherTest, CreatedClosedAndDestroyedOnTheCoreThread) {
    std::unique_ptr<Delegator> made;
    std::unique_ptr<Delegator> dropped = makePublisher("/dropped-on-core");
    std::size_t afterClose = 0, afterDrop = 0;
    std::chrono::steady_clock::duration closing{};
    bool published = false;
    ASSERT_TRUE(wobtest::runOnCoreThread(*tov, endpoint, [&] {
        // REGISTERED arrives before registerPublisher returns, UNREGISTERED before
        // unregisterPublisher returns: neither waits.
        made = makePublisher("/made-on-core");
        made->publish(*filledValue(1), 1s);
        published = true;
        const auto started = std::chrono::steady_clock::now();
        made->close();
        closing = std::chrono::steady_clock::now() - started;
        afterClose = tov->registrationCount();
        dropped.reset();
        afterDrop = tov->registrationCount();
    }));
    EXPECT_TRUE(published);
    EXPECT_LT(closing, 4000ms);  // well inside the 5000 ms that a missing UNREGISTERED costs
    EXPECT_EQ(afterDrop + 1, afterClose);
    Sample sample = next();
    EXPECT_EQ(sample.topic(), topicFrameOf("/made-on-core"));
    EXPECT_EQ(sample.seq(), 0u);
}

// The PUB socket of the transport core only sends, and ZeroMQ lets it learn what its
// peer has read only when it handles its commands: at most about once a millisecond on a
// send. Meanwhile its view of the peer's queue only grows, and once that view reaches the
// high-water mark it drops every sample, though the queue holds a few. Bursts of half the
// high-water mark, each read whole before the next, come well within a millisecond of
// one another here: a second one in the same millisecond would be dropped in part.
class PacedPublisherTest : public PublisherFixture {
protected:
    static WobTovSettings smallPubQueue() {
        WobTovSettings s = fixtureSettings();
        s.sendHighWaterMark = 8;
        return s;
    }
    PacedPublisherTest() : PublisherFixture(smallPubQueue()) {}
};

TEST_F(PacedPublisherTest, NoSampleIsDroppedWhileThePubQueueHoldsFewerThanHalfItsHighWaterMark) {
    auto publisher = makePublisher("/paced");
    auto value = filledValue(6);
    std::uint32_t seq = 0;
    for (int burst = 0; burst < 100; ++burst) {
        for (int i = 0; i < 4; ++i) publisher->publish(*value, 1s);
        for (int i = 0; i < 4; ++i, ++seq) ASSERT_EQ(next(5s).seq(), seq) << "burst " << burst;
    }
}

}  // namespace
}  // namespace pstest
