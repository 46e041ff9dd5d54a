// The sample readers of both subscriber kinds, fed exact frames: what is decoded and
// handed on, which messages are refused with which log line, and that the message after
// a refused one is always read whole.
#include <sys/mman.h>

#include <cstring>
#include <functional>

#include "support/AllocationCount.h"
#include "support/SubscriberFixture.h"
#include "tov/wob/detail/binding/EntityRecycler.h"

namespace subtest {
namespace {

using log4cplus::ERROR_LOG_LEVEL;
using log4cplus::WARN_LOG_LEVEL;
using qor::tov::util::hexStr;
using qor::tov::wob::detail::POLLER_READABLE;
using qor::tov::wob::detail::REGISTERED;
using qor::tov::wob::detail::UNREGISTERED;

constexpr std::uint32_t kValueHash = 0xAB7EFFBAu;

template <class K>
class SampleReaderTest : public SubscriberFixture<K> {
protected:
    // An initialised subscriber that reads the channel instead of the core's socket.
    std::shared_ptr<typename K::Subscriber> readerOnChannel(const qor::tov::Tov::Properties& properties = {}) {
        auto subscriber = this->makeSubscriber(properties);
        subscriber->init();
        EXPECT_TRUE(subscriber->events(channel.reader, REGISTERED));
        return subscriber;
    }
    std::vector<std::string> good(int seed) const {
        return {topicFrameOf("/values"), headerBytes(kValueHash, 1000.0 + seed), encodingOf(*filledValue(seed))};
    }
    // Sends a good sample, reads it and checks that it alone came through whole.
    void expectNextSampleWhole(typename K::Subscriber& subscriber, int seed) {
        channel.send(good(seed));
        subscriber.readData();
        auto got = K::received(subscriber);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(samples::sameFields<Value>(*got[0], *filledValue(seed)));
        EXPECT_FALSE(channel.pending()) << "frames left on the socket";
    }
    std::string failed(const std::string& what) const { return "Failed to process message. msg:" + what; }

    Channel channel;  // before the subscribers: their sockets close first
};
TYPED_TEST_SUITE(SampleReaderTest, BothKinds, KindNames);

TYPED_TEST(SampleReaderTest, SampleIsDecodedFromItsThreeFramesAndHandedOn) {
    auto subscriber = this->readerOnChannel();
    this->log->reset();
    this->channel.send(this->good(7));
    subscriber->readData();
    auto got = TypeParam::received(*subscriber);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(samples::sameFields<Value>(*got[0], *filledValue(7)));
    EXPECT_NE(dynamic_cast<ValueImpl*>(got[0].get()), nullptr);
    const std::string socket = std::string(TypeParam::socket) + ": " + this->id();
    EXPECT_EQ(this->lines(log4cplus::TRACE_LOG_LEVEL, "Read topicIdFrame from " + socket), 1);
    EXPECT_EQ(this->lines(log4cplus::TRACE_LOG_LEVEL, "Subscriber Topic frame:" + this->id()), 1);
    EXPECT_EQ(this->lines(log4cplus::TRACE_LOG_LEVEL, "Read wobHeaderFrame from " + socket), 1);
    EXPECT_EQ(this->lines(log4cplus::TRACE_LOG_LEVEL, "Read wobDataEntityFrame from " + socket), 1);
    EXPECT_EQ(this->log->lines().size(), 4u);
}

TYPED_TEST(SampleReaderTest, MalformedMessagesAreRefusedAndTheNextOneIsReadWhole) {
    const std::string topic = topicFrameOf("/values");
    const std::string header = headerBytes(kValueHash);
    const std::string entity = encodingOf(*filledValue(1));
    const std::string socket = std::string(TypeParam::socket) + ":" + this->id();
    const std::string otherHash = std::to_string(static_cast<std::int32_t>(cc::MetadataClass::typeHash));
    auto incomplete = filledValue(1);
    incomplete->m_message->clear_attributetype();
    const std::string withoutAttributeType = encodingOf(*incomplete);
    struct Case {
        const char* name;
        std::vector<std::string> frames;
        std::string error;  // empty: no line
    };
    const std::vector<Case> cases = {
        {"topic-id frame alone", {topic}, this->failed("Malformed message: missing frames")},
        {"no entity frame", {topic, header}, this->failed("Malformed message: missing frames")},
        {"a fourth frame",
         {topic, header, entity, "extra"},
         this->failed("Message of more than three frames on " + socket)},
        {"two samples in one message",
         {topic, header, entity, topic, header, encodingOf(*filledValue(99))},
         this->failed("Message of more than three frames on " + socket)},
        {"longer topic-id frame",
         {topic + "x", header, entity},
         TypeParam::logsTopicMismatch
             ? "Topic Id mismatch on received frame, expected: " + hexStr(topic) + " received: " + hexStr(topic + "x")
             : std::string()},
        {"header that does not parse",
         {topic, "\x0a\xff\xff", entity},
         this->failed("Parsing wobHeader failed for " + socket)},
        {"empty header: type hash 0",
         {topic, "", entity},
         this->failed("Remote data entity type hash does not match (-1417740358 != 0).")},
        {"another type's hash",
         {topic, headerBytes(cc::MetadataClass::typeHash), entity},
         this->failed("Remote data entity type hash does not match (-1417740358 != " + otherHash + ").")},
        {"entity that does not decode",
         {topic, header, "\x0a\xff"},
         this->failed("Parsing wobDataEntity failed for " + socket + ": not an encoding of ConfigurationValue")},
        {"empty entity of a type with required fields",
         {topic, header, ""},
         this->failed("Parsing wobDataEntity failed for " + socket +
                      ": ConfigurationValue is missing required fields: metadataInstance, metadataInstanceVersion, "
                      "metadataInstanceType, attributeName, AttributeType, attributeValue, attributeFile, comment")},
        {"entity without one required field",
         {topic, header, withoutAttributeType},
         this->failed("Parsing wobDataEntity failed for " + socket +
                      ": ConfigurationValue is missing required fields: AttributeType")},
    };
    auto subscriber = this->readerOnChannel();
    int seed = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        this->log->reset();
        this->channel.send(c.frames);
        subscriber->readData();
        if (c.error.empty()) {
            EXPECT_EQ(this->log->find(ERROR_LOG_LEVEL, ""), "");
        } else {
            EXPECT_EQ(this->lines(ERROR_LOG_LEVEL, c.error), 1) << this->log->find(ERROR_LOG_LEVEL, "");
        }
        // Nothing was handed on: the queue is empty, the store still holds the last good value.
        auto got = TypeParam::received(*subscriber);
        if (TypeParam::keepsLastValue && seed > 10) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_TRUE(samples::sameFields<Value>(*got[0], *filledValue(seed)));
        } else {
            EXPECT_TRUE(got.empty());
        }
        this->log->reset();
        this->expectNextSampleWhole(*subscriber, ++seed);
        EXPECT_EQ(this->log->find(ERROR_LOG_LEVEL, ""), "");
    }
}

