// Client and server of the telemetry-management binding in two processes over TCP
// loopback, through the exported entry points.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "icdTypes/QesTelemetryManagement/support/TelemetryTestSupport.h"
#include "qor/tov/rr/qos/QoS.h"
#include "qor/tov/util/tracing/Tracing.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "qor/tov/wob/detail/rr/WobServer.h"
#include "support/FutureOutcome.h"
#include "support/ServerPort.h"
#include "support/ServerProcess.h"

namespace {

using namespace telemetrytest;
using testsupport::expectFailure;
using testsupport::failureOf;
using testsupport::ServerProcess;
using QosList = std::vector<std::shared_ptr<::qor::tov::rr::qos::QoS>>;
using std::chrono::milliseconds;

// Picks the server's behaviour by the service name or by the first identifier of a
// refreshConfigurations call, then checks what the client's future or throw delivers. The
// fixture's tests share one server process, while each test has its own transport and makes its
// clients on it. The reply-limit test runs its server in this process with a fake service that can
// hold a call back, and the restart test has a process of its own to kill. Failures are mostly
// compared as text, where an empty string from failureOf stands for a call that completed.
QosList replyTime(int ms) { return {std::make_shared<::qor::tov::rr::qos::ReplyTime>(milliseconds(ms))}; }

struct TelemetryE2eTest : ::testing::Test {
    static void SetUpTestSuite() { server = new ServerProcess(TELEMETRY_E2E_SERVER, testsupport::serverPort()); }
    static void TearDownTestSuite() {
        // The suite hooks run again under --gtest_repeat; SetUpTestSuite then stores a new process
        // in the cleared pointer.
        delete server;
        server = nullptr;
    }

    // gtest builds a new fixture object for each test, so no transport is carried from one test to
    // the next. Within a test, both client makers hand out stubs on this same one.
    std::shared_ptr<::qor::tov::wob::detail::WobTov> transport = std::make_shared<::qor::tov::wob::detail::WobTov>();

    // The entry point returns a raw pointer that the unique_ptr takes over. The default reply time
    // of 5000 ms is longer than the 4000 ms the server takes for "slow", so a test that wants a
    // time-out must pass a shorter one.
    std::unique_ptr<management::TelemetryServiceManagementAsync> asyncClient(const std::string& service,
                                                                             const QosList& qos = replyTime(5000)) {
        return std::unique_ptr<management::TelemetryServiceManagementAsync>(
            generated_wob_Client_qor_telemetry_management_TelemetryServiceManagementAsync(server->uri(service), qos, {},
                                                                                          transport));
    }
    // Same ownership as asyncClient, but here a failure is thrown by the call itself and not kept
    // in a future.
    std::unique_ptr<management::TelemetryServiceManagementSync> syncClient(const std::string& service,
                                                                           const QosList& qos = replyTime(5000)) {
        return std::unique_ptr<management::TelemetryServiceManagementSync>(
            generated_wob_Client_qor_telemetry_management_TelemetryServiceManagementSync(server->uri(service), qos, {},
                                                                                         transport));
    }

