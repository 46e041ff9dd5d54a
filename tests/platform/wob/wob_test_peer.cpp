// The other process of the transport tests.
//   wob_test_peer server <endpoint> <serviceName> [maxMessageSize]
//       WobServer with an echo service; prints "ENDPOINT <bound endpoint>". A request
//       "hold" holds the server thread (prints "HELD") until the line "release" comes
//       on standard input; it is then answered "held".
//   wob_test_peer burst <endpoint> <N>
//       A raw ROUTER: answers the first N requests at once, closes once all is written,
//       prints "ENDPOINT <bound endpoint>", then "FLUSHED".
//   wob_test_peer subscriber <uri>
//       WobTov subscriber; prints "READY" on REGISTERED, "GOT <payload>" per sample
//       whose payload does not start with "flood", "BAD <why>" for a sample that breaks
//       the three-frame layout. After the line "hold" the next sample holds the core
//       thread (prints "HELD") until the line "release".
//   wob_test_peer flood <endpoint> <serviceName> <sockets>
//       Raw DEALERs that send requests as fast as they can and never read a reply;
//       prints "FLOODING" once a send of each of them has been refused (its queue is
//       full all the way to the server).
//   wob_test_peer callers <uri> <threads> <replyTimeUs>
//       <threads> threads, each with a WobTov client of <uri>, call in a loop: a request,
//       then the next one once a reply has come or <replyTimeUs> have passed; prints
//       "CALLING" once every thread has made 1000 calls.
//   wob_test_peer clients <uri> <keepaliveIdleSec> <keepaliveIntervalSec> <keepaliveCount> <maxRetransmitMs>
//       Two WobTov clients of <uri>, "idle" and "busy", with those settings; prints
//       "CONNECTED <name>", "DISCONNECTED <name>" and "REPLY <name> <body>" as they come;
//       the line "send <name> <body>" sends a request on that client.
// All run until their standard input closes (or they are killed).
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <boost/thread/future.hpp>
#include <condition_variable>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "PeerSupport.h"
#include "qor/tov/wob/detail/WobTovSettings.h"
#include "qor/tov/wob/detail/rr/WobServer.h"
#include "zmq_addon.hpp"

using namespace qor::tov::wob::detail;

namespace {
// Held for a whole write, so lines from main and from event callbacks cannot interleave, whichever
// thread they come from.
std::mutex g_out;
// The newline is joined on first so that text and line end go out in one unbuffered write; a
// parent reading a pipe sees the line without any flush.
void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_out);
    std::string l = line + "\n";
    ssize_t r = ::write(1, l.data(), l.size());
    (void)r;
}

// Discards whatever arrives and returns on end of input or on a read error. The caller's locals,
// such as the server or subscriber, stay alive while this blocks.
void waitForStdinEof() {
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
}

// Holds the thread that calls wait() while held, until release().
class Latch {
public:
    void hold() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_held = false;
        }
        m_changed.notify_all();
    }
    // True when it held the caller.
    bool wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_held) return false;
        say("HELD");
        m_changed.wait(lock, [this] { return !m_held; });
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
};

// Reads standard input line by line until it closes: "hold" and "release" go to `latch`.
void serveLatch(Latch& latch) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "hold") latch.hold();
        if (line == "release") latch.release();
    }
    latch.release();
}

class EchoEntity : public rr::WobRrEntity {
public:
    EchoEntity(rr::WobServer& server, Latch& latch) : m_server(server), m_latch(latch) {}
    void processRequest(zmq::socket_t& socket, const std::string& a, const std::string& b, const std::string& c,
                        const qor::tov::wob::rr::WobHeader& header) override {
        long count = ++m_count;
        if (header.typehash() == 999) {  // like a type-hash mismatch: leave the request frame unread
            m_server.sendReply(socket, a, b, c, "skipped");
            return;
        }
        if (!getSocketHasRcvMore(socket)) {
            m_server.sendReply(socket, a, b, c, "no-request-frame");
            return;
        }
        std::string req = readFrame(socket);
        if (req == "throw") throw std::runtime_error("boom");
        if (req == "hold") {
            m_latch.hold();
            m_latch.wait();
            m_server.sendReply(socket, a, b, c, "held");
            return;
        }
        if (req == "count") {
            m_server.sendReply(socket, a, b, c, std::to_string(count));
            return;
        }
        if (req == "later") {
            boost::promise<std::string> p;
            auto f = p.get_future();
            auto* server = &m_server;
            auto serverThread = std::this_thread::get_id();
            f.then(m_server.getTaskPool(), [server, &socket, a, b, c, serverThread](boost::future<std::string> v) {
                bool onServer = std::this_thread::get_id() == serverThread;
                server->sendReply(socket, a, b, c, "later:" + v.get() + (onServer ? ":server-thread" : ":other"));
            });
            std::thread([p = std::move(p)]() mutable {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                p.set_value("done");
            }).detach();
            return;
        }
        m_server.sendReply(socket, a, b, c, "echo:" + req);
    }

private:
    rr::WobServer& m_server;
    Latch& m_latch;
    std::atomic<long> m_count{0};
};