// Every sample is decoded into an entity of its own: one the application still holds
// keeps its sample while later ones are read, and is not handed out again.
TYPED_TEST(SampleReaderTest, AnEntityTheApplicationHoldsKeepsItsSample) {
    auto subscriber = this->readerOnChannel();
    std::vector<std::shared_ptr<Value>> held;
    for (int seed = 1; seed <= 3; ++seed) {
        this->channel.send(this->good(seed));
        subscriber->readData();
        auto got = TypeParam::received(*subscriber);
        ASSERT_EQ(got.size(), 1u);
        for (const auto& earlier : held) EXPECT_NE(got[0].get(), earlier.get());
        held.push_back(got[0]);
    }
    held.erase(held.begin());  // let go of the first sample's entity: it may be filled again
    for (int seed = 4; seed <= 6; ++seed) {
        this->channel.send(this->good(seed));
        subscriber->readData();
        ASSERT_EQ(TypeParam::received(*subscriber).size(), 1u);
    }
    EXPECT_TRUE(samples::sameFields<Value>(*held[0], *filledValue(2)));
    EXPECT_TRUE(samples::sameFields<Value>(*held[1], *filledValue(3)));
}

// Decoded into entities that the application let go of, a sample allocates nothing on the
// thread that reads it (so nothing that another thread then frees): the most-recent-value
// store reuses its entry too; the queue makes the sample's record and its link.
TYPED_TEST(SampleReaderTest, ReadingASampleAllocatesNothingButTheQueueRecord) {
    // With TRACE off, as in service: a line formatted allocates, of course.
    log4cplus::Logger::getInstance(ps::kSubscriberLoggerName).setLogLevel(log4cplus::INFO_LOG_LEVEL);
    auto subscriber = this->readerOnChannel();
    long allocations = -1;
    for (int seed = 1; seed <= 3; ++seed) {  // the first ones settle what is made once
        this->channel.send(this->good(seed));
        const long before = threadAllocationCount();
        subscriber->readData();
        allocations = threadAllocationCount() - before;
        ASSERT_EQ(TypeParam::received(*subscriber).size(), 1u);
    }
    EXPECT_EQ(allocations, TypeParam::keepsLastValue ? 0 : 2);
}

