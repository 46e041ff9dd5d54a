// Publish/subscribe end to end: publishers and subscribers of the binding library in
// separate processes over TCP loopback, made through the entry points found by name.
// pubsub_peer is the other process.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>

#include "PubSubLibrary.h"
#include "icdTypes/ConfigurationControl/binding/EntitySamples.h"
#include "platform/wob/PeerSupport.h"
#include "qor/tov/wob/detail/WobTovSettings.h"
#include "support/ChildProcess.h"
#include "support/ServerPort.h"
#include "tov/wob/detail/rr/support/CaptureAppender.h"

namespace pubsubtest {
namespace {

namespace cc = qor::config::service::control;
using qor::tov::wob::detail::WobTov;
using Value = cc::ConfigurationValue;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

template <class T>
std::string encodingOf(const T& entity) {
    std::string bytes;
    dynamic_cast<const typename samples::BindingOf<T>::type&>(entity).toByteArray(bytes);
    return bytes;
}

template <class T>
std::string filledEncoding(int seed) {
    typename samples::BindingOf<T>::type entity;
    samples::fill<T>(entity, seed);
    return encodingOf<T>(entity);
}

std::string topicFrameOf(const std::string& path) {
    return qor::tov::wob::detail::createFrame0(qor::tov::util::topicNameHash(path));
}

// The peer process, its output kept line by line so that a test can wait for one kind
// of line while others (samples, answers) go on arriving.
class Peer {
public:
    Peer() : process(PUBSUB_PEER, {BINDING_LIBRARY}) {}

