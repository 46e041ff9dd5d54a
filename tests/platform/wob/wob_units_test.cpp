// Frame functions, URI rules, server endpoints, properties, NoopDeleter, the server task
// pool and the spin rule.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <boost/thread/future.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "PeerSupport.h"
#include "platform/wob/src/SocketUtil.h"
#include "qor/tov/wob/detail/SpinWait.h"
#include "qor/tov/wob/detail/binding/NoopDeleter.h"
#include "qor/tov/wob/detail/rr/WobServer.h"
#include "qor/tov/wob/detail/rr/pollable_thread_pool.h"
#include "tov/TovException.h"
#include "zmq_addon.hpp"

using namespace qor::tov::wob::detail;
using qor::tov::wob::UriHelper;

TEST(WobFrames, Frame0RoundTrip) {
    std::string f = createFrame0(0xDEADBEEF);
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(getFrame0TopicId(f), 0xDEADBEEFu);
    EXPECT_EQ(getFrame0Version(f), WobTov::WOB_VERSION);
    EXPECT_EQ(createFrame0(7), createFrame0(7));
    EXPECT_NE(createFrame0(7), createFrame0(8));
    EXPECT_THROW(getFrame0TopicId(std::string(7, 'x')), std::invalid_argument);
    EXPECT_THROW(getFrame0Version(""), std::invalid_argument);
    // Longer frames are read by their first eight bytes.
    EXPECT_EQ(getFrame0TopicId(f + "extra"), 0xDEADBEEFu);
}

TEST(WobFrames, SocketHelpers) {
    zmq::context_t ctx;
    zmq::socket_t a(ctx, zmq::socket_type::pair), b(ctx, zmq::socket_type::pair);
    a.set(zmq::sockopt::linger, 0);
    b.set(zmq::sockopt::linger, 0);
    b.set(zmq::sockopt::rcvtimeo, 0);
    a.bind("inproc://frames-test");
    b.connect("inproc://frames-test");
    a.send(zmq::buffer(std::string("one")), zmq::send_flags::sndmore);
    a.send(zmq::buffer(std::string("two")), zmq::send_flags::sndmore);
    a.send(zmq::buffer(std::string("three")), zmq::send_flags::none);
    a.send(zmq::buffer(std::string("next")), zmq::send_flags::none);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(readFrame(b), "one");
    EXPECT_TRUE(getSocketHasRcvMore(b));
    EXPECT_NO_THROW(requireMoreFrames(b));
    discardFrames(b);
    EXPECT_FALSE(getSocketHasRcvMore(b));
    EXPECT_THROW(requireMoreFrames(b), std::runtime_error);
    EXPECT_EQ(readFrame(b), "next");                 // the next message is intact
    discardFrames(b);                                // nothing left: returns at once
    EXPECT_THROW(readFrame(b), std::runtime_error);  // would block: refused, not stalled
    zmq::socket_t d(ctx, zmq::socket_type::dealer);
    d.set(zmq::sockopt::routing_id, std::string("abc"));
    EXPECT_EQ(getSocketIdentity(d), "abc");
    d.close();
    discardFrames(d);  // closed socket: no throw
}

TEST(WobUri, Rules) {
    EXPECT_TRUE(checkWobUri("wob://127.0.0.1:5555/ConfigurationService", true, false));
    EXPECT_TRUE(UriHelper::isPubSubUri("wob://localhost:1/topic/sub"));
    EXPECT_TRUE(UriHelper::isPubSubUri("WOB://[::1]:65535/t"));
    EXPECT_TRUE(UriHelper::isPubSubUri("wob://*:6000/t"));
    for (const char* bad :
         {"", "wob:", "tcp://127.0.0.1:5555/x", "wob://127.0.0.1/x", "wob://127.0.0.1:/x", "wob://127.0.0.1:0/x",
          "wob://127.0.0.1:65536/x", "wob://127.0.0.1:4294967297/x", "wob://127.0.0.1:123456/x", "wob://127.0.0.1:5555",
          "wob://127.0.0.1:5555/", "wob://u@127.0.0.1:5555/x", "wob://127.0.0.1:5555/x?q=1", "wob://127.0.0.1:5555/x#f",
          "wob://:5555/x", "not a uri"}) {
        EXPECT_FALSE(UriHelper::isPubSubUri(bad)) << bad;
        EXPECT_THROW(checkWobUri(bad, false, true), std::invalid_argument) << bad;
    }
    auto p = UriHelper::parse("wob://[::1]:7000/a/b");
    EXPECT_EQ(p.host, "[::1]");
    EXPECT_TRUE(p.ipv6);
    EXPECT_EQ(p.portNumber, 7000);
    EXPECT_EQ(UriHelper::endpointOf("wob://127.0.0.1:7000/a"), "tcp://127.0.0.1:7000");
    EXPECT_EQ(UriHelper::topicNameOf("wob://127.0.0.1:7000/a/b"), "/a/b");
    EXPECT_EQ(UriHelper::serviceTopicName("Svc"), "/Svc");
    EXPECT_EQ(UriHelper::serviceTopicName("/Svc"), "/Svc");
    EXPECT_EQ(UriHelper::serviceUri("127.0.0.1", 7000, "Svc"), "wob://127.0.0.1:7000/Svc");
}

