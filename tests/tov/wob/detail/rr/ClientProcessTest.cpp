// A client over the real transport calling a raw ROUTER in another process.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "icdTypes/ConfigurationControl/wob/ConfigurationControlWobImpl.h"
#include "platform/wob/PeerSupport.h"
#include "qor/tov/rr/qos/QoS.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "support/ServerPort.h"
#include "tov/wob/detail/rr/support/CaptureAppender.h"

// Starts a peer process for each test, points an asynchronous client at the peer's port over a
// real transport, and checks how one call ends. The port is picked first and handed to both sides,
// and the mode word passed to the peer selects the scenario. Each test bounds its waits on futures
// at 10 seconds, then reads the peer's exit code, so a failure on either side shows.
extern char** environ;

namespace {

namespace control = qor::config::service::control;

// Owns the child process. A pid of -1 means there is nothing left to kill or reap.
struct Peer {
    pid_t pid = -1;
    Peer(int port, const char* mode) {
        std::string portText = std::to_string(port);
        // posix_spawn takes an array of mutable char pointers ended by a null. portText is a named
        // local because the array points into its buffer.
        std::vector<char*> args{const_cast<char*>(RR_ROUTER_PEER), portText.data(), const_cast<char*>(mode), nullptr};
        EXPECT_EQ(posix_spawn(&pid, RR_ROUTER_PEER, nullptr, nullptr, args.data(), environ), 0);
    }
    // Blocks without a limit until the child ends. A child ended by a signal yields -1, so a crash
    // cannot pass for exit code 0. Clearing pid keeps the destructor from signalling a process
    // that has already been reaped.
    int exitCode() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Peer() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

using AsyncClient = control::wob::ConfigurationServiceControlAsyncImpl<control::ConfigurationServiceControlAsync>;

TEST(ClientProcess, CallGoesOutAsThreeFramesAndItsReplyCompletesTheFuture) {
    const int port = testsupport::serverPort();
    Peer peer(port, "answer");
    auto transport = std::make_shared<qor::tov::wob::detail::WobTov>();
    {
        AsyncClient client("wob://127.0.0.1:" + std::to_string(port) + "/config", {}, {}, transport);
        // A call made before the peer listens would be failed by the first DISCONNECTED.
        auto connected = client.asyncConnect();
        ASSERT_EQ(connected.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
        auto result = client.heartbeat();
        ASSERT_EQ(result.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
        EXPECT_TRUE(result.get());
    }
    EXPECT_EQ(peer.exitCode(), 0);
}

TEST(ClientProcess, DeadPeerEndsTheCallAndNeverHangs) {
    const int port = testsupport::serverPort();
    Peer peer(port, "die");
    auto transport = std::make_shared<qor::tov::wob::detail::WobTov>();
    // The 2000 ms reply time is well below the 10 second wait, so a call ended by its time-out
    // still completes the future in time.
    AsyncClient client("wob://127.0.0.1:" + std::to_string(port) + "/config",
                       {std::make_shared<qor::tov::rr::qos::ReplyTime>(std::chrono::milliseconds(2000))}, {},
                       transport);
    auto result = client.getMetadataClass("any");
    ASSERT_EQ(result.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
    try {
        result.get();
        FAIL() << "expected the call to fail";
    } catch (const qor::tov::TovException& e) {
        const std::string text = e.what();
        // Either ending is accepted, because the test does not control whether the disconnection
        // or the time-out comes first.
        EXPECT_TRUE(text == "Client disconnected" || text == "timeout") << text;
    }
    EXPECT_EQ(peer.exitCode(), 0);
}

// A host name that ZeroMQ will not connect to, in a well-formed URI: the core refuses the
// registration at once, and what the client's creation throws and logs says where and
// why; on the core thread too, where the client does not wait for the core.
TEST(ClientProcess, RefusedRegistrationFailsAtOnceNamingTheEndpointAndTheCause) {
    const std::string port = std::to_string(testsupport::serverPort());
    const std::string refusal = "tcp://bad+host:" + port + ": Invalid argument";
    const std::string text = "ClientAsyncImpl did not receive registered event: " + refusal;
    auto transport = std::make_shared<qor::tov::wob::detail::WobTov>();
    qor::tov::test::CapturedLogger log("qes.tov.wob.client", log4cplus::ERROR_LOG_LEVEL);
    qor::tov::test::CapturedLogger core("qes.tov.wob.core", log4cplus::ERROR_LOG_LEVEL);
    auto attempt = [&](const char* where) {
        SCOPED_TRACE(where);
        const auto started = std::chrono::steady_clock::now();
        try {
            AsyncClient client("wob://bad+host:" + port + "/config", {}, {}, transport);
            ADD_FAILURE() << "no exception";
        } catch (const qor::tov::TovException& e) {
            EXPECT_EQ(typeid(e), typeid(qor::tov::TovException));
            EXPECT_EQ(e.what(), text);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));  // not 5000 ms
    };
    attempt("off the core thread");
    ASSERT_TRUE(wobtest::runOnCoreThread(*transport, "tcp://127.0.0.1:" + std::to_string(testsupport::serverPort()),
                                         [&] { attempt("on the core thread"); }));
    EXPECT_EQ(log->count(log4cplus::ERROR_LOG_LEVEL, text), 2);
    EXPECT_EQ(core->count(log4cplus::ERROR_LOG_LEVEL, "Client registration refused: " + refusal), 2);
}

// Closing a client lets go of its engine without waiting for the transport core, which
// may hold the engine for an event in progress (here a connection listener that takes its
// time): the transport, whose last reference the engine held, still goes on the closing
// thread, and is not left to be torn down on its own core thread.
TEST(ClientProcess, ClosedWhileTheCoreHoldsItsEngineTheTransportGoesOnTheClosingThread) {
    const int port = testsupport::serverPort();
    wobtest::TeardownWatch watch;
    auto transport = watch.make(qor::tov::wob::detail::WobTovSettings());
    auto client = std::make_unique<AsyncClient>("wob://127.0.0.1:" + std::to_string(port) + "/config",
                                                AsyncClient::QosList{}, qor::tov::Tov::Properties{}, transport);
    // Shared with the listener, which the core may still run after the test has failed.
    struct Listening {
        std::promise<void> entered;
        std::once_flag once;
        std::atomic<bool> looked{false};
    };
    auto listening = std::make_shared<Listening>();
    std::weak_ptr<qor::tov::wob::detail::WobTov> going = transport;
    client->registerConnectionListener([listening, going](bool connected) {
        if (!connected) return;
        std::call_once(listening->once, [&] { listening->entered.set_value(); });
        // Until the transport goes (its destructor then waits for this thread) or the test has looked.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!going.expired() && !listening->looked && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    transport.reset();  // the engine holds the last reference
    // Bound only now, so that the client's CONNECTED comes after its listener.
    zmq::context_t context;
    zmq::socket_t peer(context, zmq::socket_type::router);
    peer.set(zmq::sockopt::linger, 0);
    peer.bind("tcp://127.0.0.1:" + std::to_string(port));
    ASSERT_EQ(listening->entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    client->close();
    client.reset();
    EXPECT_EQ(watch.where(), wobtest::TeardownWatch::OffTheCoreThread);
    listening->looked = true;
    EXPECT_EQ(watch.settled(), wobtest::TeardownWatch::OffTheCoreThread);
}

}  // namespace