    // Sends a command and returns its answer: the next line that starts with `answer` or
    // with "error".
    std::string ask(const std::string& command, const std::string& answer) {
        EXPECT_TRUE(process.writeLine(command)) << command;
        std::string line = next({answer, "error"});
        EXPECT_EQ(line.rfind(answer, 0), 0u) << command << " -> " << line;
        return line;
    }
    // The first line, read already or still to come within `wait`, that starts with one of
    // `prefixes`; it is taken out. "" when none came.
    std::string next(const std::vector<std::string>& prefixes, std::chrono::milliseconds wait = 10s) {
        const auto deadline = Clock::now() + wait;
        for (;;) {
            for (auto it = lines.begin(); it != lines.end(); ++it) {
                for (const auto& prefix : prefixes) {
                    if (it->rfind(prefix, 0) != 0) continue;
                    std::string line = *it;
                    lines.erase(it);
                    return line;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            std::string line;
            if (left <= 0ms || !process.readLine(line, left)) return {};
            lines.push_back(line);
        }
    }
    // The next sample that the peer's subscriber on `uri` printed: {seed, encoding}.
    std::pair<int, std::string> sample(const std::string& uri, std::chrono::milliseconds wait = 10s) {
        std::istringstream words(next({"sample " + uri + " "}, wait));
        std::string word, path, bytes;
        int seed = -1;
        words >> word >> path >> seed >> bytes;
        return {seed, unhex(bytes)};
    }
    // What the peer's most-recent-value subscriber on `uri` holds, as encodings.
    std::vector<std::string> values(const std::string& uri) {
        std::istringstream words(ask("read " + uri, "values " + uri));
        std::string word;
        std::vector<std::string> out;
        words >> word >> word;
        while (words >> word) out.push_back(unhex(word));
        return out;
    }
    void kill() { process.kill(SIGKILL); }

private:
    qor::tov::test::ChildProcess process;
    std::deque<std::string> lines;
};

// Waits for `condition`, doing `step` before each test of it (a publish, say).
template <class Step, class Condition>
bool until(Step step, Condition condition, std::chrono::milliseconds wait = 20s) {
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
        step();
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class PubSubTest : public testing::Test {
protected:
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }  // a peer that died must not end the test

    std::string uri(const std::string& path) const { return "wob://127.0.0.1:" + std::to_string(port) + path; }

    template <class T>
    std::unique_ptr<qor::tov::ps::Publisher<T>> publisher(const std::string& type, const std::string& path) {
        return std::unique_ptr<qor::tov::ps::Publisher<T>>(library.publisher<T>(type)(uri(path), {}, {}, tov));
    }
    template <class T>
    std::unique_ptr<qor::tov::ps::Subscriber<T>> subscriber(const std::string& type, const std::string& path,
                                                            const qor::tov::Tov::Properties& properties = {}) {
        return std::unique_ptr<qor::tov::ps::Subscriber<T>>(
            library.subscriber<T>(type)(uri(path), {}, properties, tov));
    }
    template <class T>
    std::unique_ptr<qor::tov::ps::MrvSubscriber<T>> mrvSubscriber(const std::string& type, const std::string& path) {
        return std::unique_ptr<qor::tov::ps::MrvSubscriber<T>>(library.mrvSubscriber<T>(type)(uri(path), {}, {}, tov));
    }
    // Lets the peer publish samples of `seed` on `uri` until `arrived`.
    template <class Condition>
    bool publishUntil(Peer& peer, const std::string& path, int seed, Condition arrived) {
        return until([&] { peer.ask("publish " + uri(path) + " " + std::to_string(seed) + " 1", "published"); },
                     arrived);
    }

    BindingLibrary library{BINDING_LIBRARY};
    const int port = testsupport::serverPort();
    std::shared_ptr<WobTov> tov = std::make_shared<WobTov>();
};

// ---- every entity type, to both kinds, in two other processes -----------------------------

class EveryTypeTest : public PubSubTest {
protected:
    // Publishes seeds 1..5 of T from this process once both peers receive samples of its
    // topic, then checks that they arrived whole and in order.
    template <class T>
    void check(const std::string& type) {
        SCOPED_TRACE(type);
        const std::string path = "/types/" + type, topic = uri(path);
        ASSERT_EQ(queued.ask("sub " + type + " " + topic, "ok"), "ok " + topic);
        ASSERT_EQ(mrv.ask("mrv " + type + " " + topic, "ok"), "ok " + topic);
        auto pub = publisher<T>(type, path);
        auto publish = [&](int seed) {
            auto entity = pub->createDataEntity();
            samples::fill<T>(*entity, seed);
            pub->publish(static_cast<double>(seed), *entity, 5s);
        };
        // Slow joiners: seed 0 until both have seen one.
        bool queuedJoined = false;
        ASSERT_TRUE(until([&] { publish(0); },
                          [&] {
                              queuedJoined = queuedJoined || queued.sample(topic, 20ms).first == 0;
                              const auto values = mrv.values(topic);
                              return queuedJoined && values.size() == 1 && values[0] == filledEncoding<T>(0);
                          }));
        for (int seed = 1; seed <= 5; ++seed) publish(seed);
        int expected = 1;
        while (expected <= 5) {
            auto [seed, bytes] = queued.sample(topic);
            ASSERT_GE(seed, 0) << "sample " << expected << " did not arrive";
            if (seed == 0) continue;  // a late warm-up sample
            ASSERT_EQ(seed, expected);
            EXPECT_EQ(bytes, filledEncoding<T>(seed));
            typename samples::BindingOf<T>::type decoded, sent;
            ASSERT_TRUE(decoded.fromByteArray(bytes));
            samples::fill<T>(sent, seed);
            EXPECT_TRUE(samples::sameFields<T>(decoded, sent));
            ++expected;
        }
        std::vector<std::string> values;
        ASSERT_TRUE(until([] {},
                          [&] {
                              values = mrv.values(topic);
                              return values.size() == 1 && values[0] == filledEncoding<T>(5);
                          }))
            << "the most-recent-value subscriber does not hold seed 5";
        ++checked;
    }

    Peer queued, mrv;
    int checked = 0;
};

TEST_F(EveryTypeTest, SamplesOfEveryTypeArriveWholeAndInOrderAtBothKinds) {
#define CHECK_TYPE(Name, Hash) check<cc::Name>(#Name);
    TOV_CC_ENTITIES(CHECK_TYPE)
#undef CHECK_TYPE
    EXPECT_EQ(checked, 13);
}

// ---- the queued subscriber's operations on samples from the network -----------------------

class QueuedOperationsTest : public PubSubTest {
protected:
    void SetUp() override {
        ASSERT_EQ(peer.ask("pub ConfigurationValue " + uri("/values"), "ok"), "ok " + uri("/values"));
        sub = subscriber<Value>("ConfigurationValue", "/values");
        // Seed 100 (source time 100 s): the samples after it are updates of the stream.
        ASSERT_TRUE(publishUntil(peer, "/values", 100, [&] { return !sub->read(0).empty(); }));
        std::this_thread::sleep_for(50ms);
        sub->read(0);  // late warm-up samples
    }
    void publish(int seed, int count = 1) {
        peer.ask("publish " + uri("/values") + " " + std::to_string(seed) + " " + std::to_string(count), "published");
    }
    static int seedOf(const qor::tov::ps::DataEvent<Value>& event) {
        return static_cast<int>(event.getSourceTimestamp());
    }
    static bool isFilled(const std::shared_ptr<Value>& value, int seed) {
        return value && encodingOf<Value>(*value) == filledEncoding<Value>(seed);
    }

    Peer peer;
    std::unique_ptr<qor::tov::ps::Subscriber<Value>> sub;
};

TEST_F(QueuedOperationsTest, ReadsFilteredReadsPollsAndSubscriptionsWorkOnNetworkSamples) {
    using qor::tov::ps::DataEvent;
    using qor::tov::ps::DataEventFilter;
    // A filtered read that waits for three updates.
    publish(1, 3);
    std::vector<std::shared_ptr<DataEvent<Value>>> events;
    const DataEventFilter<Value> updates(nullptr, qor::tov::ps::ALIVE, {qor::tov::ps::INSTANCE_UPDATED});
    ASSERT_EQ(sub->readDataEvents(updates, events, 3, 10s), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(seedOf(*events[i]), i + 1);
        EXPECT_TRUE(isFilled(events[i]->getData(), i + 1));
    }

    // A synchronous subscription, its callbacks run by poll on this thread.
    {
        std::vector<int> seeds;
        auto subscription = sub->subscribe(
            {}, [&](qor::tov::ps::Subscriber<Value>&, const DataEvent<Value>& e) { seeds.push_back(seedOf(e)); });
        publish(4, 2);
        EXPECT_EQ(sub->poll(2, 10s), 2u);
        EXPECT_EQ(seeds, (std::vector<int>{4, 5}));
    }

    // An asynchronous listener, called on the transport core's thread; it takes the samples.
    {
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<int> seeds;
        auto subscription = sub->subscribeAsync({}, [&](qor::tov::ps::Subscriber<Value>&, const DataEvent<Value>& e) {
            std::lock_guard<std::mutex> lock(mutex);
            seeds.push_back(seedOf(e));
            arrived.notify_all();
        });
        publish(6, 2);
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return seeds.size() == 2; }));
        EXPECT_EQ(seeds, (std::vector<int>{6, 7}));
    }
    EXPECT_TRUE(sub->read(0).empty());