// ZeroMQ would bind port 70000 as 4464: a server refuses a port outside 1..65535 as a
// client's URI does, with a text that names the endpoint and the rule.
TEST(WobServerEndpoint, PortOutsideTheRangeIsRefused) {
    for (const char* port : {"0", "65536", "70000", "99999", "123456", "5x", ""}) {
        const std::string endpoint = std::string("tcp://127.0.0.1:") + port;
        try {
            rr::WobServer server(endpoint);
            ADD_FAILURE() << endpoint << " was bound as " << server.endpoint();
        } catch (const qor::tov::TovException& e) {
            EXPECT_EQ(std::string(e.what()), "WobServer failed to bind " + endpoint + ": port must be 1..65535");
        }
    }
    rr::WobServer any("tcp://127.0.0.1:*");
    const std::string bound = any.endpoint();
    const int port = std::stoi(bound.substr(bound.rfind(':') + 1));
    EXPECT_GE(port, 1);
    EXPECT_LE(port, 65535);
}

// Requests that queued while the server thread was busy are all served, however fast the
// server then goes through them: each is handed to its entity through an internal socket
// of the server, which never refuses one.
TEST(WobServerBurst, EveryRequestQueuedWhileTheServerWasBusyIsAnswered) {
    class Entity : public rr::WobRrEntity {
    public:
        explicit Entity(rr::WobServer& server) : m_server(server) {}
        void processRequest(zmq::socket_t& socket, const std::string& a, const std::string& b, const std::string& c,
                            const qor::tov::wob::rr::WobHeader&) override {
            if (readFrame(socket) == "hold") {
                std::unique_lock<std::mutex> lock(mutex);
                held = true;
                changed.notify_all();
                changed.wait(lock, [this] { return released; });
            }
            m_server.sendReply(socket, a, b, c, "ok");
        }
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false, released = false;

    private:
        rr::WobServer& m_server;
    };
    rr::WobServer server("inproc://wob-burst-test");
    auto entity = std::make_shared<Entity>(server);
    ASSERT_TRUE(server.registerService("Burst", entity));
    zmq::socket_t client(server.context(), zmq::socket_type::dealer);
    client.set(zmq::sockopt::linger, 0);
    client.set(zmq::sockopt::sndhwm, 0);  // the whole burst waits for the server
    client.set(zmq::sockopt::rcvhwm, 0);
    client.connect("inproc://wob-burst-test");
    const std::string topic = createFrame0(qor::tov::util::topicNameHash("/Burst"));
    auto request = [&](uint32_t seq, const std::string& body) {
        client.send(zmq::buffer(topic), zmq::send_flags::sndmore);
        client.send(zmq::buffer(wobtest::headerWithSeq(seq)), zmq::send_flags::sndmore);
        client.send(zmq::buffer(body), zmq::send_flags::none);
    };
    request(0, "hold");
    {
        std::unique_lock<std::mutex> lock(entity->mutex);
        ASSERT_TRUE(entity->changed.wait_for(lock, std::chrono::seconds(10), [&] { return entity->held; }));
    }
    constexpr uint32_t kBurst = 20000;
    for (uint32_t seq = 1; seq <= kBurst; ++seq) request(seq, "x");
    {
        std::lock_guard<std::mutex> lock(entity->mutex);
        entity->released = true;
    }
    entity->changed.notify_all();
    std::set<uint32_t> answered;
    zmq::pollitem_t item{client.handle(), 0, ZMQ_POLLIN, 0};
    while (answered.size() < kBurst + 1 && zmq::poll(&item, 1, std::chrono::milliseconds(5000)) > 0) {
        std::vector<zmq::message_t> reply;
        ASSERT_TRUE(zmq::recv_multipart(client, std::back_inserter(reply)));
        ASSERT_EQ(reply.size(), 3u);
        qor::tov::wob::rr::WobHeader header;
        ASSERT_TRUE(header.ParseFromArray(reply[1].data(), static_cast<int>(reply[1].size())));
        answered.insert(header.sampleseq());
    }
    EXPECT_EQ(answered.size(), kBurst + 1) << "requests of the burst went unanswered";
}