    static ServerProcess* server;
};
ServerProcess* TelemetryE2eTest::server = nullptr;

// The server answers "echo" with the declared exception whose stack is what it received.
Ids echoed(const std::function<void()>& call) {
    try {
        call();
    } catch (const QesSerializableException& e) {
        return e.getQesExceptionStack();
    }
    // A call that completes yields this marker, which differs from the identifiers sent, so the
    // caller's comparison fails. An exception of another type is not caught here and ends the
    // test.
    return {"no exception"};
}

TEST_F(TelemetryE2eTest, BothOperationsOfBothServicesThroughBothClients) {
    // The first entry selects the mode. The empty string and the repeated "capture-1" would show
    // an entry dropped, merged or moved on the way there or back.
    const Ids ids = {"echo", "capture-1", "", "capture-1"};
    for (const char* service : {"async", "sync"}) {
        SCOPED_TRACE(service);
        auto async = asyncClient(service);
        auto all = async->refreshAllConfigurations();
        EXPECT_EQ(failureOf(all), "");
        // "a" is no mode the server knows, so the call falls through to plain completion.
        auto some = async->refreshConfigurations({"a", "b"});
        EXPECT_EQ(failureOf(some), "");
        // get() belongs inside the lambda: the exception surfaces there, and echoed can only catch
        // what is thrown while it runs the call.
        EXPECT_EQ(echoed([&] { async->refreshConfigurations(ids).get(); }), ids);

        auto sync = syncClient(service);
        EXPECT_NO_THROW(sync->refreshAllConfigurations());
        // An empty list is a valid request; the server then takes "" as the mode and completes.
        EXPECT_NO_THROW(sync->refreshConfigurations({}));
        EXPECT_EQ(echoed([&] { sync->refreshConfigurations(ids); }), ids);
    }
}

TEST_F(TelemetryE2eTest, DeclaredExceptionArrivesWithAllTenAttributes) {
    for (const char* service : {"async", "sync"}) {
        SCOPED_TRACE(service);
        try {
            syncClient(service)->refreshConfigurations({"declared"});
            ADD_FAILURE() << "no exception";
        } catch (const QesSerializableException& e) {
            // what() gives the name of the exception type; the sample message is one of the
            // attributes compared next.
            EXPECT_STREQ(e.what(), "::qor::error::icd::QesSerializableException");
            expectAttributes(e, sampleAttributes());
        }
        auto client = asyncClient(service);
        // The call stands outside the try: the asynchronous client has to report the exception
        // through the future, and a throw right here would fail the test.
        auto future = client->refreshConfigurations({"declared"});
        try {
            future.get();
            ADD_FAILURE() << "no exception";
        } catch (const QesSerializableException& e) {
            expectAttributes(e, sampleAttributes());
        }
    }
}

TEST_F(TelemetryE2eTest, CompletionCodesBecomeTheirExceptions) {
    using ::qor::tov::UnhandledRemoteException;
    auto async = asyncClient("async");
    expectFailure<UnhandledRemoteException>(async->refreshConfigurations({"crash"}), "Code:7 Message:disk full",
                                            "7 failed future");
    expectFailure<UnhandledRemoteException>(async->refreshConfigurations({"throw"}), "Code:7 Message:thrown at once",
                                            "7 synchronous throw");
    // The server takes the future of a temporary promise that is destroyed without a value. The
    // expected text is read from Boost, so it follows the wording of the library in use.
    expectFailure<UnhandledRemoteException>(async->refreshConfigurations({"broken"}),
                                            std::string("Code:7 Message:") + boost::broken_promise().what(),
                                            "7 broken promise");
    // Still an asynchronous client; only the implementation behind the service "sync" is
    // synchronous.
    auto sync = asyncClient("sync");
    // A TimeoutException thrown by the implementation reaches the caller as an unhandled remote
    // failure, so it can't be confused with the client's own reply time-out.
    expectFailure<UnhandledRemoteException>(sync->refreshConfigurations({"timeout"}), "Code:7 Message:timeout",
                                            "7 middleware exception of a synchronous implementation");
    // The server throws an int, which has no what(), hence the fixed text.
    expectFailure<UnhandledRemoteException>(sync->refreshConfigurations({"foreign"}), "Code:7 Message:Unknown",
                                            "7 not a standard exception");
    expectFailure<::qor::tov::HashMismatchException>(asyncClient("hash")->refreshAllConfigurations(),
                                                     "Code:9 Message:type hash mismatch", "9");
    expectFailure<::qor::tov::TovException>(asyncClient("garbage")->refreshAllConfigurations(),
                                            "Code:4 Message:Invalid Request: Request parsing failed", "4");
    expectFailure<::qor::tov::TovException>(asyncClient("unset")->refreshConfigurations({"a"}),
                                            "Code:6 Message:Unknown error message", "6");
    // A service the server does not know is answered by the transport itself.
    expectFailure<::qor::tov::TovException>(asyncClient("nobody")->refreshAllConfigurations(),
                                            "Code:6 Message:Unknown service", "6 from the transport");
}

TEST_F(TelemetryE2eTest, CompletionsFromAnotherThread) {
    auto client = asyncClient("async");
    std::vector<::qor::tov::future<void>> calls;
    // All twenty calls are sent before the first is waited for. "later0" to "later19" match the
    // server's prefix test, and each is completed by its own thread after 20 ms, so replies may
    // arrive in another order than the calls.
    for (int i = 0; i < 20; ++i) calls.push_back(client->refreshConfigurations({"later" + std::to_string(i)}));
    for (auto& call : calls) EXPECT_EQ(failureOf(call), "");
}

TEST_F(TelemetryE2eTest, SlowServerHitsTheReplyTimeout) {
    auto client = syncClient("async", replyTime(1000));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client->refreshConfigurations({"slow"}), ::qor::tov::TimeoutException);
    // The server needs 4000 ms for "slow". Ending sooner shows that the 1000 ms reply time ended
    // the call and not the server.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    // The client goes on working; the late reply is dropped when it comes.
    EXPECT_NO_THROW(client->refreshAllConfigurations());
}