    // A notifier: told of the sample, which stays queued for a plain read.
    {
        std::atomic<int> told{0};
        auto subscription = sub->subscribeAsync({}, [&](qor::tov::ps::Subscriber<Value>&) { ++told; });
        publish(8);
        ASSERT_TRUE(until([] {}, [&] { return told.load() == 1; }));
        auto values = sub->read(0);
        ASSERT_EQ(values.size(), 1u);
        EXPECT_TRUE(isFilled(values[0], 8));
    }

    // A loaned read.
    publish(9);
    std::shared_ptr<qor::tov::ps::LoanedDataEntity<Value>> loaned;
    ASSERT_TRUE(until([] {}, [&] { return (loaned = sub->loanedRead()) != nullptr; }));
    EXPECT_EQ(encodingOf<Value>(loaned->getData()), filledEncoding<Value>(9));
}

// ---- type hashes --------------------------------------------------------------------------

// The two list types of tree nodes share one wire layout, so a sample of one decodes as
// the other: only the type hash tells them apart.
TEST_F(PubSubTest, WrongTypeHashIsRefusedUnlessTheCheckIsDisabled) {
    Peer peer;
    ASSERT_EQ(peer.ask("pub ConfigurationClassList " + uri("/lists"), "ok"), "ok " + uri("/lists"));
    qor::tov::test::CapturedLogger log("qes.tov.wob.subscriber", log4cplus::ERROR_LOG_LEVEL);
    auto checked = subscriber<cc::MetadataClassList>("MetadataClassList", "/lists");
    auto unchecked =
        subscriber<cc::MetadataClassList>("MetadataClassList", "/lists", {{"wob.ps.disableTypeHashCheck", "true"}});
    std::vector<std::shared_ptr<cc::MetadataClassList>> got;
    // Each subscriber joins on its own connection: publish until both have had samples.
    ASSERT_TRUE(publishUntil(peer, "/lists", 3, [&] {
        if (got.empty()) got = unchecked->read(0);
        return !got.empty() && !log->lines().empty();
    }));
    EXPECT_EQ(encodingOf<cc::MetadataClassList>(*got[0]), filledEncoding<cc::ConfigurationClassList>(3));
    EXPECT_TRUE(checked->read(0).empty());
    const std::string text = "Failed to process message. msg:Remote data entity type hash does not match (" +
                             std::to_string(static_cast<std::int32_t>(cc::MetadataClassList::typeHash)) +
                             " != " + std::to_string(static_cast<std::int32_t>(cc::ConfigurationClassList::typeHash)) +
                             ").";
    for (const auto& line : log->lines()) EXPECT_EQ(line.text, text);
}

// ---- starting order, a publisher that dies --------------------------------------------------

TEST_F(PubSubTest, SubscribersStartedBeforeThePublisherReceiveOnceItIsUpAndAfterItRestarts) {
    auto queued = subscriber<Value>("ConfigurationValue", "/restart");
    auto mrv = mrvSubscriber<Value>("ConfigurationValue", "/restart");
    auto holds = [&](int seed) {
        auto values = mrv->readMostRecent(0ms);
        return values.size() == 1 && encodingOf<Value>(*values[0]) == filledEncoding<Value>(seed);
    };
    auto queuedGot = [&](int seed) {
        bool found = false;
        for (const auto& value : queued->read(0))
            found = found || encodingOf<Value>(*value) == filledEncoding<Value>(seed);
        return found;
    };
    bool queuedSeen = false;
    {
        Peer first;
        ASSERT_EQ(first.ask("pub ConfigurationValue " + uri("/restart"), "ok"), "ok " + uri("/restart"));
        ASSERT_TRUE(publishUntil(first, "/restart", 1, [&] {
            queuedSeen = queuedSeen || queuedGot(1);
            return queuedSeen && holds(1);
        }));
        first.kill();
    }
    Peer second;  // the same endpoint, bound afresh
    ASSERT_EQ(second.ask("pub ConfigurationValue " + uri("/restart"), "ok"), "ok " + uri("/restart"));
    queuedSeen = false;
    ASSERT_TRUE(publishUntil(second, "/restart", 2, [&] {
        queuedSeen = queuedSeen || queuedGot(2);
        return queuedSeen && holds(2);
    }));
}

// A publisher process killed while samples of it wait on the subscribers' sockets, three
// times over, each time restarted on the same endpoint. The queued subscriber's listener
// holds the core thread at the first sample of a burst until the publisher is dead and
// this process has read the end of its connections: the core then reads one turn's share
// of the waiting samples and only afterwards sees the loss, with the rest still queued.
// A reconnect at that moment would split the next message (ZeroMQ aborts); the samples
// must all be delivered, none twice, and the new publisher's reach both kinds.
TEST_F(PubSubTest, SubscribersSurvivePublisherKillsWithSamplesWaiting) {
    qor::tov::wob::detail::WobTovSettings settings;
    settings.maxMessagesPerTurn = 16;  // one turn's share well below a burst
    settings.reconnectIvlMs = 50;
    settings.reconnectIvlMaxMs = 200;
    tov = std::make_shared<WobTov>(settings);
    const std::string path = "/killed";
    auto queued = subscriber<Value>("ConfigurationValue", path);
    auto mrv = mrvSubscriber<Value>("ConfigurationValue", path);

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> seeds;  // as the queued subscriber's listener got them
    bool holdNext = false;   // the next sample holds the core thread ...
    bool holding = false;    // ... which is held now ...
    bool letGo = false;      // ... until this is set
    auto subscription =
        queued->subscribeAsync({}, [&](qor::tov::ps::Subscriber<Value>&, const qor::tov::ps::DataEvent<Value>& event) {
            if (!event.hasValidData()) return;
            std::unique_lock<std::mutex> lock(mutex);
            seeds.push_back(static_cast<int>(event.getSourceTimestamp()));
            if (!holdNext) return;
            holdNext = false;
            holding = true;
            changed.notify_all();
            changed.wait(lock, [&] { return letGo; });
            holding = false;
        });
    auto got = [&](int seed) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(seeds.begin(), seeds.end(), seed) != seeds.end();
    };
    auto holds = [&](int seed) {
        auto values = mrv->readMostRecent(0ms);
        return values.size() == 1 && encodingOf<Value>(*values[0]) == filledEncoding<Value>(seed);
    };

