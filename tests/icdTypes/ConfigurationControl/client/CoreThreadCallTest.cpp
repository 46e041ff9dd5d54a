// Synchronous calls made inside callbacks on a transport core's thread, over real
// transports and a real service: a subscriber's listener that asks the service each time
// a value arrives.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "icdTypes/ConfigurationControl/server/FakeServices.h"
#include "qor/tov/wob/detail/rr/WobServer.h"
#include "support/ServerPort.h"
#include "tov/wob/detail/ps/WobPublisherDelegator.h"
#include "tov/wob/detail/ps/WobSubscriberDelegator.h"
#include "tov/wob/detail/rr/support/CaptureAppender.h"

namespace {

using namespace std::chrono_literals;
namespace control = ::qor::config::service::control;
namespace ps = ::qor::tov::wob::detail::ps;
using ::qor::tov::wob::detail::WobTov;
using Value = control::ConfigurationValue;
using ValueImpl = control::wob::ConfigurationValueImpl;
using Clock = std::chrono::steady_clock;

std::vector<std::shared_ptr<::qor::tov::rr::qos::QoS>> replyTime(std::chrono::milliseconds ms) {
    return {std::make_shared<::qor::tov::rr::qos::ReplyTime>(ms)};
}

struct Outcome {
    std::string sameTransport;  // what heartbeat() through the subscriber's transport did
    std::chrono::milliseconds took;
    std::string otherTransport;  // and through a client of another transport
};

// The listener runs on the subscriber's core thread, which alone would deliver the reply
// to a client of that transport: the call fails at once, the transport goes on
// delivering, and a client of another transport is answered from there.
TEST(CoreThreadCallTest, ListenerIsRefusedAtOnceOnItsOwnTransportAndAnsweredThroughAnother) {
    auto serverTov = std::make_shared<::qor::tov::Tov>("core-thread-test");
    ::qor::tov::wob::detail::rr::WobServer server{"tcp://127.0.0.1:*"};
    generated_wob_Server_registerService_qor_config_service_control_ConfigurationServiceControl(
        server, std::make_shared<servertest::FakeSyncService>(), "config", "", serverTov);
    const std::string serviceUri = "wob://" + server.endpoint().substr(std::string("tcp://").size()) + "/config";

    auto subscribing = std::make_shared<WobTov>();
    auto other = std::make_shared<WobTov>();
    std::unique_ptr<control::ConfigurationServiceControlSync> same(
        generated_wob_Client_qor_config_service_control_ConfigurationServiceControlSync(serviceUri, replyTime(5000ms),
                                                                                        {}, subscribing));
    std::unique_ptr<control::ConfigurationServiceControlSync> remote(
        generated_wob_Client_qor_config_service_control_ConfigurationServiceControlSync(serviceUri, replyTime(5000ms),
                                                                                        {}, other));
    const std::string topic = "wob://127.0.0.1:" + std::to_string(testsupport::serverPort()) + "/values";
    ps::WobPublisherDelegator<Value, ValueImpl> publisher(topic, {}, {}, other);
    ps::WobSubscriberDelegator<Value, ValueImpl> subscriber(topic, {}, {}, subscribing);
    ::qor::tov::test::CapturedLogger log("qes.tov.wob.client", log4cplus::ERROR_LOG_LEVEL);

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Outcome> outcomes;
    auto subscription = subscriber.subscribeAsync(
        ::qor::tov::ps::DataEventFilter<Value>(),
        ::qor::tov::ps::Subscriber<Value>::EventCallback([&](auto&, const auto&) {
            Outcome outcome;
            const auto started = Clock::now();
            try {
                same->heartbeat();
                outcome.sameTransport = "answered";
            } catch (const ::qor::tov::IllegalStateException& e) {
                outcome.sameTransport = e.what();
            } catch (const std::exception& e) {
                outcome.sameTransport = std::string("other: ") + e.what();
            }
            outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
            try {
                outcome.otherTransport = remote->heartbeat() ? "true" : "false";
            } catch (const std::exception& e) {
                outcome.otherTransport = e.what();
            }
            std::lock_guard<std::mutex> lock(mutex);
            outcomes.push_back(outcome);
            arrived.notify_all();
        }));

    // Published until three samples reached the listener (the first may come before the
    // subscriber's connection is up and be lost).
    const auto deadline = Clock::now() + 30s;
    auto value = std::make_shared<ValueImpl>();
    samples::fill<Value>(*value, 1);
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (outcomes.size() < 3 && Clock::now() < deadline) {
            lock.unlock();
            publisher.publish(*value, 1s);
            lock.lock();
            arrived.wait_for(lock, 50ms, [&] { return outcomes.size() >= 3; });
        }
    }
    subscription->close();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(outcomes.size(), 3u);
    const std::string refusal =
        "Synchronous call heartbeat refused: made on the transport core's thread (in a listener or callback of the"
        " transport that serves this client), which alone delivers its reply, so it would never end; make the call"
        " through an asynchronous client there";
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.sameTransport, refusal);
        EXPECT_LT(outcome.took.count(), 4000);  // no reply time-out (5000 ms) was waited for
        EXPECT_EQ(outcome.otherTransport, "true");
    }
    EXPECT_EQ(log->count(log4cplus::ERROR_LOG_LEVEL, refusal), static_cast<int>(outcomes.size()));
    EXPECT_TRUE(same->heartbeat());  // off that thread the same client is served
}

}  // namespace