TEST_F(TelemetryE2eTest, TraceContextReachesTheServerSpan) {
    ::qor::tov::util::tracing::setTracingEnabled(true);
    auto client = asyncClient("async");
    // Tracing has to be on while the call is issued, since the trace context travels with the
    // request. It is off again before the first check, so a failure below can't leave it on for
    // later tests.
    auto future = client->refreshConfigurations({"trace"});
    ::qor::tov::util::tracing::setTracingEnabled(false);
    try {
        future.get();
        ADD_FAILURE() << "no exception";
    } catch (const QesSerializableException& e) {
        // In "trace" mode the server puts its span's name into the message and the span's parent
        // into the details.
        EXPECT_EQ(e.getQesMessage(), "TelemetryServiceManagement::refreshConfigurations");
        // A W3C traceparent made by this process's client span.
        EXPECT_EQ(e.getQesDetails().size(), 55u);
        // The length of 55 is 2 + 32 + 16 + 2 hex digits and three dashes. Without a server span
        // the details would be empty and both checks would fail.
        EXPECT_EQ(e.getQesDetails().rfind("00-", 0), 0u);
    }
}

// A reply over the message limit (here a declared exception with large attributes) would
// make the client's ZeroMQ drop the connection with every call in flight on it. The
// caller gets code 7 naming the size and the limit instead; a call in flight on the same
// stub gets its own reply, and the connection is never lost: the next call needs no
// reconnect. In this process, with a small limit on both sides.
TEST(TelemetryReplyLimitTest, OversizedReplyFailsItsCallAloneAndTheConnectionStays) {
    ::qor::tov::wob::detail::WobTovSettings settings;
    // 64 * 1024 is the 65536 named in the expected message. The same settings go to the server and
    // to the client's transport.
    settings.maxMessageSize = 64 * 1024;
    auto tov = std::make_shared<::qor::tov::Tov>("reply-limit");
    ::qor::tov::wob::detail::rr::WobServer server("tcp://127.0.0.1:*", settings);
    auto service = std::make_shared<FakeAsyncService>();
    std::mutex heldMutex;
    std::condition_variable holding;
    // Empty until the "hold" call reaches the implementation, then the promise of that call. It is
    // guarded by heldMutex, as the server thread fills it and the test completes it.
    std::optional<::qor::tov::promise<void>> held;
    service->on_refreshConfigurations = [&](const Ids& ids) {
        if (ids.front() == "hold") {
            std::lock_guard<std::mutex> lock(heldMutex);
            // Notifying before the promise exists loses nothing: the waiter must take heldMutex to
            // test its condition, and that is free only after emplace has run.
            holding.notify_all();
            return held.emplace().get_future();
        }
        QesSerializableException::Attributes large = sampleAttributes();
        // 102400 characters in one attribute are over the limit of 65536 by themselves.
        large.qesDetails.assign(100 * 1024, 'd');
        return failedWith(QesSerializableException(large));
    };
    generated_wob_Server_registerService_qor_telemetry_management_AsyncTelemetryServiceManagement(server, service,
                                                                                                  "limited", "", tov);
    const std::string endpoint = server.endpoint();
    const std::string uri = "wob://" + endpoint.substr(endpoint.find("//") + 2) + "/limited";

    auto transport = std::make_shared<::qor::tov::wob::detail::WobTov>(settings);
    std::unique_ptr<management::TelemetryServiceManagementAsync> client(
        generated_wob_Client_qor_telemetry_management_TelemetryServiceManagementAsync(uri, replyTime(10000), {},
                                                                                      transport));
    std::atomic<int> disconnects{0};
    // Registered before connecting, and only calls with false are counted, so the first connect
    // leaves the counter at 0.
    auto unregister = client->registerConnectionListener([&](bool connected) { disconnects += connected ? 0 : 1; });
    ASSERT_EQ(client->asyncConnect().wait_for(boost::chrono::seconds(10)), boost::future_status::ready);

    auto inFlight = client->refreshConfigurations({"hold"});
    {
        std::unique_lock<std::mutex> lock(heldMutex);
        // Returning from this wait proves that the call is in flight on the server. It must be an
        // ASSERT: the promise is used below, and an empty optional has none.
        ASSERT_TRUE(holding.wait_for(lock, std::chrono::seconds(10), [&] { return held.has_value(); }));
    }
    auto large = client->refreshConfigurations({"large"});
    const std::string failure = failureOf(large);
    // The match keeps iterators into failure, so that string has to be a named variable that lives
    // as long.
    std::smatch size;
    EXPECT_TRUE(std::regex_match(
        failure, size, std::regex("Code:7 Message:Reply of ([0-9]+) bytes exceeds the message limit of 65536 bytes")))
        << failure;
    // A match has two entries, the whole text and the captured number; a failed match has none,
    // and there would be nothing to convert.
    if (size.size() == 2) {
        EXPECT_GT(std::stoul(size[1]), 100u * 1024u);
    }

    {
        std::lock_guard<std::mutex> lock(heldMutex);
        // Completed only after the oversized reply has failed its own call, so success here shows
        // that the earlier call outlived it.
        held->set_value();
    }
    EXPECT_EQ(failureOf(inFlight), "");
    auto next = client->refreshAllConfigurations();
    EXPECT_EQ(failureOf(next), "");
    // Without this count, a connection that was dropped and quickly made again could pass
    // unnoticed.
    EXPECT_EQ(disconnects.load(), 0);
    unregister();
    client->close();
}

