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
#include <cstring>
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
    explicit Peer(const std::vector<std::string>& args) : ChildProcess(WOB_TEST_PEER, args) {
        ::signal(SIGPIPE, SIG_IGN);  // writing to a peer that died must not end the test
    }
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
// reaches the next server. A vanished host dropped by the kernel (keepalive, the
// retransmission time-out) is lost the same way and goes the same road.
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
    // A sample, unless the dealer has no room for it now (waits at most `wait` for room).
    bool tryPublish(const std::string& body, std::chrono::milliseconds wait) {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        zmq::pollitem_t item{m_dealer->handle(), 0, ZMQ_POLLOUT, 0};
        if (zmq::poll(&item, 1, wait) <= 0) return false;
        if (!m_dealer->send(zmq::buffer(m_topic), zmq::send_flags::sndmore | zmq::send_flags::dontwait)) return false;
        const std::string header = wobtest::headerWithSeq(1);
        m_dealer->send(zmq::buffer(header), zmq::send_flags::sndmore);  // the first frame in, the rest go too
        m_dealer->send(zmq::buffer(body), zmq::send_flags::none);
        return true;
    }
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

// A listing of the connections on `port`, for failure messages.
std::string connectionsOn(int port) {
    std::string out;
    for (const auto& c : wobtest::tcpConnections())
        if (c.localPort == port || c.remotePort == port)
            out += "\n  " + std::to_string(c.localPort) + " -> " + std::to_string(c.remotePort) + " state " +
                   std::to_string(c.state) + " unsent " + std::to_string(c.txQueue) + " unread " +
                   std::to_string(c.rxQueue);
    return out;
}

