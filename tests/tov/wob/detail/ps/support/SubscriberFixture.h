#pragma once
// Subscribers under test against a real transport core, and the means to feed a
// subscriber's reader exact frames: an inproc PAIR whose reading end is handed to the
// subscriber with a REGISTERED of the test's own, so that the test thread plays the
// transport core for that socket. Both subscriber kinds are described by a Kind below,
// for typed tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "icdTypes/ConfigurationControl/binding/EntitySamples.h"
#include "platform/wob/PeerSupport.h"
#include "support/ServerPort.h"
#include "qor/tov/wob/detail/WobTovSettings.h"
#include "tov/wob/detail/ps/WobMrvSubscriberDelegator.h"
#include "tov/wob/detail/ps/WobSubscriberDelegator.h"
#include "tov/wob/detail/rr/support/CaptureAppender.h"
#include "wob.pb.h"

namespace subtest {

namespace cc = qor::config::service::control;
namespace ps = qor::tov::wob::detail::ps;
using qor::tov::wob::detail::WobTov;
using qor::tov::wob::detail::WobTovEvent;
using qor::tov::wob::detail::WobTovSettings;
using Value = cc::ConfigurationValue;
using ValueImpl = cc::wob::ConfigurationValueImpl;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline std::string topicFrameOf(const std::string& path) {
    return qor::tov::wob::detail::createFrame0(qor::tov::util::topicNameHash(path));
}

inline std::string headerBytes(std::uint32_t typeHash, double sourceTimestamp = 0, std::uint32_t seq = 0) {
    qor::tov::wob::rr::WobHeader header;
    header.set_typehash(typeHash);
    header.set_sourcetimestamp(sourceTimestamp);
    header.set_sampleseq(seq);
    return header.SerializeAsString();
}

inline std::shared_ptr<ValueImpl> filledValue(int seed) {
    auto value = std::make_shared<ValueImpl>();
    samples::fill<Value>(*value, seed);
    return value;
}

inline std::string encodingOf(const ValueImpl& value) {
    std::string bytes;
    value.toByteArray(bytes);
    return bytes;
}

inline double wallSeconds() { return qor::tov::util::timestampToDouble(qor::tov::util::currentTimeMillis()); }

// Polls `condition` until it holds or `wait` has passed.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds wait = 10s) {
    const auto deadline = Clock::now() + wait;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Two ends of an inproc PAIR in a context of their own: frames written at one end are
// what the subscriber's reader reads at the other.
class Channel {
public:
    Channel() {
        static int counter = 0;
        const std::string endpoint = "inproc://sample-reader-" + std::to_string(++counter);
        writer.set(zmq::sockopt::linger, 0);
        writer.bind(endpoint);
        reader = std::make_shared<zmq::socket_t>(context, zmq::socket_type::pair);
        reader->set(zmq::sockopt::linger, 0);
        reader->connect(endpoint);
    }
    void send(const std::vector<std::string>& frames) {
        for (std::size_t i = 0; i < frames.size(); ++i)
            writer.send(zmq::buffer(frames[i]),
                        i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
    void send(zmq::message_t& frame, bool more) {
        writer.send(frame, more ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
    // Whether a frame waits at the reading end.
    bool pending() { return (reader->get(zmq::sockopt::events) & ZMQ_POLLIN) != 0; }

    zmq::context_t context;
    zmq::socket_t writer{context, zmq::socket_type::pair};
    std::shared_ptr<zmq::socket_t> reader;
};

// `call` fails with IllegalStateException `text`.
template <class Call>
void expectIllegalState(Call call, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << text;
    } catch (const qor::tov::IllegalStateException& e) {
        EXPECT_EQ(e.what(), text);
    }
}

// ---- the two kinds ---------------------------------------------------------------------

struct QueuedKind {
    using Subscriber = ps::WobSubscriber<Value, ValueImpl>;
    using Delegator = ps::WobSubscriberDelegator<Value, ValueImpl>;
    static constexpr const char* name = "WobSubscriber";
    static constexpr const char* socket = "WobSubscriber socket";
    static constexpr const char* unregistering = "Unregistering WobSubscriber from TOV: ";
    static constexpr bool logsTopicMismatch = true;
    static constexpr bool keepsLastValue = false;
    // What the application gets now, oldest first, taken out of the queue.
    template <class S>
    static std::vector<std::shared_ptr<Value>> received(S& subscriber) {
        return subscriber.read(0);
    }
    template <class S>
    static void expectRefused(S& subscriber) {
        expectIllegalState([&] { subscriber.read(0); }, "Subscriber already closed");
    }
};

struct MrvKind {
    using Subscriber = ps::WobMrvSubscriber<Value, ValueImpl>;
    using Delegator = ps::WobMrvSubscriberDelegator<Value, ValueImpl>;
    static constexpr const char* name = "WobMrvSubscriber";
    static constexpr const char* socket = "subscriber socket";
    static constexpr const char* unregistering = "Unregistering subscriber from TOV: ";
    static constexpr bool logsTopicMismatch = false;
    static constexpr bool keepsLastValue = true;
    // The store's values (a keyless type keeps the newest alone).
    template <class S>
    static std::vector<std::shared_ptr<Value>> received(S& subscriber) {
        return subscriber.readMostRecent(0ms);
    }
    template <class S>
    static void expectRefused(S& subscriber) {
        expectIllegalState([&] { subscriber.readMostRecent(0ms); }, "WobMrvSubscriber already closed");
    }
};

using BothKinds = ::testing::Types<QueuedKind, MrvKind>;

struct KindNames {
    template <class K>
    static std::string GetName(int) {
        return K::name;
    }
};

inline WobTovSettings fastSettings() {
    WobTovSettings s;
    s.heartbeatRequestPeriodMs = 200;
    s.reconnectIvlMs = 50;
    s.reconnectIvlMaxMs = 200;
    return s;
}

// A transport core, a URI on a port where nothing publishes, and the subscriber logger.
template <class K>
class SubscriberFixture : public ::testing::Test {
protected:
    using Subscriber = typename K::Subscriber;
    using Delegator = typename K::Delegator;

    std::string uri(const std::string& path = "/values") const {
        return "wob://127.0.0.1:" + std::to_string(port) + path;
    }
    std::string id(const std::string& path = "/values") const { return qor::tov::util::hexStr(topicFrameOf(path)); }
    std::shared_ptr<Subscriber> makeSubscriber(const qor::tov::Tov::Properties& properties = {},
                                               const std::string& path = "/values") {
        return std::make_shared<Subscriber>(uri(path), typename Subscriber::QosList{}, properties, tov);
    }
    std::unique_ptr<Delegator> makeDelegator(const std::string& path = "/values") {
        return std::make_unique<Delegator>(uri(path), typename Delegator::QosList{}, qor::tov::Tov::Properties{}, tov);
    }
    // Waits until the core holds `n` registrations.
    bool registrations(std::size_t n) {
        return eventually([&] { return tov->registrationCount() == n; });
    }
    int lines(log4cplus::LogLevel level, const std::string& text) { return log->count(level, text); }

    const int port = testsupport::serverPort();
    std::shared_ptr<WobTov> tov = std::make_shared<WobTov>(fastSettings());
    qor::tov::test::CapturedLogger log{"qes.tov.wob.subscriber"};
};

}  // namespace subtest
