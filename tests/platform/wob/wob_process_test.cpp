// Raw-frame tests between processes over 127.0.0.1: this process holds WobTov clients,
// publishers or raw sockets; wob_test_peer is the server or the subscriber.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>
#include <zmq_addon.hpp>

#include "PeerSupport.h"
#include "qor/tov/wob/detail/SpinWait.h"
#include "qor/tov/wob/detail/WobTovSettings.h"
#include "qor/tov/wob/detail/rr/WobServer.h"
#include "support/ChildProcess.h"
#include "support/ServerPort.h"

extern char** environ;

using namespace qor::tov::wob::detail;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// ---- a child process ---------------------------------------------------------------
class Peer : public qor::tov::test::ChildProcess {
public:
    explicit Peer(const std::vector<std::string>& args) : ChildProcess(WOB_TEST_PEER, args) {}
};

struct ServerPeer {
    std::unique_ptr<Peer> peer;
    std::string endpoint;
    ServerPeer(int port, const std::string& service, long maxMsg = 0) {
        std::vector<std::string> args{"server", "tcp://127.0.0.1:" + std::to_string(port), service};
        if (maxMsg) args.push_back(std::to_string(maxMsg));
        peer = std::make_unique<Peer>(args);
        if (!peer->waitFor("ENDPOINT ", &endpoint, 10s)) throw std::runtime_error("server peer did not start");
    }
};

WobTovSettings fastSettings() {
    WobTovSettings s;
    s.heartbeatRequestPeriodMs = 200;
    s.zmtpHeartbeatIvlMs = 300;
    s.zmtpHeartbeatTimeoutMs = 1500;
    s.zmtpHeartbeatTtlMs = 1500;
    s.reconnectIvlMs = 50;
    s.reconnectIvlMaxMs = 200;
    return s;
}

struct Reply {
    uint32_t version = 0;
    bool hasSeq = false;
    uint32_t seq = 0;
    std::string body;
};

// A client the way the client engine uses the core: its own DEALER, replies read inside
// events with the frame functions, heartbeat answers on the DEALER.
class TestClient : public EventsHandler, public std::enable_shared_from_this<TestClient> {
public:
    TestClient(std::shared_ptr<WobTov> tov, std::string uri) : m_tov(std::move(tov)), m_uri(std::move(uri)) {
        m_dealer = m_tov->createDealer();
        m_topic = createFrame0(qor::tov::util::topicNameHash(qor::tov::wob::UriHelper::topicNameOf(m_uri)));
    }
    void init() { m_tov->registerClient(getSocketIdentity(*m_dealer), m_uri, weak_from_this(), {}); }
    std::string identity() { return getSocketIdentity(*m_dealer); }

    bool events(std::shared_ptr<zmq::socket_t>& socket, WobTovEvent event) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_unregistered) m_eventsAfterUnregistered++;
            m_events.push_back(event);
            if (event == REGISTERED) m_socket = socket;
            if (event == UNREGISTERED) m_unregistered = true;
            if (event == CONNECTED) m_connected = true;
            if (event == DISCONNECTED) m_connected = false;
        }
        if (event == POLLER_READABLE) readReply(*socket);
        if (event == HEARTBEAT_REQUEST && answerHeartbeats) {
            std::lock_guard<std::mutex> lock(m_sendMutex);
            m_dealer->send(zmq::buffer(m_topic), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
            m_dealer->send(zmq::buffer(std::string()), zmq::send_flags::dontwait);
        }
        HookFn h;
        {
            std::lock_guard<std::mutex> lock(m_hookMutex);
            h = m_hook;
        }
        if (h) h(*this, event, socket);
        m_cv.notify_all();
        return true;
    }

    void readReply(zmq::socket_t& s) {
        Reply r;
        std::string f1 = readFrame(s);
        if (f1.size() < 8) {
            discardFrames(s);
            count("short-topic");
            return;
        }
        r.version = getFrame0Version(f1);
        if (!getSocketHasRcvMore(s)) return count("missing-frames");
        qor::tov::wob::rr::WobHeader h;
        if (!h.ParseFromString(readFrame(s))) {
            discardFrames(s);
            return count("bad-header");
        }
        if (!getSocketHasRcvMore(s)) return count("missing-frames");
        r.hasSeq = h.has_sampleseq();
        r.seq = h.sampleseq();
        r.body = readFrame(s);
        if (getSocketHasRcvMore(s)) count("extra-frames");  // left for the core to drain
        std::lock_guard<std::mutex> lock(m_mutex);
        m_replies.push_back(r);
    }
    void count(const std::string& what) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_anomalies[what]++;
    }

    void send(uint32_t seq, const std::string& body, uint32_t typeHash = 0) {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        sendFrames({m_topic, wobtest::headerWithSeq(seq, typeHash), body});
    }
    void sendFrames(const std::vector<std::string>& frames) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            auto flags = zmq::send_flags::dontwait;
            if (i + 1 < frames.size()) flags = flags | zmq::send_flags::sndmore;
            ASSERT_TRUE(m_dealer->send(zmq::buffer(frames[i]), flags));
        }
    }

    template <typename Pred>
    bool waitUntil(Pred pred, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return pred(); });
    }
    bool waitEvent(WobTovEvent e, std::chrono::milliseconds timeout, std::size_t times = 1) {
        return waitUntil([&] { return countEventLocked(e) >= times; }, timeout);
    }
    std::size_t countEvent(WobTovEvent e) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return countEventLocked(e);
    }
    std::size_t countEventLocked(WobTovEvent e) {
        std::size_t n = 0;
        for (auto x : m_events)
            if (x == e) ++n;
        return n;
    }
    bool waitReply(uint32_t seq, Reply& out, std::chrono::milliseconds timeout) {
        return waitUntil(
            [&] {
                for (auto& r : m_replies)
                    if (r.hasSeq && r.seq == seq) {
                        out = r;
                        return true;
                    }
                return false;
            },
            timeout);
    }
    std::vector<Reply> replies() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_replies;
    }
    std::vector<WobTovEvent> eventsSeen() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    int eventsAfterUnregistered() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_eventsAfterUnregistered;
    }
    bool connected() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connected;
    }
    std::shared_ptr<zmq::socket_t> socket() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_socket;
    }
    std::shared_ptr<WobTov> tov() { return m_tov; }

    std::atomic<bool> answerHeartbeats{true};
    using HookFn = std::function<void(TestClient&, WobTovEvent, const std::shared_ptr<zmq::socket_t>&)>;
    void setHook(HookFn f) {
        std::lock_guard<std::mutex> lock(m_hookMutex);
        m_hook = std::move(f);
    }
    void clearHook() { setHook({}); }