// Once unregistered (by the core, or by close()), the subscriber has the reading thread
// keep none of the entities that came back, though the application still holds it.
TYPED_TEST(SampleReaderTest, WhatIsKeptForTheReaderGoesAtUnregistration) {
    using Recycler = qor::tov::wob::detail::binding::EntityRecycler<ValueImpl>;
    for (const bool byClose : {false, true}) {
        SCOPED_TRACE(byClose ? "close()" : "UNREGISTERED from the core");
        auto subscriber = this->readerOnChannel();
        for (int seed = 1; seed <= 3; ++seed) {
            this->channel.send(this->good(seed));
            subscriber->readData();
            (void)TypeParam::received(*subscriber);
        }
        ASSERT_GT(Recycler::keptBytes(), 0u);
        if (byClose)
            subscriber->close();
        else
            EXPECT_TRUE(subscriber->events(this->channel.reader, UNREGISTERED));
        EXPECT_EQ(Recycler::keptBytes(), 0u);
    }
}

TYPED_TEST(SampleReaderTest, TypeHashCheckIsSkippedOnlyWhenThePropertySaysSo) {
    const std::string topic = topicFrameOf("/values");
    const std::string entity = encodingOf(*filledValue(5));
    struct Case {
        const char* value;  // nullptr: no such key
        bool skipped;
    };
    for (const Case& c : {Case{nullptr, false}, Case{"false", false}, Case{"maybe", false}, Case{"true", true},
                          Case{"YES", true}, Case{"1", true}}) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        qor::tov::Tov::Properties properties;
        if (c.value) properties["wob.ps.disableTypeHashCheck"] = c.value;
        auto subscriber = this->readerOnChannel(properties);
        for (const std::string& header : {headerBytes(cc::MetadataClass::typeHash), std::string()}) {
            this->log->reset();
            this->channel.send({topic, header, entity});
            subscriber->readData();
            EXPECT_EQ(TypeParam::received(*subscriber).size(), c.skipped ? 1u : 0u);
            EXPECT_EQ(this->log->find(ERROR_LOG_LEVEL, "").empty(), c.skipped);
        }
        // What does not decode is refused whatever the property says.
        this->log->reset();
        this->channel.send({topic, headerBytes(0), "\x0a\xff"});
        subscriber->readData();
        EXPECT_NE(this->log->find(ERROR_LOG_LEVEL, "Failed to process message. msg:"), "");
        subscriber->close();
    }
}

TYPED_TEST(SampleReaderTest, NothingIsReadBeforeInitOrAfterClose) {
    auto subscriber = this->makeSubscriber();
    ASSERT_TRUE(subscriber->events(this->channel.reader, REGISTERED));
    this->channel.send(this->good(1));
    this->log->reset();
    // False: the transport core is told that nothing was taken, so that it does not offer
    // the message again at once.
    EXPECT_FALSE(subscriber->events(this->channel.reader, POLLER_READABLE));
    EXPECT_EQ(this->lines(WARN_LOG_LEVEL, "Read data was called in INITIALIZING or CLOSED state. Ignoring..."), 1);
    EXPECT_TRUE(this->channel.pending());
    // Initialised (the core hands over its own socket), then back on the channel: the
    // message left there is read whole. The REGISTERED above already ended init()'s
    // wait, so the core's own is waited for: it comes before that of a later command.
    subscriber->init();
    ASSERT_TRUE(
        wobtest::runOnCoreThread(*this->tov, "tcp://127.0.0.1:" + std::to_string(testsupport::serverPort()), [] {}));
    ASSERT_TRUE(subscriber->events(this->channel.reader, REGISTERED));
    EXPECT_TRUE(subscriber->events(this->channel.reader, POLLER_READABLE));
    auto got = TypeParam::received(*subscriber);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(samples::sameFields<Value>(*got[0], *filledValue(1)));

    subscriber->close();
    this->channel.send(this->good(2));
    this->log->reset();
    subscriber->readData();
    EXPECT_EQ(this->lines(WARN_LOG_LEVEL, "Read data was called in INITIALIZING or CLOSED state. Ignoring..."), 1);
    EXPECT_TRUE(this->channel.pending());
}