// Every socket facing the network, whatever its kind, has TCP keepalive and
// TCP_USER_TIMEOUT from the settings, values the kernel would refuse made ones it takes,
// and never ZMTP heartbeats.
TEST(WobSocketOptions, NetworkSocketsHaveKeepaliveAndNoZmtpHeartbeats) {
    struct Case {
        int idle, interval, count, maxRetransmit;          // settings
        int wantIdle, wantInterval, wantCount, wantMaxRt;  // socket options
    };
    const WobTovSettings defaults;
    const Case cases[] = {
        {defaults.tcpKeepaliveIdleSec, defaults.tcpKeepaliveIntervalSec, defaults.tcpKeepaliveCount,
         defaults.tcpMaxRetransmitMs, 2, 1, 3, 5000},
        {7, 3, 4, 1234, 7, 3, 4, 1234},
        {0, -5, 0, -1, -1, -1, -1, 0},  // the kernel's defaults, no user time-out
        {40000, 40000, 200, 5, 32767, 32767, 127, 5},
    };
    zmq::context_t context;
    for (const auto& c : cases) {
        WobTovSettings settings;
        settings.tcpKeepaliveIdleSec = c.idle;
        settings.tcpKeepaliveIntervalSec = c.interval;
        settings.tcpKeepaliveCount = c.count;
        settings.tcpMaxRetransmitMs = c.maxRetransmit;
        for (auto type :
             {zmq::socket_type::dealer, zmq::socket_type::router, zmq::socket_type::pub, zmq::socket_type::sub}) {
            SCOPED_TRACE("socket type " + std::to_string(static_cast<int>(type)) + ", idle " + std::to_string(c.idle));
            zmq::socket_t socket(context, type);
            internal::configureNetworkSocket(socket, settings, false);
            EXPECT_EQ(socket.get(zmq::sockopt::heartbeat_ivl), 0);
            EXPECT_EQ(socket.get(zmq::sockopt::tcp_keepalive), 1);
            EXPECT_EQ(socket.get(zmq::sockopt::tcp_keepalive_idle), c.wantIdle);
            EXPECT_EQ(socket.get(zmq::sockopt::tcp_keepalive_intvl), c.wantInterval);
            EXPECT_EQ(socket.get(zmq::sockopt::tcp_keepalive_cnt), c.wantCount);
            EXPECT_EQ(socket.get(zmq::sockopt::tcp_maxrt), c.wantMaxRt);
            socket.set(zmq::sockopt::linger, 0);
        }
    }
}

TEST(WobProperties, Bool) {
    qor::tov::Tov::Properties p{{"a", "true"}, {"b", "0"}, {"c", "YES"}, {"d", "junk"}, {"e", "Off"}};
    EXPECT_TRUE(getTovBoolProperty(p, "a", false));
    EXPECT_FALSE(getTovBoolProperty(p, "b", true));
    EXPECT_TRUE(getTovBoolProperty(p, "c", false));
    EXPECT_TRUE(getTovBoolProperty(p, "d", true));
    EXPECT_FALSE(getTovBoolProperty(p, "e", true));
    EXPECT_FALSE(getTovBoolProperty(p, "missing", false));
    EXPECT_EQ(getSubscriberId("wob://h:1/t", "\x01\x02"), "wob://h:1/t#0102");
}

TEST(WobBinding, NoopDeleter) {
    int value = 5;
    {
        std::shared_ptr<int> view(&value, binding::NoopDeleter<int*>());
        std::shared_ptr<int> view2(&value, binding::NoopDeleter<int>());
        EXPECT_EQ(*view + *view2, 10);
    }
    EXPECT_EQ(value, 5);
}