private:
    std::shared_ptr<WobTov> m_tov;  // declared before the dealer: the dealer goes first
    std::string m_uri;
    std::string m_topic;
    std::unique_ptr<zmq::socket_t> m_dealer;
    std::mutex m_sendMutex;
    std::mutex m_mutex;
    std::mutex m_hookMutex;
    HookFn m_hook;
    std::condition_variable m_cv;
    std::vector<WobTovEvent> m_events;
    std::vector<Reply> m_replies;
    std::map<std::string, int> m_anomalies;
    std::shared_ptr<zmq::socket_t> m_socket;
    bool m_unregistered = false;
    bool m_connected = false;
    int m_eventsAfterUnregistered = 0;
};

std::string serviceUri(int port, const std::string& service) {
    return "wob://127.0.0.1:" + std::to_string(port) + "/" + service;
}

std::shared_ptr<TestClient> makeClient(const std::shared_ptr<WobTov>& tov, const std::string& uri) {
    auto c = std::make_shared<TestClient>(tov, uri);
    c->init();
    return c;
}

}  // namespace

TEST(WobProcess, RequestsReachServerAndRepliesReachTheRightClient) {
    int port = testsupport::serverPort();
    ServerPeer server(port, "Echo");
    auto tov = std::make_shared<WobTov>(fastSettings());
    std::vector<std::shared_ptr<TestClient>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(makeClient(tov, serviceUri(port, "Echo")));
    for (auto& c : clients) ASSERT_TRUE(c->waitEvent(REGISTERED, 5s));
    for (auto& c : clients) ASSERT_TRUE(c->waitEvent(CONNECTED, 5s));
    EXPECT_EQ(tov->registrationCount(), 3u);
    for (uint32_t seq = 0; seq < 5; ++seq)
        for (std::size_t i = 0; i < clients.size(); ++i)
            clients[i]->send(seq, "c" + std::to_string(i) + "-" + std::to_string(seq));
    for (std::size_t i = 0; i < clients.size(); ++i) {
        for (uint32_t seq = 0; seq < 5; ++seq) {
            Reply r;
            ASSERT_TRUE(clients[i]->waitReply(seq, r, 5s)) << i << " " << seq;
            EXPECT_EQ(r.body, "echo:c" + std::to_string(i) + "-" + std::to_string(seq));
            EXPECT_EQ(r.version, WobTov::WOB_VERSION);
        }
        EXPECT_EQ(clients[i]->replies().size(), 5u);
    }
    // A continuation completed on another thread is sent from the server thread.
    clients[0]->send(100, "later");
    Reply r;
    ASSERT_TRUE(clients[0]->waitReply(100, r, 5s));
    EXPECT_EQ(r.body, "later:done:server-thread");
    // Whatever escapes processRequest is answered with code 7 and its text.
    clients[1]->send(101, "throw");
    ASSERT_TRUE(clients[1]->waitReply(101, r, 5s));
    qor::tov::wob::rr::ErrorReply error;
    ASSERT_TRUE(error.ParseFromString(r.body));
    EXPECT_EQ(error.header().code(), qor::tov::wob::rr::UNHANDLED_EXCEPTION);
    EXPECT_EQ(error.header().message(), "boom");
    // A request frame left unread is discarded; the next request is served normally.
    clients[2]->send(102, "unread", 999);
    ASSERT_TRUE(clients[2]->waitReply(102, r, 5s));
    EXPECT_EQ(r.body, "skipped");
    clients[2]->send(103, "after");
    ASSERT_TRUE(clients[2]->waitReply(103, r, 5s));
    EXPECT_EQ(r.body, "echo:after");
    // Unknown service: code 6.
    auto stranger = makeClient(tov, serviceUri(port, "Nobody"));
    ASSERT_TRUE(stranger->waitEvent(CONNECTED, 5s));
    stranger->send(7, "x");
    ASSERT_TRUE(stranger->waitReply(7, r, 5s));
    ASSERT_TRUE(error.ParseFromString(r.body));
    EXPECT_EQ(error.header().code(), qor::tov::wob::rr::UNKNOWN_REQUEST);
}