// An entity frame larger than protocol buffers can parse is a decode failure, whatever
// its size modulo 2^32: this one starts with a good encoding and is 2^32 bytes longer,
// so a size cut down to 32 bits would decode. The frame is an untouched reserved mapping
// (but for its first bytes) handed over inproc without a copy.
TYPED_TEST(SampleReaderTest, EntityFrameAbove2GiBIsADecodeFailure) {
    const std::string encoding = encodingOf(*filledValue(8));
    const std::size_t size = (std::size_t{1} << 32) + encoding.size();
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(data, MAP_FAILED);
    std::memcpy(data, encoding.data(), encoding.size());
    auto unmap = [](void* d, void* hint) { ::munmap(d, reinterpret_cast<std::size_t>(hint)); };
    zmq::message_t huge(data, size, unmap, reinterpret_cast<void*>(size));
    auto subscriber = this->readerOnChannel();
    this->log->reset();
    this->channel.writer.send(zmq::buffer(topicFrameOf("/values")), zmq::send_flags::sndmore);
    this->channel.writer.send(zmq::buffer(headerBytes(kValueHash)), zmq::send_flags::sndmore);
    this->channel.send(huge, false);
    subscriber->readData();
    EXPECT_EQ(
        this->lines(ERROR_LOG_LEVEL, this->failed("Parsing wobDataEntity failed for " + std::string(TypeParam::socket) +
                                                  ":" + this->id() + ": not an encoding of ConfigurationValue")),
        1);
    EXPECT_TRUE(TypeParam::received(*subscriber).empty());
    this->expectNextSampleWhole(*subscriber, 3);
}

// The queued subscriber hands the engine the header's source time and the time of
// reception: a latency limit keeps a fresh sample and drops one stamped an hour ago.
TEST(QueuedSampleReaderTest, SourceTimeAndReceptionTimeReachTheEngine) {
    Channel channel;
    auto tov = std::make_shared<WobTov>(fastSettings());
    const std::vector<std::shared_ptr<qor::tov::ps::qos::QoS>> qos{
        std::make_shared<qor::tov::ps::qos::Latency>(std::chrono::milliseconds(600000))};
    auto subscriber = std::make_shared<QueuedKind::Subscriber>(
        "wob://127.0.0.1:" + std::to_string(testsupport::serverPort()) + "/values", qos, qor::tov::Tov::Properties{},
        tov);
    subscriber->init();
    ASSERT_TRUE(subscriber->events(channel.reader, REGISTERED));
    const std::string topic = topicFrameOf("/values");
    const double fresh = wallSeconds();
    channel.send({topic, headerBytes(kValueHash, fresh - 3600.0), encodingOf(*filledValue(1))});
    channel.send({topic, headerBytes(kValueHash, fresh), encodingOf(*filledValue(2))});
    subscriber->readData();
    subscriber->readData();
    std::vector<std::shared_ptr<qor::tov::ps::DataEvent<Value>>> events;
    ASSERT_EQ(subscriber->readDataEvents({}, events, 0, 0ms), 1u);
    EXPECT_EQ(events[0]->getSourceTimestamp(), fresh);
    EXPECT_TRUE(samples::sameFields<Value>(*events[0]->getData(), *filledValue(2)));
    EXPECT_EQ(events[0]->getInstanceState(), qor::tov::ps::ALIVE);  // handed on as alive
}

// An application callback may delete the subscriber while the reader hands it a sample
// (here the test thread plays a transport core that holds no reference of its own): the
// engine stays alive for the hand-off and the reader touches nothing of the subscriber
// afterwards.
TEST(QueuedSampleReaderTest, CallbackMayDeleteItsSubscriberDuringTheHandOff) {
    Channel channel;
    auto tov = std::make_shared<WobTov>(fastSettings());
    auto holder = std::make_shared<QueuedKind::Subscriber>(
        "wob://127.0.0.1:" + std::to_string(testsupport::serverPort()) + "/values", QueuedKind::Subscriber::QosList{},
        qor::tov::Tov::Properties{}, tov);
    holder->init();
    ASSERT_TRUE(holder->events(channel.reader, REGISTERED));
    // The core thread holds a reference while it delivers REGISTERED, a little past init().
    ASSERT_TRUE(eventually([&] { return holder.use_count() == 1; }));
    std::weak_ptr<QueuedKind::Subscriber> weak = holder;
    QueuedKind::Subscriber* reader = holder.get();
    bool called = false;
    auto subscription =
        holder->subscribeAsync({}, [&](qor::tov::ps::Subscriber<Value>&, const qor::tov::ps::DataEvent<Value>& event) {
            called = samples::sameFields<Value>(*event.getData(), *filledValue(6));
            holder.reset();
        });
    channel.send({topicFrameOf("/values"), headerBytes(kValueHash), encodingOf(*filledValue(6))});
    reader->readData();
    EXPECT_TRUE(called);
    EXPECT_TRUE(weak.expired());
    subscription.reset();
}

}  // namespace
}  // namespace subtest