// A publisher restarted while its subscriber still reads a backlog of the old run: the
// loss of the old connection is pending until the backlog has been read, and ZeroMQ
// meanwhile makes the connection again by itself, on which the new run's samples flow. A
// connection that came back since the loss is not torn down once the backlog is read:
// the subscriber keeps that one connection and loses nothing of the new run. The core
// thread is held in the listener at the first sample of the backlog until the new
// connection is made and subscribed, so that the backlog outlasts it.
TEST(WobProcess, ConnectionThatCameBackWhileALossWasPendingIsKept) {
    auto settings = fastSettings();
    settings.maxMessagesPerTurn = 8;  // the backlog takes many turns to read
    auto tov = std::make_shared<WobTov>(settings);
    const int port = testsupport::serverPort();
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
    const std::string topic = createFrame0(qor::tov::util::topicNameHash("/restart"));
    class HoldingSubscriber : public TestSubscriber {
    public:
        using TestSubscriber::TestSubscriber;
        bool events(std::shared_ptr<zmq::socket_t>& socket, WobTovEvent e) override {
            const bool took = TestSubscriber::events(socket, e);
            if (e != POLLER_READABLE) return took;
            std::unique_lock<std::mutex> lock(mutex);
            if (got().back() != holdAt) return took;
            held = true;
            changed.notify_all();
            // Meanwhile the socket takes in what its connections tell it, as the core
            // would between two samples: a new connection's pipe, and with it the
            // subscription sent on that connection.
            pollfd fd{socket->get(zmq::sockopt::fd), POLLIN, 0};
            while (held) {
                lock.unlock();
                ::poll(&fd, 1, 10);  // until it signals, or a look at `held` is due
                (void)socket->get(zmq::sockopt::events);
                lock.lock();
            }
            return took;
        }
        std::mutex mutex;
        std::condition_variable changed;
        std::string holdAt;
        bool held = false;
    };
    auto sub = std::make_shared<HoldingSubscriber>(topic);
    tov->registerSubscriber("wob://127.0.0.1:" + std::to_string(port) + "/restart", topic, sub);
    ASSERT_TRUE(sub->waitRegistered(5s));

    zmq::context_t ctx;
    auto publish = [&](zmq::socket_t& pub, const std::string& body) {
        pub.send(zmq::buffer(topic), zmq::send_flags::sndmore);
        pub.send(zmq::str_buffer(""), zmq::send_flags::sndmore);
        pub.send(zmq::buffer(body), zmq::send_flags::none);
    };
    {
        zmq::socket_t first(ctx, zmq::socket_type::pub);
        first.bind(endpoint);
        const auto deadline = Clock::now() + 10s;
        while (!sub->waitFor("warm", 50ms) && Clock::now() < deadline) publish(first, "warm");
        ASSERT_TRUE(sub->waitFor("warm", 1s));
        // The old run's last samples wait in the subscriber's socket while the core is held.
        {
            std::lock_guard<std::mutex> lock(sub->mutex);
            sub->holdAt = "old-1";
        }
        tov->holdCoreThread();
        for (int i = 1; i <= 100; ++i) publish(first, "old-" + std::to_string(i));
        first.set(zmq::sockopt::linger, 10000);  // all of them go out before the connection ends
    }
    // The subscriber's engine has read the end of the old connection: its monitor holds the
    // loss. The old listener is gone too.
    ASSERT_TRUE(wobtest::waitConnectionsTo(port, false, 10s)) << connectionsOn(port);
    ASSERT_TRUE(wobtest::waitUntil(
        [&] {
            for (const auto& c : wobtest::tcpConnections())
                if (c.localPort == port && c.state == 10) return false;
            return true;
        },
        10s));
    tov->releaseCoreThread();
    {
        std::unique_lock<std::mutex> lock(sub->mutex);
        ASSERT_TRUE(sub->changed.wait_for(lock, 10s, [&] { return sub->held; })) << "the backlog did not come";
    }

    // The publisher's new run; its socket tells when the subscriber is on it.
    zmq::socket_t second(ctx, zmq::socket_type::xpub);
    second.set(zmq::sockopt::linger, 0);
    second.set(zmq::sockopt::rcvtimeo, 10000);
    const std::string monitorEndpoint = "inproc://restart-second-" + std::to_string(port);
    ASSERT_EQ(zmq_socket_monitor(second.handle(), monitorEndpoint.c_str(),
                                 ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED),
              0);
    zmq::socket_t monitor(ctx, zmq::socket_type::pair);
    monitor.set(zmq::sockopt::linger, 0);
    monitor.set(zmq::sockopt::rcvtimeo, 10000);
    monitor.connect(monitorEndpoint);
    std::map<uint16_t, int> events;
    auto nextEvent = [&](zmq::recv_flags flags) {
        std::vector<zmq::message_t> frames;
        if (!zmq::recv_multipart(monitor, std::back_inserter(frames), flags) || frames.empty()) return false;
        uint16_t code = 0;
        std::memcpy(&code, frames[0].data(), sizeof code);
        ++events[code];
        return true;
    };
    second.bind(endpoint);
    // Its subscription comes once the new connection's handshake is done at both ends.
    zmq::message_t subscription;
    const bool subscribed = second.recv(subscription).has_value();
    {
        std::lock_guard<std::mutex> lock(sub->mutex);
        sub->held = false;
    }
    ASSERT_TRUE(subscribed) << "the subscriber did not subscribe on the new connection";
    ASSERT_EQ(subscription.to_string(), "\x01" + topic);

    auto run = [&](int from, int to) {
        for (int i = from; i <= to; ++i) publish(second, "new-" + std::to_string(i));
        return sub->waitFor("new-" + std::to_string(to), 10s);
    };
    ASSERT_TRUE(run(1, 50));
    ASSERT_TRUE(sub->waitFor("old-100", 10s));
    // The backlog has been read dry, and what the core does then is done once it has run
    // two tasks after it.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(wobtest::runOnCoreThread(*tov, "tcp://127.0.0.1:*", [] {}));
    EXPECT_TRUE(run(51, 100)) << "the new run's samples stopped coming";
    std::vector<std::string> newRun;
    for (const auto& g : sub->got())
        if (g.rfind("new-", 0) == 0) newRun.push_back(g);
    ASSERT_EQ(newRun.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(newRun[i], "new-" + std::to_string(i + 1));
    while (nextEvent(zmq::recv_flags::dontwait)) {
    }
    EXPECT_EQ(events[ZMQ_EVENT_ACCEPTED], 1) << "the subscriber made its connection afresh";
    EXPECT_EQ(events[ZMQ_EVENT_DISCONNECTED], 0);
}

// ---- peers that do not read, readers held back ---------------------------------------

// Peers in other processes load a server, and go while its input from them is stopped;
// the server survives, and serves a well-behaved client before, during and after.
//  - Flooders send requests as fast as they can on raw DEALERs and never read a reply, so
//    every queue between them and the server fills, replies to them included, up to the
//    peers' kernels; killed or exiting, their kernels reset connections that hold replies
//    unread.
//  - Callers are ordinary clients in 4 threads that each call in a loop and give up on a
//    reply after 1 ms (or at once): while the server is busy their requests pile up.
// The server thread is held by a request of the well-behaved client, so that the server's
// queues from the peers fill, and the peers go: the end of each connection reaches a
// ZeroMQ engine of the server whose input is stopped. Such an engine waits for its queue
// to drain, and libzmq 4.3.4 aborts if a ZMTP heartbeat falls due meanwhile.
TEST(WobProcess, ServerSurvivesPeersThatLoadItAndGo) {
    struct Case {
        const char* name;
        std::size_t processes;
        std::vector<std::string> args;  // after the server's endpoint or URI
        const char* ready;
        bool killed;
        bool flood;
        std::size_t full;  // connections of the peers whose input the server must have stopped
    };
    const Case cases[] = {
        {"flooders killed", 3, {"4"}, "FLOODING", true, true, 1},
        {"flooders exit", 3, {"4"}, "FLOODING", false, true, 1},
        {"callers giving up after 1 ms, killed", 1, {"4", "1000"}, "CALLING", true, false, 4},
        {"callers giving up at once, exit", 1, {"4", "0"}, "CALLING", false, false, 4},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const int port = testsupport::serverPort();
        ServerPeer server(port, "Echo");
        auto tov = std::make_shared<WobTov>(fastSettings());
        auto c = makeClient(tov, serviceUri(port, "Echo"));
        ASSERT_TRUE(c->waitEvent(CONNECTED, 10s));
        uint32_t seq = 0;
        auto call = [&](const std::string& body, const std::string& expected) {
            c->send(++seq, body);
            Reply r;
            ASSERT_TRUE(c->waitReply(seq, r, 20s))
                << body << ": no reply; server " << server.peer->status() << connectionsOn(port);
            EXPECT_EQ(r.body, expected);
        };
        call("before", "echo:before");
        std::set<int> clientPorts;  // this side of the client's connection
        for (const auto& x : wobtest::tcpConnections())
            if (x.remotePort == port && x.state == 1) clientPorts.insert(x.localPort);
        ASSERT_EQ(clientPorts.size(), 1u) << connectionsOn(port);
        // How many connections of the peers show more than `bytes` unread: at the peers'
        // side (`atPeers`) or at the server's. Once the server is held, one flooder's
        // connection is enough for the fault, and on a slow machine the server's kernel may
        // have dropped others by then (their peers kept their windows closed for
        // tcpMaxRetransmitMs); callers, which read, reach it only with all their
        // connections full.
        auto unread = [&](bool atPeers, unsigned long bytes) {
            std::size_t n = 0;
            for (const auto& x : wobtest::tcpConnections()) {
                const bool peerSide = x.remotePort == port && !clientPorts.count(x.localPort);
                const bool serverSide = x.localPort == port && !clientPorts.count(x.remotePort);
                n += x.state == 1 && (atPeers ? peerSide : serverSide) && x.rxQueue > bytes;
            }
            return n;
        };

        std::vector<std::unique_ptr<Peer>> peers;
        for (std::size_t i = 0; i < k.processes; ++i) {
            std::vector<std::string> args{k.flood ? "flood" : "callers",
                                          k.flood ? server.endpoint : serviceUri(port, "Echo")};
            if (k.flood) args.push_back("Echo");
            args.insert(args.end(), k.args.begin(), k.args.end());
            peers.push_back(std::make_unique<Peer>(args));
            ASSERT_TRUE(peers.back()->waitFor(k.ready, nullptr, 20s)) << peers.back()->status();
        }
        call("during", "echo:during");
        // Replies wait unread in the flooders' kernels (their ZeroMQ has stopped reading), on
        // every connection (4 per process): killed or ended, each is reset at once.
        if (k.flood) {
            ASSERT_TRUE(wobtest::waitUntil([&] { return unread(true, 16 * 1024) >= k.processes * 4; }, 20s))
                << connectionsOn(port);
        }
        c->send(++seq, "hold");
        ASSERT_TRUE(server.peer->waitFor("HELD", nullptr, 20s)) << server.peer->status() << connectionsOn(port);
        // Requests wait unread in the server's kernel: its ZeroMQ has stopped reading them.
        ASSERT_TRUE(wobtest::waitUntil([&] { return unread(false, 16 * 1024) >= k.full; }, 30s))
            << connectionsOn(port);
        for (auto& p : peers) {
            if (k.killed)
                p->kill(SIGKILL);
            else
                p->closeInput();
        }
        if (!k.killed) {
            for (auto& p : peers) ASSERT_TRUE(wobtest::waitUntil([&] { return !p->running(); }, 20s));
        }
        // The server's kernel has taken the end of every peer's connection, but for ends that
        // wait in a peer's kernel (FIN_WAIT1) behind data the held server's closed window
        // keeps there: a connection the server's kernel dropped meanwhile is made afresh by
        // the peer and holds no unread replies, so its end is not a reset.
        auto peersEnded = [&] {
            const auto all = wobtest::tcpConnections();
            std::set<int> endQueued;
            for (const auto& x : all)
                if (x.remotePort == port && x.state == 4) endQueued.insert(x.localPort);
            for (const auto& x : all)
                if (x.localPort == port && x.state == 1 && !clientPorts.count(x.remotePort) &&
                    !endQueued.count(x.remotePort))
                    return false;
            return true;
        };
        ASSERT_TRUE(wobtest::waitUntil(peersEnded, 20s)) << connectionsOn(port);
        // The length of the fault: longer than the 1 s period of the ZMTP heartbeats that
        // the server's sockets had, so that one of them would have fallen due. A caller's
        // connection, which held nothing unread, ends in order, and a write of the server
        // fails only at the second try after that.
        std::this_thread::sleep_for(k.flood ? 1500ms : 3000ms);
        ASSERT_TRUE(server.peer->writeLine("release")) << "the server is gone: " << server.peer->status();
        Reply r;
        ASSERT_TRUE(c->waitReply(seq, r, 20s)) << "hold: no reply; server " << server.peer->status();
        EXPECT_EQ(r.body, "held");
        call("after", "echo:after");
        EXPECT_TRUE(server.peer->running()) << server.peer->status();
    }
}

// A subscriber process whose reader is held back (its handler blocks the core thread)
// under a publisher that sends as fast as it can: its queue fills, its ZeroMQ stops
// reading, the kernels' buffers fill, and the publisher's kernel gives up on the
// connection (TCP_USER_TIMEOUT at a closed window), which the subscriber's kernel learns
// at its next keepalive probe. The reader is let go once the connection has ended at both
// ends and the stall has lasted long enough: with ZMTP heartbeats the subscriber's own
// time-out ended the connection, and libzmq 4.3.4 then aborted when the reader drained the
// queue. The subscriber survives and receives the publisher's samples again, over a new
// connection.
TEST(WobProcess, SubscriberHeldBackUnderAFullRatePublisherSurvivesAndReceivesAgain) {
    const int port = testsupport::serverPort();
    const std::string uri = "wob://127.0.0.1:" + std::to_string(port) + "/fast";
    auto settings = fastSettings();
    settings.tcpMaxRetransmitMs = 1000;  // the publisher gives up on the stalled subscriber sooner
    auto tov = std::make_shared<WobTov>(settings);
    auto pub = std::make_shared<TestPublisher>(tov, uri);
    pub->init();
    ASSERT_TRUE(pub->waitEvent(REGISTERED, 10s));
    Peer sub({"subscriber", uri});
    ASSERT_TRUE(sub.waitFor("READY", nullptr, 10s));
    // Publishes "<prefix>-<n>" until the subscriber has printed one of them.
    int probe = 0;
    auto reached = [&](const std::string& prefix) {
        const auto deadline = Clock::now() + 30s;
        std::string line;
        while (Clock::now() < deadline && sub.running()) {
            pub->tryPublish(prefix + "-" + std::to_string(++probe), 10ms);
            if (sub.readLine(line, 20ms) && line.rfind("GOT " + prefix + "-", 0) == 0) return true;
        }
        return false;
    };
    ASSERT_TRUE(reached("warm")) << sub.status();
    int subscriberPort = 0;  // the subscriber's side of its connection
    for (const auto& c : wobtest::tcpConnections())
        if (c.remotePort == port && c.state == 1) subscriberPort = c.localPort;
    ASSERT_NE(subscriberPort, 0) << connectionsOn(port);

    std::atomic<bool> stop{false};
    std::thread flood([&] {
        while (!stop.load()) pub->tryPublish("flood", 1ms);
    });
    ASSERT_TRUE(sub.writeLine("hold"));
    const bool held = sub.waitFor("HELD", nullptr, 10s);
    const auto heldAt = Clock::now();
    const bool ended =
        held && wobtest::waitUntil(
                    [&] {
                        for (const auto& c : wobtest::tcpConnections())
                            if (wobtest::isOpen(c) && ((c.localPort == subscriberPort && c.remotePort == port) ||
                                                       (c.localPort == port && c.remotePort == subscriberPort)))
                                return false;
                        return true;
                    },
                    60s);
    const std::string connections = connectionsOn(port);
    // The fault's length: with the ZMTP heartbeats that the sockets had, a stall of 5 s
    // aborted the subscriber every time, one of 4 s never did.
    std::this_thread::sleep_until(heldAt + 5s);
    sub.writeLine("release");
    const bool again = ended && reached("again");
    stop = true;
    flood.join();
    ASSERT_TRUE(held) << sub.status();
    ASSERT_TRUE(ended) << "the held connection did not end" << connections;
    EXPECT_TRUE(again) << "no sample after the stall; subscriber " << sub.status();
    EXPECT_TRUE(sub.running()) << sub.status();
}

// ---- dead peers and vanished hosts --------------------------------------------------------

// Two hosts: network namespaces "a" (10.77.0.1) and "b" (10.77.0.2) joined by a veth pair.
// Needs root and the ip tool; `error()` tells what failed otherwise.
class TwoHosts {
public:
    TwoHosts() {
        static std::atomic<int> counter{0};
        const std::string suffix = std::to_string(::getpid()) + "-" + std::to_string(++counter);
        m_a = "wob-a-" + suffix;
        m_b = "wob-b-" + suffix;
        for (const char* ip : {"/usr/sbin/ip", "/sbin/ip", "/bin/ip"})
            if (m_ip.empty() && ::access(ip, X_OK) == 0) m_ip = ip;
        if (m_ip.empty()) {
            m_error = "no ip tool";
            return;
        }
        if (::geteuid() != 0) {
            m_error = "not root";
            return;
        }
        for (const std::string& step :
             {"netns add " + m_a, "netns add " + m_b, "-n " + m_a + " link add va type veth peer name vb netns " + m_b,
              "-n " + m_a + " addr add 10.77.0.1/30 dev va", "-n " + m_b + " addr add 10.77.0.2/30 dev vb",
              "-n " + m_a + " link set lo up", "-n " + m_b + " link set lo up", "-n " + m_a + " link set va up",
              "-n " + m_b + " link set vb up"}) {
            if (!ip(step)) {
                m_error = "ip " + step + " failed";
                return;
            }
        }
    }
    ~TwoHosts() {
        ip("netns del " + m_a);  // the veth pair goes with it
        ip("netns del " + m_b);
    }
    const std::string& error() const { return m_error; }
    // Host b vanishes: its link goes down, so nothing it would answer reaches host a.
    bool vanishB() { return ip("-n " + m_b + " link set vb down"); }
    // wob_test_peer with `args`, run on host a or b.
    std::unique_ptr<qor::tov::test::ChildProcess> peer(bool onA, std::vector<std::string> args) const {
        args.insert(args.begin(), {"netns", "exec", onA ? m_a : m_b, WOB_TEST_PEER});
        return std::make_unique<qor::tov::test::ChildProcess>(m_ip, args);
    }

private:
    bool ip(const std::string& arguments) const {
        return std::system((m_ip + " " + arguments + " >/dev/null 2>&1").c_str()) == 0;
    }
    std::string m_ip, m_a, m_b, m_error;
};

// The sockets that the core makes for clients and subscribers are network sockets like
// the others (the publishers' PUB and the server's ROUTER, which are not handed out, are
// configured by the same function): keepalive from the settings, no ZMTP heartbeats. Read
// on the core thread, which owns them.
TEST(WobProcess, HandedOverSocketsHaveKeepaliveAndNoZmtpHeartbeats) {
    class OptionsProbe : public EventsHandler {
    public:
        bool events(std::shared_ptr<zmq::socket_t>& socket, WobTovEvent e) override {
            if (e != REGISTERED) return true;
            std::lock_guard<std::mutex> lock(mutex);
            options = {socket->get(zmq::sockopt::heartbeat_ivl),      socket->get(zmq::sockopt::tcp_keepalive),
                       socket->get(zmq::sockopt::tcp_keepalive_idle), socket->get(zmq::sockopt::tcp_keepalive_intvl),
                       socket->get(zmq::sockopt::tcp_keepalive_cnt),  socket->get(zmq::sockopt::tcp_maxrt)};
            changed.notify_all();
            return true;
        }
        std::vector<int> wait() {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, 10s, [&] { return !options.empty(); });
            return options;
        }
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<int> options;
    };
    auto settings = fastSettings();
    settings.tcpKeepaliveIdleSec = 7;
    settings.tcpKeepaliveIntervalSec = 3;
    settings.tcpKeepaliveCount = 4;
    settings.tcpMaxRetransmitMs = 1234;
    auto tov = std::make_shared<WobTov>(settings);
    const int port = testsupport::serverPort();  // nobody listens: the sockets keep trying
    auto client = std::make_shared<OptionsProbe>();
    tov->registerClient("options-probe", serviceUri(port, "Echo"), client, {});
    auto subscriber = std::make_shared<OptionsProbe>();
    tov->registerSubscriber("wob://127.0.0.1:" + std::to_string(port) + "/news", createFrame0(1), subscriber);
    const std::vector<int> expected{0, 1, 7, 3, 4, 1234};  // heartbeat interval, keepalive, ..., TCP_MAXRT
    EXPECT_EQ(client->wait(), expected);
    EXPECT_EQ(subscriber->wait(), expected);
}