// The core spins before sleeping only while a request it forwarded has had no reply
// (and no longer than a heartbeat period): an idle client never spins, whatever its budget.
TEST(WobProcess, CoreSpinsOnlyWhileARequestIsInFlight) {
    const int port = testsupport::serverPort();
    zmq::context_t context;
    zmq::socket_t silent(context, zmq::socket_type::router);  // takes requests, never answers
    silent.set(zmq::sockopt::linger, 0);
    silent.bind("tcp://127.0.0.1:" + std::to_string(port));
    auto settings = fastSettings();
    settings.spinBudgetUs = 2000;
    auto tov = std::make_shared<WobTov>(settings);
    auto c = makeClient(tov, serviceUri(port, "Silent"));
    ASSERT_TRUE(c->waitEvent(CONNECTED, 5s));
    ASSERT_TRUE(c->waitEvent(HEARTBEAT_REQUEST, 5s, 3));
    EXPECT_EQ(tov->spinCount(), 0u) << "idle";

    c->send(1, "unanswered");
    zmq::pollitem_t item{silent.handle(), 0, ZMQ_POLLIN, 0};
    ASSERT_EQ(zmq::poll(&item, 1, std::chrono::milliseconds(5000)), 1);
    // The heartbeats after it wake the core, which now has a call in flight...
    const auto beats = c->countEvent(HEARTBEAT_REQUEST);
    ASSERT_TRUE(c->waitEvent(HEARTBEAT_REQUEST, 5s, beats + 3));
    if (spinMayPay(allowedCpus(), kClientRoadThreads)) {
        EXPECT_GT(tov->spinCount(), 0u) << "request in flight";
    } else {
        EXPECT_EQ(tov->spinCount(), 0u) << "fewer CPUs than busy threads";
    }
    // ...until no reply has come for a heartbeat period: then it is idle again.
    const auto spun = tov->spinCount();
    ASSERT_TRUE(c->waitEvent(HEARTBEAT_REQUEST, 5s, beats + 6));
    EXPECT_EQ(tov->spinCount(), spun) << "given up";
}

// A synchronous round trip wakes the core twice, for the request and for the reply, and
// costs it no more turns than that: a client's socket found dry after the request was
// sent on it is not looked at again, in a turn of its own, once the reply has been read.
// The server is a raw ROUTER on this thread, answering while the core sleeps.
TEST(WobProcess, SynchronousRoundTripCostsTheCoreTwoTurns) {
    const int port = testsupport::serverPort();
    zmq::context_t context;
    zmq::socket_t server(context, zmq::socket_type::router);
    server.set(zmq::sockopt::linger, 0);
    server.bind("tcp://127.0.0.1:" + std::to_string(port));
    auto settings = fastSettings();
    settings.heartbeatRequestPeriodMs = 600000;  // no heartbeat turn during the calls
    auto tov = std::make_shared<WobTov>(settings);
    auto c = makeClient(tov, serviceUri(port, "Echo"));
    ASSERT_TRUE(c->waitEvent(CONNECTED, 5s));
    auto roundTrip = [&](uint32_t seq) {
        c->send(seq, "ping");
        zmq::pollitem_t item{server.handle(), 0, ZMQ_POLLIN, 0};
        ASSERT_EQ(zmq::poll(&item, 1, std::chrono::milliseconds(5000)), 1);
        std::vector<zmq::message_t> request;
        ASSERT_TRUE(zmq::recv_multipart(server, std::back_inserter(request)));
        zmq::send_multipart(server, request);  // routing id, topic, header, body: an echo
        Reply r;
        ASSERT_TRUE(c->waitReply(seq, r, 5s)) << "call " << seq;
    };
    roundTrip(0);
    const auto before = tov->turnCount();
    constexpr uint32_t kCalls = 200;
    for (uint32_t seq = 1; seq <= kCalls; ++seq) {
        roundTrip(seq);
        if (HasFatalFailure()) return;
    }
    // Three turns a call when the dry socket is looked at again; a spare quarter for
    // wake-ups that are no call's (a reconnect, say).
    const auto turns = tov->turnCount() - before;
    RecordProperty("core_turns", static_cast<int>(turns));
    EXPECT_LE(turns, 2 * kCalls + kCalls / 4) << "turns for " << kCalls << " calls";
    EXPECT_GE(turns, kCalls) << "every call wakes the core";
}

TEST(WobProcess, HeartbeatsGoToClientsAndNeverReachTheServer) {
    int port = testsupport::serverPort();
    ServerPeer server(port, "Echo");
    auto tov = std::make_shared<WobTov>(fastSettings());
    auto c = makeClient(tov, serviceUri(port, "Echo"));
    ASSERT_TRUE(c->waitEvent(CONNECTED, 5s));
    auto start = Clock::now();
    ASSERT_TRUE(c->waitEvent(HEARTBEAT_REQUEST, 5s, 6));
    EXPECT_LT(Clock::now() - start, 3s);
    // A malformed message from the dealer is dropped by the core, not forwarded.
    c->sendFrames({"lonely"});
    c->sendFrames({"a", "b", "c", "d"});
    c->send(1, "count");
    Reply r;
    ASSERT_TRUE(c->waitReply(1, r, 5s));
    EXPECT_EQ(r.body, "1");  // the only processRequest call was this one
}

TEST(WobProcess, ConnectedDisconnectedAndReconnected) {
    int port = testsupport::serverPort();
    auto tov = std::make_shared<WobTov>(fastSettings());
    auto server = std::make_unique<ServerPeer>(port, "Echo");
    auto c = makeClient(tov, serviceUri(port, "Echo"));
    ASSERT_TRUE(c->waitEvent(REGISTERED, 5s));
    ASSERT_TRUE(c->waitEvent(CONNECTED, 5s));
    auto killedAt = Clock::now();
    server.reset();  // SIGKILL
    ASSERT_TRUE(c->waitEvent(DISCONNECTED, 5s));
    EXPECT_LT(Clock::now() - killedAt, 5s);
    EXPECT_FALSE(c->connected());
    server = std::make_unique<ServerPeer>(port, "Echo");
    ASSERT_TRUE(c->waitEvent(CONNECTED, 10s, 2));
    c->send(9, "again");
    Reply r;
    ASSERT_TRUE(c->waitReply(9, r, 5s));
    EXPECT_EQ(r.body, "echo:again");
}

