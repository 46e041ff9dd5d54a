// Replies of the request/reply server against the transport's message limit.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PeerSupport.h"
#include "qor/tov/wob/detail/WobTovSettings.h"
#include "qor/tov/wob/detail/rr/WobServer.h"
#include "tov/wob/detail/rr/support/CaptureAppender.h"

namespace {

using namespace qor::tov::wob::detail;

constexpr int64_t kLimit = 4096;

// Replies with as many bytes as the request names; "later:<n>" sends them from another
// thread, through the server's task pool.
class SizedReplies : public rr::WobRrEntity {
public:
    explicit SizedReplies(rr::WobServer& server) : m_server(server) {}
    void processRequest(zmq::socket_t& socket, const std::string& a, const std::string& b, const std::string& c,
                        const qor::tov::wob::rr::WobHeader&) override {
        const std::string request = readFrame(socket);
        const bool later = request.rfind("later:", 0) == 0;
        const std::string reply(std::stoul(later ? request.substr(6) : request), 'x');
        if (!later) {
            m_server.sendReply(socket, a, b, c, reply);
            return;
        }
        std::thread([&] { m_server.sendReply(socket, a, b, c, reply); }).join();
    }

private:
    rr::WobServer& m_server;
};

// ZeroMQ drops the connection of a peer that sends a frame over the receiver's
// ZMQ_MAXMSGSIZE, with every call in flight on it. A frame of exactly the limit passes;
// a larger reply is answered with code 7 naming its size and the limit, on the server
// thread and from other threads alike, and the connection serves on.
TEST(WobServerReplyLimit, ReplyOverTheLimitIsAnsweredWithCode7AndTheConnectionServesOn) {
    WobTovSettings settings;
    settings.maxMessageSize = kLimit;
    rr::WobServer server("tcp://127.0.0.1:*", settings);
    server.registerService("Sized", std::make_shared<SizedReplies>(server));
    qor::tov::test::CapturedLogger log("qes.tov.wob.server", log4cplus::ERROR_LOG_LEVEL);

    zmq::context_t context;
    zmq::socket_t client(context, zmq::socket_type::dealer);
    client.set(zmq::sockopt::linger, 0);
    client.set(zmq::sockopt::maxmsgsize, kLimit);  // as the transport's client sockets
    client.set(zmq::sockopt::rcvtimeo, 10000);
    client.connect(server.endpoint());
    const std::string topic = createFrame0(qor::tov::util::topicNameHash("/Sized"));

    struct Case {
        const char* request;
        std::size_t size;
        bool whole;
    };
    const Case cases[] = {{"4096", 4096, true},        {"4097", 4097, false},       {"later:4096", 4096, true},
                          {"later:5000", 5000, false}, {"1048576", 1048576, false}, {"1", 1, true}};
    uint32_t seq = 0;
    for (const Case& c : cases) {
        ++seq;
        const std::vector<std::string> request = {topic, wobtest::headerWithSeq(seq), c.request};
        for (std::size_t i = 0; i < request.size(); ++i) {
            client.send(zmq::buffer(request[i]),
                        i + 1 < request.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
        }
        std::vector<std::string> reply;
        zmq::message_t frame;
        while (reply.empty() || frame.more()) {
            if (!client.recv(frame)) break;
            reply.push_back(frame.to_string());
        }
        ASSERT_EQ(reply.size(), 3u) << c.request << ": no reply, the connection was dropped";
        qor::tov::wob::rr::WobHeader header;
        ASSERT_TRUE(header.ParseFromString(reply[1]));
        EXPECT_EQ(header.sampleseq(), seq) << c.request;
        if (c.whole) {
            EXPECT_EQ(reply[2], std::string(c.size, 'x')) << c.request;
            continue;
        }
        qor::tov::wob::rr::ErrorReply error;
        ASSERT_TRUE(error.ParseFromString(reply[2])) << c.request;
        EXPECT_EQ(error.header().code(), qor::tov::wob::rr::UNHANDLED_EXCEPTION) << c.request;
        const std::string why = "Reply of " + std::to_string(c.size) + " bytes exceeds the message limit of " +
                                std::to_string(kLimit) + " bytes";
        EXPECT_EQ(error.header().message(), why) << c.request;
        EXPECT_EQ(log->count(log4cplus::ERROR_LOG_LEVEL, why + " (maxMessageSize): not sent to request " +
                                                             std::to_string(seq) +
                                                             " of service Sized, which gets code 7 instead"),
                  1)
            << c.request;
    }
    EXPECT_EQ(log->lines().size(), 3u);
}

}  // namespace
