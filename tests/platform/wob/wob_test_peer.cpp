// The other process of the transport tests.
//   wob_test_peer server <endpoint> <serviceName> [maxMessageSize]
//       WobServer with an echo service; prints "ENDPOINT <bound endpoint>".
//   wob_test_peer burst <endpoint> <N>
//       A raw ROUTER: answers the first N requests at once, closes once all is written,
//       prints "ENDPOINT <bound endpoint>", then "FLUSHED".
//   wob_test_peer subscriber <uri>
//       WobTov subscriber; prints "READY" on REGISTERED, "GOT <payload>" per sample,
//       "BAD <why>" for a sample that breaks the three-frame layout.
// Both run until their standard input closes (or they are killed).
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <unistd.h>

#include <atomic>
#include <boost/thread/future.hpp>
#include <iostream>
#include <iterator>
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

class EchoEntity : public rr::WobRrEntity {
public:
    explicit EchoEntity(rr::WobServer& server) : m_server(server) {}
    void processRequest(zmq::socket_t& socket, const std::string& a, const std::string& b, const std::string& c,
                        const qor::tov::wob::rr::WobHeader& header) override {
        // Counted before any branch, so skipped and throwing requests count too: after "x" and
        // "throw", a "count" request is answered with "3".
        long count = ++m_count;
        if (header.typehash() == 999) {  // like a type-hash mismatch: leave the request frame unread
            m_server.sendReply(socket, a, b, c, "skipped");
            return;
        }
        // Reading past the last part would start on the next message, so the remaining-parts flag
        // is checked first.
        if (!getSocketHasRcvMore(socket)) {
            m_server.sendReply(socket, a, b, c, "no-request-frame");
            return;
        }
        std::string req = readFrame(socket);
        if (req == "throw") throw std::runtime_error("boom");
        if (req == "count") {
            m_server.sendReply(socket, a, b, c, std::to_string(count));
            return;
        }
        // Deferred reply: a, b and c are copied because their references may end with this call,
        // while the socket and server are only referred to and must outlive the continuation. The
        // answer is "later:done:server-thread" if the continuation runs on the thread that called
        // processRequest, else "later:done:other".
        if (req == "later") {
            boost::promise<std::string> p;
            auto f = p.get_future();
            auto* server = &m_server;
            auto serverThread = std::this_thread::get_id();
            f.then(m_server.getTaskPool(), [server, &socket, a, b, c, serverThread](boost::future<std::string> v) {
                bool onServer = std::this_thread::get_id() == serverThread;
                server->sendReply(socket, a, b, c, "later:" + v.get() + (onServer ? ":server-thread" : ":other"));
            });
            // The future was taken and its continuation attached before the promise moves in here.
            // Detaching lets processRequest return without waiting out the 50 ms.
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
    std::atomic<long> m_count{0};
};

class Subscriber : public EventsHandler {
public:
    explicit Subscriber(std::string topic) : m_topic(std::move(topic)) {}
    bool events(std::shared_ptr<zmq::socket_t>& socket, WobTovEvent event) override {
        if (event == REGISTERED) say("READY");
        if (event != POLLER_READABLE) return true;
        std::string f1 = readFrame(*socket);
        // Whole-frame equality is stricter than ZeroMQ's prefix matching. The rest of a rejected
        // sample is dropped, or its next frame would be read as the topic of the following one.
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
            // Parsed only after all three frames are read, so a bad header leaves nothing of this
            // sample on the socket.
            qor::tov::wob::rr::WobHeader h;
            if (!h.ParseFromString(f2)) {
                say("BAD header");
                return true;
            }
            say("GOT " + f3);
        } catch (const std::exception& e) {
            say(std::string("BAD ") + e.what());
        }
        return true;
    }

private:
    std::string m_topic;
};
}  // namespace

int main(int argc, char** argv) {
    log4cplus::Initializer initializer;
    log4cplus::BasicConfigurator::doConfigure();
    // The basic configuration logs to the console, where lower-level messages would mix with the
    // lines that say() prints.
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::FATAL_LOG_LEVEL);
    if (argc < 3) return 2;
    std::string mode = argv[1];
    if (mode == "server" && argc >= 4) {
        WobTovSettings settings;
        if (argc >= 5) settings.maxMessageSize = std::stoll(argv[4]);
        rr::WobServer server(argv[2], settings);
        // Registered before the endpoint is printed, so a parent that waits for that line finds
        // the service in place.
        server.registerService(argv[3], std::make_shared<EchoEntity>(server));
        say("ENDPOINT " + server.endpoint());
        waitForStdinEof();
        return 0;
    }
    if (mode == "burst" && argc >= 4) {
        // A raw ROUTER that answers the first N requests all at once, then closes with
        // everything written (linger) before it says FLUSHED.
        zmq::context_t ctx;
        zmq::socket_t router(ctx, zmq::socket_type::router);
        router.set(zmq::sockopt::linger, -1);
        router.bind(argv[2]);
        // Asks the socket for the address it really bound, which matters when argv[2] leaves the
        // port open.
        say("ENDPOINT " + router.get(zmq::sockopt::last_endpoint));
        std::vector<std::vector<zmq::message_t>> requests(std::stoul(argv[3]));
        for (auto& request : requests)
            if (!zmq::recv_multipart(router, std::back_inserter(request))) return 1;
        for (auto& request : requests) {
            // ROUTER puts the sender's identity in front, so three client parts make four. Parts 0
            // to 2 go back unchanged to route the reply; only the payload in part 3 is replaced.
            if (request.size() != 4) return 1;
            request[3] = zmq::message_t("echo:" + request[3].to_string());
            zmq::send_multipart(router, request);
        }
        router.close();
        // Closing the context is what blocks until the lingering replies are sent; the socket
        // close alone returns at once.
        ctx.close();
        say("FLUSHED");
        waitForStdinEof();
        return 0;
    }
    if (mode == "subscriber") {
        std::string uri = argv[2];
        auto tov = std::make_shared<WobTov>();
        // The same string serves as subscription and as the value Subscriber compares with the
        // first frame.
        std::string topic = createFrame0(qor::tov::util::topicNameHash(qor::tov::wob::UriHelper::topicNameOf(uri)));
        auto sub = std::make_shared<Subscriber>(topic);
        tov->registerSubscriber(uri, topic, sub);
        waitForStdinEof();
        return 0;
    }
    return 2;
}