// A server gone while more replies wait on the client's connection than one turn reads.
// The client's handler holds the core thread at the first reply until the server (a raw
// ROUTER that answers every call at once) has written them all and closed, and this
// process has read the end of the connection; the server is then killed. The core reads
// one turn's share and only afterwards sees the loss. Every reply is delivered, each
// once, before DISCONNECTED (which fails the calls still in flight); the client then
// reaches the next server. A stopped server dropped by the heartbeats (SIGSTOP) is lost
// the same way and goes the same road.
TEST(WobProcess, RepliesWaitingWhenTheServerGoesAreDeliveredBeforeDisconnected) {
    int port = testsupport::serverPort();
    WobTovSettings settings = fastSettings();
    settings.maxMessagesPerTurn = 16;  // one turn's share well below the replies waiting
    auto tov = std::make_shared<WobTov>(settings);
    constexpr uint32_t calls = 200;
    std::string endpoint;
    auto server = std::make_unique<Peer>(
        std::vector<std::string>{"burst", "tcp://127.0.0.1:" + std::to_string(port), std::to_string(calls)});
    ASSERT_TRUE(server->waitFor("ENDPOINT ", &endpoint, 10s));
    auto c = makeClient(tov, serviceUri(port, "Echo"));
    ASSERT_TRUE(c->waitEvent(CONNECTED, 5s));

    std::mutex mutex;
    std::condition_variable changed;
    bool holdNext = true, holding = false, letGo = false, lost = false;
    std::size_t repliesAtLoss = 0;
    c->setHook([&](TestClient& client, WobTovEvent event, const std::shared_ptr<zmq::socket_t>&) {
        std::unique_lock<std::mutex> lock(mutex);
        if (event == DISCONNECTED && !lost) {
            repliesAtLoss = client.replies().size();
            lost = true;
            changed.notify_all();
        }
        if (event != POLLER_READABLE || !holdNext) return;
        holdNext = false;
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return letGo; });
    });
    for (uint32_t seq = 1; seq <= calls; ++seq) c->send(seq, "call");
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return holding; })) << "no reply came";
    }
    const bool flushed = server->waitFor("FLUSHED", nullptr, 20s);
    const bool ended = flushed && wobtest::waitConnectionsTo(port, false, 20s);
    server.reset();  // SIGKILL
    {
        std::lock_guard<std::mutex> lock(mutex);
        letGo = true;
    }
    changed.notify_all();
    ASSERT_TRUE(ended) << "the server did not write its replies and close";
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return lost; })) << "no DISCONNECTED";
    }
    c->clearHook();
    const auto replies = c->replies();
    EXPECT_EQ(repliesAtLoss, static_cast<std::size_t>(calls)) << "replies lost with the connection";
    EXPECT_EQ(replies.size(), static_cast<std::size_t>(calls));
    std::set<uint32_t> seqs;
    for (const auto& r : replies) EXPECT_TRUE(seqs.insert(r.seq).second) << "reply " << r.seq << " twice";

    ServerPeer next(port, "Echo");
    ASSERT_TRUE(c->waitEvent(CONNECTED, 10s, 2));
    c->send(calls + 1, "again");
    Reply r;
    ASSERT_TRUE(c->waitReply(calls + 1, r, 5s));
    EXPECT_EQ(r.body, "echo:again");
}

TEST(WobProcess, DeadPeerDetectedByZmtpHeartbeats) {
    int port = testsupport::serverPort();
    auto tov = std::make_shared<WobTov>(fastSettings());
    ServerPeer server(port, "Echo");
    auto c = makeClient(tov, serviceUri(port, "Echo"));
    ASSERT_TRUE(c->waitEvent(CONNECTED, 5s));
    // A stopped process keeps its TCP connection open but answers no PING.
    server.peer->signal(SIGSTOP);
    auto stoppedAt = Clock::now();
    ASSERT_TRUE(c->waitEvent(DISCONNECTED, 5s));
    EXPECT_LT(Clock::now() - stoppedAt, 5s);
    server.peer->signal(SIGCONT);
    ASSERT_TRUE(c->waitEvent(CONNECTED, 10s, 2));
    c->send(1, "awake");
    Reply r;
    ASSERT_TRUE(c->waitReply(1, r, 5s));
    EXPECT_EQ(r.body, "echo:awake");
}

TEST(WobProcess, UnregisterFromInsideEventsOnTheCoreThread) {
    int port = testsupport::serverPort();
    ServerPeer server(port, "Echo");
    auto tov = std::make_shared<WobTov>(fastSettings());
    auto c = makeClient(tov, serviceUri(port, "Echo"));
    auto other = makeClient(tov, serviceUri(port, "Echo"));
    ASSERT_TRUE(c->waitEvent(CONNECTED, 5s));
    ASSERT_TRUE(other->waitEvent(CONNECTED, 5s));
    std::atomic<bool> done{false};
    c->setHook([&](TestClient& self, WobTovEvent e, const std::shared_ptr<zmq::socket_t>& s) {
        if (e == POLLER_READABLE && !done.exchange(true))
            self.tov()->unregisterClient(self.identity(), self.weak_from_this(), s);
    });
    c->send(1, "first");
    ASSERT_TRUE(c->waitEvent(UNREGISTERED, 5s));
    c->send(2, "after-unregister");      // dropped by the core: the dealer is no longer registered
    std::this_thread::sleep_for(700ms);  // several heartbeat periods
    EXPECT_EQ(c->eventsAfterUnregistered(), 0);
    EXPECT_EQ(c->eventsSeen().back(), UNREGISTERED);
    // The core goes on serving others.
    other->send(5, "still");
    Reply r;
    ASSERT_TRUE(other->waitReply(5, r, 5s));
    EXPECT_EQ(r.body, "echo:still");
    EXPECT_EQ(tov->registrationCount(), 1u);
}