// A killed server is noticed at once: its kernel ends the connection. The keepalive of
// this client would take half a minute, so only the end of the stream can tell it.
// A stopped one (SIGSTOP) is not noticed at all: its kernel still answers, keepalive
// probes and requests alike (a request sent meanwhile is answered once it goes on), so
// only a call's own time-out can end a call to it.
TEST(WobProcess, KilledServerIsNoticedAtOnceAndAStoppedOneNotAtAll) {
    const int port = testsupport::serverPort();
    auto settings = fastSettings();
    settings.tcpKeepaliveIdleSec = 30;
    auto tov = std::make_shared<WobTov>(settings);
    auto server = std::make_unique<ServerPeer>(port, "Echo");
    auto c = makeClient(tov, serviceUri(port, "Echo"));
    ASSERT_TRUE(c->waitEvent(CONNECTED, 10s));
    const auto killedAt = Clock::now();
    server.reset();  // SIGKILL
    ASSERT_TRUE(c->waitEvent(DISCONNECTED, 20s));
    EXPECT_LT(Clock::now() - killedAt, 20s);

    settings.tcpKeepaliveIdleSec = 1;
    settings.tcpKeepaliveIntervalSec = 1;
    settings.tcpKeepaliveCount = 1;
    settings.tcpMaxRetransmitMs = 1000;  // a vanished host would be dropped within about 2 s
    auto stoppedTov = std::make_shared<WobTov>(settings);
    server = std::make_unique<ServerPeer>(port, "Echo");
    auto s = makeClient(stoppedTov, serviceUri(port, "Echo"));
    ASSERT_TRUE(s->waitEvent(CONNECTED, 10s));
    server->peer->signal(SIGSTOP);
    s->send(1, "while stopped");
    // The fault's length: longer than keepalive and the retransmission time-out would
    // give a vanished host.
    std::this_thread::sleep_for(4s);
    server->peer->signal(SIGCONT);
    Reply r;
    ASSERT_TRUE(s->waitReply(1, r, 10s));
    EXPECT_EQ(r.body, "echo:while stopped");
    EXPECT_EQ(s->countEvent(DISCONNECTED), 0u);
}

