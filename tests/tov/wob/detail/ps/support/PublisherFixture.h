#pragma once
// Publishers under test on one endpoint of a real transport core, their samples read by
// a raw SUB of this process. An anchor publisher keeps the endpoint's PUB socket bound
// and the SUB is warmed up on it first, so that the very first sample of every
// publisher made later on the same endpoint arrives.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "icdTypes/ConfigurationControl/binding/EntitySamples.h"
#include "icdTypes/ConfigurationControl/wob/ConfigurationControlWobImpl.h"
#include "platform/wob/PeerSupport.h"
#include "qor/tov/wob/detail/WobTovSettings.h"
#include "support/ServerPort.h"
#include "tov/wob/detail/ps/WobPublisherDelegator.h"
#include "tov/wob/detail/rr/support/CaptureAppender.h"
#include "wob.pb.h"

namespace pstest {

namespace cc = qor::config::service::control;
namespace ps = qor::tov::wob::detail::ps;
using qor::tov::wob::detail::WobTov;
using qor::tov::wob::detail::WobTovSettings;
using Value = cc::ConfigurationValue;
using ValueImpl = cc::wob::ConfigurationValueImpl;
using Delegator = ps::WobPublisherDelegator<Value, ValueImpl>;
using Publisher = ps::WobPublisher<Value, ValueImpl>;
using namespace std::chrono_literals;

// One message as the SUB received it, with its header decoded when it parses.
struct Sample {
    std::vector<std::string> frames;
    qor::tov::wob::rr::WobHeader header;
    bool headerParsed = false;

    bool empty() const { return frames.empty(); }
    std::string topic() const { return frames.empty() ? std::string() : frames[0]; }
    // The sample's sequence number; a value no test expects when none arrived.
    std::uint32_t seq() const { return headerParsed ? header.sampleseq() : 0xDEADBEEFu; }
};

inline std::string topicFrameOf(const std::string& path) {
    return qor::tov::wob::detail::createFrame0(qor::tov::util::topicNameHash(path));
}

// The exception's exact class and text: publishers throw plain objects, never wrapped.
template <class E, class F>
void expectThrowsExactly(F&& call, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected \"" << text << "\"";
    } catch (const std::exception& e) {
        EXPECT_EQ(typeid(e), typeid(E)) << "thrown: " << typeid(e).name();
        EXPECT_EQ(std::string(e.what()), text);
    }
}

inline int countLines(qor::tov::test::CaptureAppender& log, log4cplus::LogLevel level, const std::string& part) {
    int n = 0;
    for (const auto& line : log.lines())
        if (line.level == level && line.text.find(part) != std::string::npos) ++n;
    return n;
}

inline WobTovSettings fixtureSettings() {
    WobTovSettings s;
    s.heartbeatRequestPeriodMs = 200;
    return s;
}

// A publisher that a test can look into: its sequence, and its dealer's view of the
// socket state. libzmq's send takes in news for the socket (a reader's progress, a
// terminated context) only about once a millisecond; settle() takes them in at once.
class ProbedPublisher : public Publisher {
public:
    using ps::WobPublisher<Value, ValueImpl>::WobPublisher;
    void startSequenceAt(std::uint32_t first) { sequence = first; }
    // Taken by close() under the publish lock: held, it keeps a close() there.
    std::mutex& instancesLock() { return instancesMutex; }
    void settle() {
        try {
            (void)dealer->get(zmq::sockopt::events);
        } catch (const zmq::error_t&) {
            // A terminated context: the next send fails, as intended.
        }
    }
};

// Whether a thread of this process sleeps (blocked on a lock or a condition).
inline bool threadSleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

class PublisherFixture : public testing::Test {
protected:
    // Polls `condition` until it holds (true) or `limit` has passed (false).
    static bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    explicit PublisherFixture(const WobTovSettings& settings = fixtureSettings())
        : tov(std::make_shared<WobTov>(settings)), sub(endpoint, "") {}

    void SetUp() override {
        anchor = makePublisher("/anchor");
        const auto anchorTopic = topicFrameOf("/anchor");
        auto value = filledValue(0);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            anchor->publish(*value, 1s);
            auto frames = sub.next(50ms);
            if (!frames.empty() && frames[0] == anchorTopic) return;
        }
        FAIL() << "the SUB never received the anchor's samples";
    }

    std::string uri(const std::string& path) const { return "wob://127.0.0.1:" + std::to_string(port) + path; }

    std::unique_ptr<Delegator> makePublisher(const std::string& path,
                                             const qor::tov::Tov::Properties& properties = {}) {
        return std::make_unique<Delegator>(uri(path), Delegator::QosList{}, properties, tov);
    }

    std::shared_ptr<ProbedPublisher> makeProbe(const std::string& path) {
        auto publisher =
            std::make_shared<ProbedPublisher>(uri(path), Publisher::QosList{}, qor::tov::Tov::Properties{}, tov);
        publisher->init();
        return publisher;
    }

    // The next sample of a publisher other than the anchor; empty after `wait`.
    Sample next(std::chrono::milliseconds wait = 10s) {
        const auto anchorTopic = topicFrameOf("/anchor");
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            Sample sample;
            if (left <= 0ms) return sample;
            sample.frames = sub.next(left);
            if (sample.frames.empty()) return sample;
            if (sample.frames[0] == anchorTopic) continue;
            if (sample.frames.size() > 1) sample.headerParsed = sample.header.ParseFromString(sample.frames[1]);
            return sample;
        }
    }

    // A filled entity that the binding made.
    static std::shared_ptr<ValueImpl> filledValue(int seed) {
        auto value = std::make_shared<ValueImpl>();
        samples::fill<Value>(*value, seed);
        return value;
    }

    const int port = testsupport::serverPort();
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
    std::shared_ptr<WobTov> tov;
    wobtest::RawSub sub;
    std::unique_ptr<Delegator> anchor;  // after tov: its dealer goes first
};

}  // namespace pstest