TEST(WobProcess, HandlerDestroyedInsideEventsAndWobTovReleasedOnTheCoreThread) {
    int port = testsupport::serverPort();
    ServerPeer server(port, "Echo");
    std::atomic<bool> destroyed{false};
    auto tov = std::make_shared<WobTov>(fastSettings());
    auto holder = std::make_shared<std::shared_ptr<TestClient>>(makeClient(tov, serviceUri(port, "Echo")));
    std::weak_ptr<TestClient> weak = *holder;
    ASSERT_TRUE((*holder)->waitEvent(CONNECTED, 5s));
    // The hook keeps the client alive through `holder` until it lets go of itself on the
    // core thread, as an object destroyed inside `events` does: unregister without a
    // handler, then release. The client holds the last WobTov reference, so the WobTov is
    // released on its own core thread too.
    (*holder)->setHook([holder, &destroyed](TestClient& self, WobTovEvent e, const std::shared_ptr<zmq::socket_t>&) {
        if (e != HEARTBEAT_REQUEST || destroyed) return;
        self.tov()->unregisterClient(self.identity(), {}, nullptr);
        holder->reset();
        destroyed = true;
    });
    tov.reset();
    holder.reset();
    auto deadline = Clock::now() + 5s;
    while (!weak.expired() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(destroyed.load());
    EXPECT_TRUE(weak.expired());
    std::this_thread::sleep_for(300ms);  // the detached core thread tears down by itself
}

TEST(WobProcess, ExpiredHandlersAreDropped) {
    int port = testsupport::serverPort();
    ServerPeer server(port, "Echo");
    auto tov = std::make_shared<WobTov>(fastSettings());
    {
        // Registration with an already expired handler: dropped, nothing delivered.
        std::weak_ptr<EventsHandler> gone;
        {
            auto c = std::make_shared<TestClient>(tov, serviceUri(port, "Echo"));
            gone = c;
        }
        tov->registerClient("ghost", serviceUri(port, "Echo"), gone, {});
        tov->registerSubscriber("wob://127.0.0.1:" + std::to_string(testsupport::serverPort()) + "/t", createFrame0(1),
                                gone);
    }
    std::weak_ptr<TestClient> weak;
    {
        auto c = makeClient(tov, serviceUri(port, "Echo"));
        ASSERT_TRUE(c->waitEvent(CONNECTED, 5s));
        weak = c;
        EXPECT_EQ(tov->registrationCount(), 1u);
    }  // destroyed without unregistering (the core may hold it for the event in progress)
    auto deadline = Clock::now() + 3s;
    while (!weak.expired() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(weak.expired());
    deadline = Clock::now() + 3s;
    while (tov->registrationCount() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(tov->registrationCount(), 0u);
    auto c2 = makeClient(tov, serviceUri(port, "Echo"));
    ASSERT_TRUE(c2->waitEvent(CONNECTED, 5s));
    c2->send(3, "alive");
    Reply r;
    ASSERT_TRUE(c2->waitReply(3, r, 5s));
}

// ---- publish/subscribe ----------------------------------------------------------------

class TestPublisher : public EventsHandler, public std::enable_shared_from_this<TestPublisher> {
public:
    TestPublisher(std::shared_ptr<WobTov> tov, std::string uri) : m_tov(std::move(tov)), m_uri(std::move(uri)) {
        m_dealer = m_tov->createDealer();
        m_topic = createFrame0(qor::tov::util::topicNameHash(qor::tov::wob::UriHelper::topicNameOf(m_uri)));
    }
    void init() {
        m_tov->registerPublisher(qor::tov::wob::UriHelper::endpointOf(m_uri), getSocketIdentity(*m_dealer),
                                 weak_from_this(), {});
    }
    bool events(std::shared_ptr<zmq::socket_t>&, WobTovEvent e) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_last = e;
        m_cv.notify_all();
        return true;
    }
    bool waitEvent(WobTovEvent e, std::chrono::milliseconds t) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, t, [&] { return m_last == e; });
    }
    void publish(const std::string& body) { sendFrames({m_topic, wobtest::headerWithSeq(1), body}); }
    void sendFrames(const std::vector<std::string>& frames) {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            auto flags = zmq::send_flags::dontwait;
            if (i + 1 < frames.size()) flags = flags | zmq::send_flags::sndmore;
            m_dealer->send(zmq::buffer(frames[i]), flags);
        }
    }
    void unregister() {
        std::weak_ptr<EventsHandler> h = weak_from_this();
        m_tov->unregisterPublisher(qor::tov::wob::UriHelper::endpointOf(m_uri), getSocketIdentity(*m_dealer), h);
    }
    const std::string& topic() const { return m_topic; }

private:
    std::shared_ptr<WobTov> m_tov;
    std::string m_uri, m_topic;
    std::unique_ptr<zmq::socket_t> m_dealer;
    std::mutex m_sendMutex, m_mutex;
    std::condition_variable m_cv;
    WobTovEvent m_last = NO_EVENT;
};