// A host that vanishes (its link goes down: its kernel can answer nothing any more) is
// noticed by the client's kernel: TCP keepalive ends the idle connection, and
// TCP_USER_TIMEOUT the one with a request unacknowledged, on which no keepalive probe
// goes. Without them the first would stay for ever and the second for many minutes.
TEST(WobProcess, VanishedHostIsNoticedByKeepaliveAndByTheRetransmissionTimeOut) {
    TwoHosts hosts;
    if (!hosts.error().empty()) GTEST_SKIP() << "needs two network namespaces (root, ip netns): " << hosts.error();
    auto server = hosts.peer(false, {"server", "tcp://10.77.0.2:5555", "Echo"});
    ASSERT_TRUE(server->waitFor("ENDPOINT ", nullptr, 10s));
    auto clients = hosts.peer(true, {"clients", "wob://10.77.0.2:5555/Echo", "1", "1", "2", "2000"});
    std::set<std::string> connected;
    std::string line;
    while (connected.size() < 2 && clients->readLine(line, 10s))
        if (line.rfind("CONNECTED ", 0) == 0) connected.insert(line.substr(10));
    ASSERT_EQ(connected.size(), 2u) << "clients did not connect";
    ASSERT_TRUE(clients->writeLine("send busy first"));
    ASSERT_TRUE(clients->waitFor("REPLY busy echo:first", nullptr, 10s));

    // Idle for TCP too: the last segment of each handshake has been acknowledged.
    const std::string clientsNet = "/proc/" + std::to_string(clients->pid()) + "/net";
    ASSERT_TRUE(wobtest::waitUntil(
        [&] {
            for (const auto& c : wobtest::tcpConnections(clientsNet))
                if (c.remotePort == 5555 && c.txQueue != 0) return false;
            return true;
        },
        10s));
    ASSERT_TRUE(hosts.vanishB());
    const auto vanishedAt = Clock::now();
    ASSERT_TRUE(clients->writeLine("send busy unanswered"));
    std::map<std::string, Clock::duration> noticed;
    while (noticed.size() < 2 && clients->readLine(line, 30s))
        if (line.rfind("DISCONNECTED ", 0) == 0) noticed[line.substr(13)] = Clock::now() - vanishedAt;
    for (const char* name : {"idle", "busy"}) {
        ASSERT_TRUE(noticed.count(name)) << name << " client: the vanished host was not noticed within 30 s";
        RecordProperty(std::string(name) + "_ms",
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(noticed[name]).count()));
    }
}