    constexpr int burst = 900;  // below every high-water mark on the way: none is dropped
    // A raw SUB of this test's own, never held.
    wobtest::RawSub witness("tcp://127.0.0.1:" + std::to_string(port), topicFrameOf(path));
    auto witnessGot = [&](int seed, std::chrono::milliseconds wait) {
        const auto deadline = Clock::now() + wait;
        do {
            const auto frames = witness.next(10ms);
            qor::tov::wob::rr::WobHeader header;
            if (frames.size() == 3 && header.ParseFromString(frames[1]) &&
                static_cast<int>(header.sourcetimestamp()) == seed)
                return true;
        } while (Clock::now() < deadline);
        return false;
    };
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE("publisher " + std::to_string(round));
        const int base = round * 10000;
        auto peer = std::make_unique<Peer>();
        ASSERT_EQ(peer->ask("pub ConfigurationValue " + uri(path), "ok"), "ok " + uri(path));
        // Both subscribers reach the new publisher (after the last one's kill, too).
        bool witnessJoined = false;
        ASSERT_TRUE(publishUntil(*peer, path, base - 1, [&] {
            witnessJoined = witnessJoined || witnessGot(base - 1, 0ms);
            return witnessJoined && got(base - 1) && holds(base - 1);
        }));
        if (round == 4) break;
        {
            std::lock_guard<std::mutex> lock(mutex);
            holdNext = true;
            letGo = false;
        }
        peer->ask("publish " + uri(path) + " " + std::to_string(base) + " " + std::to_string(burst), "published");
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return holding; }));
        }
        // The witness has the burst's last sample: the publisher has handed the whole
        // burst to its connections.
        ASSERT_TRUE(witnessGot(base + burst - 1, 20s)) << "the witness never got the burst's last sample";
        peer->kill();
        const bool ended = wobtest::waitConnectionsTo(port, false, 20s);
        {
            std::lock_guard<std::mutex> lock(mutex);
            letGo = true;
        }
        changed.notify_all();
        ASSERT_TRUE(ended) << "the connections to the killed publisher stay open";
        peer.reset();
        // What of the burst arrived is delivered in order, none twice, though the core saw
        // the loss after one turn's share: more than that share and the one before it.
        std::vector<int> burstSeeds;
        ASSERT_TRUE(until([] {},
                          [&] {
                              std::lock_guard<std::mutex> lock(mutex);
                              burstSeeds.clear();
                              for (int seed : seeds)
                                  if (seed >= base && seed < base + burst) burstSeeds.push_back(seed);
                              return !holding && burstSeeds.size() > 2u * settings.maxMessagesPerTurn;
                          }));
        for (std::size_t i = 0; i < burstSeeds.size(); ++i) ASSERT_EQ(burstSeeds[i], base + static_cast<int>(i));
    }
}