TEST(WobProcess, PublishToTwoSubscriberProcessesOnDifferentTopics) {
    int port = testsupport::serverPort();
    std::string base = "wob://127.0.0.1:" + std::to_string(port);
    auto tov = std::make_shared<WobTov>(fastSettings());
    auto pubA = std::make_shared<TestPublisher>(tov, base + "/topicA");
    auto pubB = std::make_shared<TestPublisher>(tov, base + "/topicB");
    pubA->init();
    pubB->init();
    ASSERT_TRUE(pubA->waitEvent(REGISTERED, 5s));
    ASSERT_TRUE(pubB->waitEvent(REGISTERED, 5s));
    Peer subA({"subscriber", base + "/topicA"});
    Peer subB({"subscriber", base + "/topicB"});
    ASSERT_TRUE(subA.waitFor("READY", nullptr, 10s));
    ASSERT_TRUE(subB.waitFor("READY", nullptr, 10s));
    // Slow joiners: publish until both have seen a sample.
    std::string gotA, gotB;
    auto deadline = Clock::now() + 10s;
    bool haveA = false, haveB = false;
    while ((!haveA || !haveB) && Clock::now() < deadline) {
        pubA->publish("warmA");
        pubB->publish("warmB");
        std::string line;
        if (!haveA && subA.readLine(line, 50ms)) {
            ASSERT_EQ(line, "GOT warmA");
            haveA = true;
        }
        if (!haveB && subB.readLine(line, 50ms)) {
            ASSERT_EQ(line, "GOT warmB");
            haveB = true;
        }
    }
    ASSERT_TRUE(haveA && haveB);
    // Malformed samples (not exactly three frames) are dropped by the core.
    pubA->sendFrames({pubA->topic()});
    pubA->sendFrames({pubA->topic(), wobtest::headerWithSeq(1)});
    pubA->sendFrames({pubA->topic(), wobtest::headerWithSeq(1), "x", "extra"});
    pubA->publish("A-final");
    pubB->publish("B-final");
    // Each subscriber sees only its own topic, and nothing malformed.
    std::string line;
    while (subA.readLine(line, 3s)) {
        ASSERT_TRUE(line == "GOT warmA" || line == "GOT A-final") << line;
        if (line == "GOT A-final") break;
    }
    EXPECT_EQ(line, "GOT A-final");
    while (subB.readLine(line, 3s)) {
        ASSERT_TRUE(line == "GOT warmB" || line == "GOT B-final") << line;
        if (line == "GOT B-final") break;
    }
    EXPECT_EQ(line, "GOT B-final");
    pubA->unregister();
    ASSERT_TRUE(pubA->waitEvent(UNREGISTERED, 5s));
}

TEST(WobProcess, RegistrationsInsideEventsAreAnsweredBeforeTheCallReturns) {
    int port = testsupport::serverPort();
    std::string uri = "wob://127.0.0.1:" + std::to_string(port) + "/inline";
    auto tov = std::make_shared<WobTov>(fastSettings());
    std::shared_ptr<TestPublisher> pub;
    bool registeredOnReturn = false, unregisteredOnReturn = false;
    ASSERT_TRUE(wobtest::runOnCoreThread(*tov, "tcp://127.0.0.1:" + std::to_string(port), [&] {
        pub = std::make_shared<TestPublisher>(tov, uri);
        pub->init();
        registeredOnReturn = pub->waitEvent(REGISTERED, 0ms);
        pub->unregister();
        unregisteredOnReturn = pub->waitEvent(UNREGISTERED, 0ms);
    }));
    EXPECT_TRUE(registeredOnReturn);
    EXPECT_TRUE(unregisteredOnReturn);
}

TEST(WobProcess, SamplesSentBeforeUnregisteringStillGoOut) {
    int port = testsupport::serverPort();
    std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
    auto tov = std::make_shared<WobTov>(fastSettings());
    auto pub = std::make_shared<TestPublisher>(tov, "wob://127.0.0.1:" + std::to_string(port) + "/last");
    pub->init();
    ASSERT_TRUE(pub->waitEvent(REGISTERED, 5s));
    wobtest::RawSub sub(endpoint, pub->topic());
    auto deadline = Clock::now() + 10s;
    std::vector<std::string> got;
    while (got.empty() && Clock::now() < deadline) {
        pub->publish("warm");
        got = sub.next(50ms);
    }
    ASSERT_EQ(got.size(), 3u);
    while (!sub.next(200ms).empty()) {
    }
    // Held, the core takes the unregistration before it reads the sample from the ROUTER.
    tov->holdCoreThread();
    pub->publish("last");
    pub->unregister();
    tov->releaseCoreThread();
    ASSERT_TRUE(pub->waitEvent(UNREGISTERED, 5s));
    got = sub.next(5s);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], "last");
}

TEST(WobProcess, HeldCoreFillsADealerUntilASendWouldBlock) {
    auto settings = fastSettings();
    settings.dealerSendHighWaterMark = 1;
    settings.receiveHighWaterMark = 1;
    auto tov = std::make_shared<WobTov>(settings);
    auto dealer = tov->createDealer();
    tov->holdCoreThread();
    int sent = 0;
    while (sent < 100 && dealer->send(zmq::str_buffer("x"), zmq::send_flags::dontwait)) ++sent;
    EXPECT_LT(sent, 100);  // the high-water marks, not the loop, ended it
    tov->releaseCoreThread();
    auto deadline = Clock::now() + 10s;
    bool flows = false;
    while (!flows && Clock::now() < deadline) {
        flows = dealer->send(zmq::str_buffer("y"), zmq::send_flags::dontwait).has_value();
        if (!flows) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(flows);
}

TEST(WobProcess, TerminatedContextFailsEverySocketWithEterm) {
    auto tov = std::make_shared<WobTov>(fastSettings());
    auto dealer = tov->createDealer();
    tov->terminateContext();
    // A socket notices at its next look at its commands (a send looks only now and then).
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            if (attempt == 0)
                (void)dealer->get(zmq::sockopt::events);
            else
                dealer->send(zmq::str_buffer("x"), zmq::send_flags::dontwait);
            ADD_FAILURE() << "attempt " << attempt << " succeeded";
        } catch (const zmq::error_t& e) {
            EXPECT_EQ(e.num(), ETERM);
        }
    }
    dealer.reset();
    tov.reset();  // tears down although its core thread stopped on its own
}

// ---- untrusted bytes --------------------------------------------------------------------