TEST(WobTaskPool, OwnerRunsAtOnceOthersQueue) {
    using rr::detail::pollable_thread_pool;
    std::atomic<int> notified{0};
    pollable_thread_pool pool([&] { ++notified; });
    pool.set_owner(std::this_thread::get_id());
    int ran = 0;
    pool.submit([&] { ++ran; });
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(notified.load(), 0);
    std::thread([&] { pool.submit([&] { ran += 10; }); }).join();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(notified.load(), 1);
    EXPECT_TRUE(pool.try_executing_one());
    EXPECT_EQ(ran, 11);
    EXPECT_FALSE(pool.try_executing_one());
    // A queued task that throws is contained.
    std::thread([&] { pool.submit([] { throw std::runtime_error("x"); }); }).join();
    EXPECT_TRUE(pool.try_executing_one());
    // An empty notifier refuses queued submissions.
    pollable_thread_pool silent;
    EXPECT_THROW(silent.submit([] {}), std::bad_function_call);
    EXPECT_FALSE(pool.closed());
    pool.close();
    EXPECT_TRUE(pool.closed());
}

// What a server's pool does once the server has closed it: whatever is submitted, from
// any thread, is dropped unrun, so a promise completed late is not disturbed.
TEST(WobTaskPool, ClosedPoolDropsSubmissions) {
    using rr::detail::pollable_thread_pool;
    std::atomic<int> notified{0};
    auto pool = std::make_shared<pollable_thread_pool>([&] { ++notified; });
    pool->set_owner(std::this_thread::get_id());
    std::atomic<int> ran{0};
    std::thread([&] { pool->submit([&] { ++ran; }); }).join();  // queued before the close
    pool->close();
    std::thread([&] { EXPECT_NO_THROW(pool->submit([&] { ++ran; })); }).join();
    EXPECT_NO_THROW(pool->submit([&] { ++ran; }));  // on the owner thread too
    boost::promise<int> late;
    auto continued = late.get_future().then(*pool, [&](boost::future<int>) { ++ran; });
    std::thread([&] { EXPECT_NO_THROW(late.set_value(1)); }).join();
    EXPECT_EQ(notified.load(), 1);
    EXPECT_EQ(pool->discard_queued(), 1u);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(pool->shared_from_this(), pool);
}

TEST(WobTaskPool, BoostThenExecutor) {
    using rr::detail::pollable_thread_pool;
    std::atomic<int> notified{0};
    pollable_thread_pool pool([&] { ++notified; });
    pool.set_owner(std::this_thread::get_id());
    // Ready future, submitted on the owner thread: the continuation runs inside then().
    std::thread::id ranOn;
    auto f1 = boost::make_ready_future(42).then(pool, [&](boost::future<int> f) {
        ranOn = std::this_thread::get_id();
        return f.get() + 1;
    });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(f1.get(), 43);
    // Completed on another thread: queued, notifier called, run by the owner.
    boost::promise<int> p;
    std::atomic<bool> done{false};
    auto f2 = p.get_future().then(pool, [&](boost::future<int> f) {
        ranOn = std::this_thread::get_id();
        done = f.get() == 7;
    });
    std::thread([&] { p.set_value(7); }).join();
    EXPECT_EQ(notified.load(), 1);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(pool.run_queued(), 1u);
    EXPECT_TRUE(done.load());
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// Spinning pays only when every busy thread of the road has a CPU of its own.
TEST(WobSpinWait, SpinsOnlyWithABudgetAndACpuForEveryBusyThread) {
    struct Case {
        int cpus, busy;
        bool pays;
    };
    for (const Case& c : {Case{1, 4, false}, Case{3, 4, false}, Case{4, 4, true}, Case{15, 4, true}, Case{1, 2, false},
                          Case{2, 2, true}, Case{8, 0, false}})
        EXPECT_EQ(spinMayPay(c.cpus, c.busy), c.pays) << c.cpus << " CPUs, " << c.busy << " busy threads";
    EXPECT_FALSE(SpinWait(0, 1).enabled()) << "no budget";

    // A thread allowed one CPU never spins for a road of two or more threads; the
    // threads it starts (a core or server thread) inherit its affinity.
    std::thread pinned([] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        EXPECT_EQ(allowedCpus(), 1);
        EXPECT_FALSE(SpinWait(1000, kServerRoadThreads).enabled());
        EXPECT_FALSE(SpinWait(1000, kClientRoadThreads).enabled());
        EXPECT_TRUE(SpinWait(1000, 1).enabled());
    });
    pinned.join();
    EXPECT_EQ(SpinWait(1000, kClientRoadThreads).enabled(), allowedCpus() >= kClientRoadThreads);
}
