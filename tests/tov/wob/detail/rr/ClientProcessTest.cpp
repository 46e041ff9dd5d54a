// A client over the real transport calling a raw ROUTER in another process.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "icdTypes/ConfigurationControl/wob/ConfigurationControlWobImpl.h"
#include "qor/tov/rr/qos/QoS.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "support/ServerPort.h"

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

}  // namespace