TEST(WobProcess, ServerRefusesMalformedRequestsAndServesTheNextGoodOne) {
    int port = testsupport::serverPort();
    ServerPeer server(port, "Echo", 64 * 1024);
    zmq::context_t ctx;
    zmq::socket_t raw(ctx, zmq::socket_type::dealer);
    raw.set(zmq::sockopt::linger, 0);
    raw.set(zmq::sockopt::rcvtimeo, 5000);
    raw.connect(server.endpoint);
    std::string topic = createFrame0(qor::tov::util::topicNameHash("/Echo"));
    auto sendAll = [&](const std::vector<std::string>& frames) {
        for (std::size_t i = 0; i < frames.size(); ++i)
            raw.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    };
    auto recvAll = [&]() {
        std::vector<std::string> out;
        zmq::message_t m;
        if (!raw.recv(m)) return out;
        out.push_back(m.to_string());
        while (m.more()) {
            if (!raw.recv(m)) break;
            out.push_back(m.to_string());
        }
        return out;
    };
    auto expectEcho = [&](uint32_t seq, const std::string& body) {
        sendAll({topic, wobtest::headerWithSeq(seq), body});
        auto reply = recvAll();
        ASSERT_EQ(reply.size(), 3u);
        qor::tov::wob::rr::WobHeader h;
        ASSERT_TRUE(h.ParseFromString(reply[1]));
        EXPECT_EQ(h.sampleseq(), seq);
        EXPECT_EQ(reply[2], "echo:" + body);
    };
    expectEcho(1, "hello");
    sendAll({topic});                                                 // 1 frame
    sendAll({topic, "\xff\xff\xff"});                                 // 2 frames, garbage header
    sendAll({topic, ""});                                             // heartbeat-shaped
    sendAll({topic.substr(0, 7), wobtest::headerWithSeq(2), "x"});    // 7-byte topic frame
    sendAll({topic, "\xff\xff\xff", "x"});                            // garbage header
    sendAll({std::string(8, '\0'), wobtest::headerWithSeq(3), "x"});  // wrong version
    expectEcho(4, "between");
    // 2 frames with a sequence number: answered with code 4; 4 frames likewise.
    for (auto frames : {std::vector<std::string>{topic, wobtest::headerWithSeq(5)},
                        std::vector<std::string>{topic, wobtest::headerWithSeq(6), "x", "extra"}}) {
        sendAll(frames);
        auto reply = recvAll();
        ASSERT_EQ(reply.size(), 3u);
        qor::tov::wob::rr::ErrorReply error;
        ASSERT_TRUE(error.ParseFromString(reply[2]));
        EXPECT_EQ(error.header().code(), qor::tov::wob::rr::INVALID_REQUEST);
    }
    expectEcho(7, "still fine");
    // Oversized: the server's ZeroMQ drops the connection; the peer reconnects and the
    // next good message is served.
    sendAll({topic, wobtest::headerWithSeq(8), std::string(200 * 1024, 'x')});
    std::this_thread::sleep_for(300ms);
    expectEcho(9, "after oversized");
    sendAll({topic, wobtest::headerWithSeq(10), "count"});
    auto reply = recvAll();
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply[2], "5");  // hello, between, still fine, after oversized, count
}

TEST(WobProcess, ClientSurvivesAMaliciousServer) {
    // This process plays a rogue server with a raw ROUTER; the client is a WobTov client.
    zmq::context_t ctx;
    zmq::socket_t rogue(ctx, zmq::socket_type::router);
    rogue.set(zmq::sockopt::linger, 0);
    rogue.set(zmq::sockopt::rcvtimeo, 5000);
    rogue.bind("tcp://127.0.0.1:*");
    std::string ep = rogue.get(zmq::sockopt::last_endpoint);
    int port = std::stoi(ep.substr(ep.rfind(':') + 1));
    auto settings = fastSettings();
    settings.maxMessageSize = 64 * 1024;
    auto tov = std::make_shared<WobTov>(settings);
    auto c = makeClient(tov, serviceUri(port, "Echo"));
    ASSERT_TRUE(c->waitEvent(CONNECTED, 5s));
    c->send(1, "hi");
    zmq::message_t m;
    ASSERT_TRUE(rogue.recv(m));
    std::string rid = m.to_string();
    while (m.more()) ASSERT_TRUE(rogue.recv(m));
    std::string topic = createFrame0(qor::tov::util::topicNameHash("/Echo"));
    auto sendTo = [&](const std::vector<std::string>& frames) {
        rogue.send(zmq::buffer(rid), zmq::send_flags::sndmore);
        for (std::size_t i = 0; i < frames.size(); ++i)
            rogue.send(zmq::buffer(frames[i]),
                       i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    };
    sendTo({topic});
    sendTo({topic, wobtest::headerWithSeq(2)});
    sendTo({topic, wobtest::headerWithSeq(3), "r3", "extra", "more"});
    sendTo({topic.substr(0, 7), wobtest::headerWithSeq(4), "r4"});
    sendTo({topic, "\xff\xff\xff", "r5"});
    sendTo({topic, wobtest::headerWithSeq(6), "good"});
    Reply r;
    ASSERT_TRUE(c->waitReply(6, r, 5s));
    EXPECT_EQ(r.body, "good");
    // Oversized: the client's connection drops it (and reconnects); nothing is delivered.
    sendTo({topic, wobtest::headerWithSeq(7), std::string(200 * 1024, 'x')});
    ASSERT_TRUE(c->waitEvent(DISCONNECTED, 5s));
    ASSERT_TRUE(c->waitEvent(CONNECTED, 5s, 2));
    c->send(8, "again");  // the rogue learns the new routing id
    ASSERT_TRUE(rogue.recv(m));
    rid = m.to_string();
    while (m.more()) ASSERT_TRUE(rogue.recv(m));
    sendTo({topic, wobtest::headerWithSeq(8), "good again"});
    ASSERT_TRUE(c->waitReply(8, r, 5s));
    EXPECT_EQ(r.body, "good again");
    for (auto& x : c->replies()) EXPECT_NE(x.seq, 7u);
}

// A subscriber the way the subscriber templates read: frame by frame with the frame
// functions, a failure leaving the rest of the message for the core to drain.
class TestSubscriber : public EventsHandler {
public:
    explicit TestSubscriber(std::string topic) : m_topic(std::move(topic)) {}
    bool events(std::shared_ptr<zmq::socket_t>& socket, WobTovEvent e) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (e == REGISTERED) m_registered = true;
        if (e == POLLER_READABLE) {
            std::string f1 = readFrame(*socket);
            if (f1 != m_topic) {
                m_bad++;
                discardFrames(*socket);
            } else {
                requireMoreFrames(*socket);  // throws out of events: the core contains it
                std::string f2 = readFrame(*socket);
                requireMoreFrames(*socket);
                m_got.push_back(readFrame(*socket));
            }
        }
        m_cv.notify_all();
        return true;
    }
    bool waitFor(const std::string& body, std::chrono::milliseconds t) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, t, [&] {
            for (auto& g : m_got)
                if (g == body) return true;
            return false;
        });
    }
    bool waitRegistered(std::chrono::milliseconds t) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, t, [&] { return m_registered; });
    }
    std::vector<std::string> got() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_got;
    }