class Subscriber : public EventsHandler {
public:
    Subscriber(std::string topic, Latch& latch) : m_topic(std::move(topic)), m_latch(latch) {}
    bool events(std::shared_ptr<zmq::socket_t>& socket, WobTovEvent event) override {
        if (event == REGISTERED) say("READY");
        if (event != POLLER_READABLE) return true;
        m_latch.wait();
        std::string f1 = readFrame(*socket);
        if (f1 != m_topic) {
            say("BAD topic");
            discardFrames(*socket);
            return true;
        }
        try {
            requireMoreFrames(*socket);
            std::string f2 = readFrame(*socket);
            requireMoreFrames(*socket);
            std::string f3 = readFrame(*socket);
            if (getSocketHasRcvMore(*socket)) {
                say("BAD extra");
                discardFrames(*socket);
                return true;
            }
            qor::tov::wob::rr::WobHeader h;
            if (!h.ParseFromString(f2)) {
                say("BAD header");
                return true;
            }
            if (f3.rfind("flood", 0) != 0) say("GOT " + f3);
        } catch (const std::exception& e) {
            say(std::string("BAD ") + e.what());
        }
        return true;
    }

private:
    std::string m_topic;
    Latch& m_latch;
};
}  // namespace

// A client that prints its connection's events and replies (unless `quiet`).
class Client : public EventsHandler, public std::enable_shared_from_this<Client> {
public:
    Client(std::shared_ptr<WobTov> tov, std::string name, std::string uri, bool quiet = false)
        : m_tov(std::move(tov)),
          m_name(std::move(name)),
          m_uri(std::move(uri)),
          m_quiet(quiet),
          m_dealer(m_tov->createDealer()) {}
    void init() { m_tov->registerClient(getSocketIdentity(*m_dealer), m_uri, weak_from_this(), {}); }
    bool events(std::shared_ptr<zmq::socket_t>& socket, WobTovEvent event) override {
        if (event == CONNECTED && !m_quiet) say("CONNECTED " + m_name);
        if (event == DISCONNECTED && !m_quiet) say("DISCONNECTED " + m_name);
        if (event == POLLER_READABLE) {
            readFrame(*socket);  // topic-id frame and header
            if (getSocketHasRcvMore(*socket)) readFrame(*socket);
            if (getSocketHasRcvMore(*socket)) {
                const std::string body = readFrame(*socket);
                if (!m_quiet) say("REPLY " + m_name + " " + body);
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_replies;
            }
            m_replied.notify_all();
        }
        return true;
    }
    // Sends a request and waits at most `replyTime` for a reply (to it or to an earlier one).
    void call(const std::string& body, std::chrono::microseconds replyTime) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const uint64_t before = m_replies;
        lock.unlock();
        send(body);
        lock.lock();
        m_replied.wait_for(lock, replyTime, [&] { return m_replies > before; });
    }
    void send(const std::string& body) {
        const std::string topic =
            createFrame0(qor::tov::util::topicNameHash(qor::tov::wob::UriHelper::topicNameOf(m_uri)));
        const std::string header = wobtest::headerWithSeq(++m_seq);
        m_dealer->send(zmq::buffer(topic), zmq::send_flags::sndmore);
        m_dealer->send(zmq::buffer(header), zmq::send_flags::sndmore);
        m_dealer->send(zmq::buffer(body), zmq::send_flags::none);
    }

private:
    std::shared_ptr<WobTov> m_tov;  // declared before the dealer: the dealer goes first
    std::string m_name, m_uri;
    const bool m_quiet;
    std::unique_ptr<zmq::socket_t> m_dealer;
    uint32_t m_seq = 0;
    std::mutex m_mutex;
    std::condition_variable m_replied;
    uint64_t m_replies = 0;
};

// Sends on every socket until its queue refuses, round after round, until `stop`.
void flood(std::vector<zmq::socket_t>& sockets, const std::string& topic, const std::atomic<bool>& stop) {
    const std::string header = wobtest::headerWithSeq(1);
    std::vector<bool> refused(sockets.size(), false);
    std::size_t refusedOnce = 0;
    while (!stop.load()) {
        bool anySent = false;
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            auto& s = sockets[i];
            if (!s.send(zmq::buffer(topic), zmq::send_flags::sndmore | zmq::send_flags::dontwait)) {
                if (!refused[i] && ++refusedOnce == sockets.size()) say("FLOODING");
                refused[i] = true;
                continue;
            }
            s.send(zmq::buffer(header), zmq::send_flags::sndmore);
            s.send(zmq::str_buffer("x"), zmq::send_flags::none);
            anySent = true;
        }
        if (anySent) continue;
        std::vector<zmq::pollitem_t> items;
        for (auto& s : sockets) items.push_back(zmq::pollitem_t{s.handle(), 0, ZMQ_POLLOUT, 0});
        zmq::poll(items.data(), items.size(), std::chrono::milliseconds(100));
    }
}