// ---- a subscriber deleted inside its own callback ---------------------------------------------

// The listener closes and deletes its subscriber on the transport core's thread, in the
// middle of the hand-off; the core goes on serving the other subscriber.
TEST_F(PubSubTest, SubscriberClosedAndDeletedInsideItsOwnCallback) {
    Peer peer;
    ASSERT_EQ(peer.ask("pub ConfigurationValue " + uri("/self"), "ok"), "ok " + uri("/self"));
    auto other = subscriber<Value>("ConfigurationValue", "/self");
    qor::tov::ps::Subscriber<Value>* doomed = subscriber<Value>("ConfigurationValue", "/self").release();
    ASSERT_EQ(tov->registrationCount(), 2u);
    std::atomic<bool> deleted{false};
    auto subscription =
        doomed->subscribeAsync({}, [&](qor::tov::ps::Subscriber<Value>&, const qor::tov::ps::DataEvent<Value>&) {
            if (deleted) return;
            doomed->close();
            delete doomed;
            deleted = true;
        });
    ASSERT_TRUE(publishUntil(peer, "/self", 1, [&] { return deleted.load(); }));
    EXPECT_EQ(tov->registrationCount(), 1u);
    subscription.reset();
    other->read(0);
    ASSERT_TRUE(publishUntil(peer, "/self", 2, [&] {
        for (const auto& value : other->read(0))
            if (encodingOf<Value>(*value) == filledEncoding<Value>(2)) return true;
        return false;
    }));
}

// ---- untrusted bytes ----------------------------------------------------------------------