private:
    std::string m_topic;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_registered = false;
    int m_bad = 0;
    std::vector<std::string> m_got;
};

// A handler that takes nothing (it answers POLLER_READABLE with false, as a subscriber
// does before its init() is done) is not offered the message again at once, turn after
// turn: only after a retry time (or when its descriptor signals), so it is offered a
// few times a second instead of thousands, and the core thread does not spin. Once it
// takes the message, the next ones come as they arrive.
TEST(WobProcess, SocketWhoseHandlerTookNothingIsOfferedAgainOnlyAfterARetryTime) {
    zmq::context_t ctx;
    zmq::socket_t pub(ctx, zmq::socket_type::pub);
    pub.set(zmq::sockopt::linger, 0);
    pub.bind("tcp://127.0.0.1:*");
    const std::string ep = pub.get(zmq::sockopt::last_endpoint);
    const std::string uri = "wob://127.0.0.1:" + ep.substr(ep.rfind(':') + 1) + "/later";
    const std::string topic = createFrame0(qor::tov::util::topicNameHash("/later"));
    class Refuser : public TestSubscriber {
    public:
        using TestSubscriber::TestSubscriber;
        bool events(std::shared_ptr<zmq::socket_t>& socket, WobTovEvent e) override {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (e == POLLER_READABLE && refusalsLeft > 0) {
                    --refusalsLeft;
                    refusedAt.push_back(Clock::now());
                    return false;  // nothing read: the message stays
                }
            }
            return TestSubscriber::events(socket, e);
        }
        std::mutex mutex;
        int refusalsLeft = 0;
        std::vector<Clock::time_point> refusedAt;
    };
    auto tov = std::make_shared<WobTov>(fastSettings());
    auto sub = std::make_shared<Refuser>(topic);
    tov->registerSubscriber(uri, topic, sub);
    ASSERT_TRUE(sub->waitRegistered(5s));
    auto publish = [&](const std::string& body) {
        pub.send(zmq::buffer(topic), zmq::send_flags::sndmore);
        pub.send(zmq::buffer(std::string()), zmq::send_flags::sndmore);
        pub.send(zmq::buffer(body), zmq::send_flags::none);
    };
    auto deadline = Clock::now() + 10s;
    while (!sub->waitFor("warm", 50ms) && Clock::now() < deadline) publish("warm");
    ASSERT_TRUE(sub->waitFor("warm", 1s));

    constexpr int refusals = 5;
    {
        std::lock_guard<std::mutex> lock(sub->mutex);
        sub->refusalsLeft = refusals;
    }
    publish("probe");
    ASSERT_TRUE(sub->waitFor("probe", 10s));
    std::lock_guard<std::mutex> lock(sub->mutex);
    ASSERT_EQ(sub->refusedAt.size(), static_cast<std::size_t>(refusals));
    for (int i = 1; i < refusals; ++i)
        EXPECT_GE(sub->refusedAt[i] - sub->refusedAt[i - 1], 5ms) << "offered again at once after refusal " << i;
}

TEST(WobProcess, SubscriberSurvivesAMaliciousPublisher) {
    zmq::context_t ctx;
    zmq::socket_t rogue(ctx, zmq::socket_type::pub);
    rogue.set(zmq::sockopt::linger, 0);
    rogue.bind("tcp://127.0.0.1:*");
    std::string ep = rogue.get(zmq::sockopt::last_endpoint);
    std::string uri = "wob://127.0.0.1:" + ep.substr(ep.rfind(':') + 1) + "/news";
    auto settings = fastSettings();
    settings.maxMessageSize = 64 * 1024;
    auto tov = std::make_shared<WobTov>(settings);
    std::string topic = createFrame0(qor::tov::util::topicNameHash("/news"));
    auto sub = std::make_shared<TestSubscriber>(topic);
    tov->registerSubscriber(uri, topic, sub);
    ASSERT_TRUE(sub->waitRegistered(5s));
    auto publish = [&](const std::vector<std::string>& frames) {
        for (std::size_t i = 0; i < frames.size(); ++i)
            rogue.send(zmq::buffer(frames[i]),
                       i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    };
    auto deadline = Clock::now() + 10s;
    while (!sub->waitFor("warm", 50ms) && Clock::now() < deadline) publish({topic, "", "warm"});
    ASSERT_TRUE(sub->waitFor("warm", 1s));
    publish({topic});
    publish({topic, ""});
    publish({topic, "", "four", "frames"});
    publish({topic.substr(0, 7), "", "short"});
    publish({topic + "x", "", "longer topic"});
    publish({topic, "", "good"});
    ASSERT_TRUE(sub->waitFor("good", 5s));
    // Oversized: the subscription connection is dropped and made afresh (and resubscribed).
    publish({topic, "", std::string(200 * 1024, 'x')});
    deadline = Clock::now() + 10s;
    while (!sub->waitFor("after", 100ms) && Clock::now() < deadline) publish({topic, "", "after"});
    ASSERT_TRUE(sub->waitFor("after", 1s));
    for (auto& g : sub->got()) EXPECT_TRUE(g == "warm" || g == "good" || g == "after" || g == "four") << g;
}