// Its own server process: killed with calls in flight, then started again on its port.
TEST(TelemetryE2eRestartTest, KilledServerEndsEveryCallAndRestartServesAgain) {
    const uint16_t port = static_cast<uint16_t>(testsupport::serverPort());
    ServerProcess server(TELEMETRY_E2E_SERVER, port);
    auto transport = std::make_shared<::qor::tov::wob::detail::WobTov>();
    std::unique_ptr<management::TelemetryServiceManagementAsync> client(
        generated_wob_Client_qor_telemetry_management_TelemetryServiceManagementAsync(server.uri("async"),
                                                                                      replyTime(2000), {}, transport));
    ASSERT_EQ(client->asyncConnect().wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
    std::vector<::qor::tov::future<void>> calls;
    // The server would need 4000 ms for each of these, so none can have completed when it is
    // killed about 200 ms later.
    for (int i = 0; i < 16; ++i) calls.push_back(client->refreshConfigurations({"slow"}));
    std::this_thread::sleep_for(milliseconds(200));
    server.kill();
    for (auto& call : calls) {
        // Which of the two comes first is open: the client notices the lost connection, or the
        // 2000 ms reply time runs out. An empty text, meaning success, is not accepted.
        const std::string failure = failureOf(call);
        EXPECT_TRUE(failure == "Client disconnected" || failure == "timeout") << failure;
    }
    server.start();
    bool served = false;
    // The same stub has to find the new process, so early attempts may fail. The pauses alone give
    // it up to 20 * 250 ms = 5 s, and a failed call adds its own waiting time.
    for (int attempt = 0; attempt < 20 && !served; ++attempt) {
        auto call = client->refreshAllConfigurations();
        served = failureOf(call) == "";
        if (!served) std::this_thread::sleep_for(milliseconds(250));
    }
    EXPECT_TRUE(served);
    // The loop used the other operation; this shows that calls with identifiers work again too.
    auto again = client->refreshConfigurations({"again"});
    EXPECT_EQ(failureOf(again), "");
}

}  // namespace