// Malformed messages from a raw PUB in another process: each is refused with its ERROR
// line and the good sample after it arrives. An oversized frame never reaches the reader:
// ZeroMQ drops the connection and the core makes it afresh.
TEST_F(PubSubTest, MalformedMessagesAreRefusedAndTheNextGoodSampleArrives) {
    Peer peer;
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(peer.ask("rawpub " + endpoint, "ok"), "ok " + endpoint);
    qor::tov::wob::detail::WobTovSettings settings;
    settings.maxMessageSize = 64 * 1024;
    settings.reconnectIvlMs = 50;
    settings.reconnectIvlMaxMs = 200;
    tov = std::make_shared<WobTov>(settings);
    auto sub = subscriber<Value>("ConfigurationValue", "/raw");
    qor::tov::test::CapturedLogger log("qes.tov.wob.subscriber", log4cplus::ERROR_LOG_LEVEL);

    const std::string topic = topicFrameOf("/raw"), id = qor::tov::util::hexStr(topic);
    auto header = [](std::uint32_t typeHash, double stamp) {
        qor::tov::wob::rr::WobHeader h;
        h.set_typehash(typeHash);
        h.set_sourcetimestamp(stamp);
        return h.SerializeAsString();
    };
    const std::string entity = filledEncoding<Value>(1);
    auto send = [&](const std::vector<std::string>& frames) {
        std::string line = "frames";
        for (const auto& frame : frames) line += " " + (frame.rfind("big:", 0) == 0 ? frame : hex(frame));
        peer.ask(line, "sent");
    };
    auto good = [&](int seed) {
        return std::vector<std::string>{topic, header(Value::typeHash, seed), filledEncoding<Value>(seed)};
    };
    auto arrived = [&](int seed) {
        std::vector<std::shared_ptr<qor::tov::ps::DataEvent<Value>>> events;
        sub->readDataEvents({}, events, 0, 0ms);
        for (const auto& e : events)
            if (static_cast<int>(e->getSourceTimestamp()) == seed) return true;
        return false;
    };
    ASSERT_TRUE(until([&] { send(good(1000)); }, [&] { return arrived(1000); }));
    std::this_thread::sleep_for(50ms);
    sub->read(0);

    const std::string failed = "Failed to process message. msg:";
    struct Case {
        std::string name;
        std::vector<std::string> frames;
        std::string error;  // empty: no line
    };
    const std::vector<Case> cases = {
        {"one frame", {topic}, failed + "Malformed message: missing frames"},
        {"two frames", {topic, header(Value::typeHash, 1)}, failed + "Malformed message: missing frames"},
        {"four frames",
         {topic, header(Value::typeHash, 1), entity, "extra"},
         failed + "Message of more than three frames on WobSubscriber socket:" + id},
        {"six frames: a forged second sample",
         {topic, header(Value::typeHash, 1), entity, topic, header(Value::typeHash, 1), entity},
         failed + "Message of more than three frames on WobSubscriber socket:" + id},
        {"wrong topic frame",
         {topic + "!", header(Value::typeHash, 1), entity},
         "Topic Id mismatch on received frame, expected: " + id + " received: " + qor::tov::util::hexStr(topic + "!")},
        {"garbage header",
         {topic, "\x0a\xff\xff", entity},
         failed + "Parsing wobHeader failed for WobSubscriber socket:" + id},
        {"garbage entity",
         {topic, header(Value::typeHash, 1), "\x0a\xff"},
         failed + "Parsing wobDataEntity failed for WobSubscriber socket:" + id +
             ": not an encoding of ConfigurationValue"},
        {"oversized frame", {topic, header(Value::typeHash, 1), "big:" + std::to_string(256 * 1024)}, ""},
    };
    int seed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log->reset();
        send(c.frames);
        ++seed;
        ASSERT_TRUE(until([&] { send(good(seed)); }, [&] { return arrived(seed); }));
        if (c.error.empty()) {
            EXPECT_TRUE(log->lines().empty()) << log->lines()[0].text;
        } else {
            EXPECT_EQ(log->count(log4cplus::ERROR_LOG_LEVEL, c.error), 1);
            EXPECT_EQ(log->lines().size(), 1u);
        }
        std::this_thread::sleep_for(20ms);
        sub->read(0);  // good samples sent more than once
    }
}

}  // namespace
}  // namespace pubsubtest