int main(int argc, char** argv) {
    log4cplus::Initializer initializer;
    log4cplus::BasicConfigurator::doConfigure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::FATAL_LOG_LEVEL);
    if (argc < 3) return 2;
    std::string mode = argv[1];
    if (mode == "server" && argc >= 4) {
        WobTovSettings settings;
        if (argc >= 5) settings.maxMessageSize = std::stoll(argv[4]);
        Latch latch;
        rr::WobServer server(argv[2], settings);
        server.registerService(argv[3], std::make_shared<EchoEntity>(server, latch));
        say("ENDPOINT " + server.endpoint());
        serveLatch(latch);
        return 0;
    }
    if (mode == "burst" && argc >= 4) {
        // A raw ROUTER that answers the first N requests all at once, then closes with
        // everything written (linger) before it says FLUSHED.
        zmq::context_t ctx;
        zmq::socket_t router(ctx, zmq::socket_type::router);
        router.set(zmq::sockopt::linger, -1);
        router.bind(argv[2]);
        say("ENDPOINT " + router.get(zmq::sockopt::last_endpoint));
        std::vector<std::vector<zmq::message_t>> requests(std::stoul(argv[3]));
        for (auto& request : requests)
            if (!zmq::recv_multipart(router, std::back_inserter(request))) return 1;
        for (auto& request : requests) {
            if (request.size() != 4) return 1;
            request[3] = zmq::message_t("echo:" + request[3].to_string());
            zmq::send_multipart(router, request);
        }
        router.close();
        ctx.close();
        say("FLUSHED");
        waitForStdinEof();
        return 0;
    }
    if (mode == "flood" && argc >= 5) {
        zmq::context_t ctx;
        std::vector<zmq::socket_t> sockets;
        for (int i = 0; i < std::stoi(argv[4]); ++i) {
            sockets.emplace_back(ctx, zmq::socket_type::dealer);
            sockets.back().set(zmq::sockopt::linger, 0);
            sockets.back().connect(argv[2]);
        }
        const std::string topic =
            createFrame0(qor::tov::util::topicNameHash(qor::tov::wob::UriHelper::serviceTopicName(argv[3])));
        std::atomic<bool> stop{false};
        std::thread flooder([&] { flood(sockets, topic, stop); });
        waitForStdinEof();
        stop = true;
        flooder.join();
        return 0;
    }
    if (mode == "clients" && argc >= 7) {
        WobTovSettings settings;
        settings.tcpKeepaliveIdleSec = std::stoi(argv[3]);
        settings.tcpKeepaliveIntervalSec = std::stoi(argv[4]);
        settings.tcpKeepaliveCount = std::stoi(argv[5]);
        settings.tcpMaxRetransmitMs = std::stoi(argv[6]);
        auto tov = std::make_shared<WobTov>(settings);
        std::map<std::string, std::shared_ptr<Client>> clients;
        for (const char* name : {"idle", "busy"}) {
            clients[name] = std::make_shared<Client>(tov, name, argv[2]);
            clients[name]->init();
        }
        std::string command, name, body;
        while (std::cin >> command >> name >> body)
            if (command == "send" && clients.count(name)) clients[name]->send(body);
        return 0;
    }
    if (mode == "callers" && argc >= 5) {
        auto tov = std::make_shared<WobTov>();
        const int threads = std::stoi(argv[3]);
        const std::chrono::microseconds replyTime(std::stol(argv[4]));
        std::atomic<bool> stop{false};
        std::atomic<int> warm{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < threads; ++t) {
            auto client = std::make_shared<Client>(tov, "caller" + std::to_string(t), argv[2], true);
            client->init();
            callers.emplace_back([&, client] {
                for (long n = 1; !stop.load(); ++n) {
                    client->call("call", replyTime);
                    if (n == 1000 && ++warm == threads) say("CALLING");
                }
            });
        }
        waitForStdinEof();
        stop = true;
        for (auto& t : callers) t.join();
        return 0;
    }
    if (mode == "subscriber") {
        std::string uri = argv[2];
        auto tov = std::make_shared<WobTov>();
        std::string topic = createFrame0(qor::tov::util::topicNameHash(qor::tov::wob::UriHelper::topicNameOf(uri)));
        Latch latch;
        auto sub = std::make_shared<Subscriber>(topic, latch);
        tov->registerSubscriber(uri, topic, sub);
        serveLatch(latch);
        return 0;
    }
    return 2;
}
