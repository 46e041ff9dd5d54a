#pragma once
// The server's request path of any interface: the fuzzer's bytes, split into frames,
// arrive as multipart messages at a real transport server (bound in process, over
// inproc), whose request check hands what passes to the dispatchers that the target
// registered. Replies are read back on the sending DEALER.
//
// After the fuzzer's messages the harness sends a request for an unregistered service,
// whose answer marks the end of the exchange: every reply before it belongs to the
// fuzzer's messages. Properties: no request gets more than one reply; every reply is
// three frames that the client can read (a WobHeader and the interface's reply envelope
// `Reply`; a completed one carries the operation's record); the reply to a lone request
// names its topic and carries its request id.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "qor/tov/Tov.h"
#include "qor/tov/util/TovUtil.h"
#include "qor/tov/util/tracing/Tracing.h"
#include "qor/tov/wob/UriHelper.h"
#include "qor/tov/wob/detail/Frames.h"
#include "qor/tov/wob/detail/rr/WobServer.h"
#include "support/FuzzFrames.h"
#include "support/FuzzSupport.h"
#include "wob.pb.h"

namespace fuzzsupport {

constexpr std::size_t kMaxRequestMessages = 4;
constexpr std::size_t kMaxRequestFrames = 24;  // more than the server keeps of one message

inline std::string frame0Of(const std::string& serviceName) {
    return qor::tov::wob::detail::createFrame0(
        qor::tov::util::topicNameHash(qor::tov::wob::UriHelper::serviceTopicName(serviceName)));
}

template <class Reply>
class RequestExchange {
public:
    using Register = std::function<void(qor::tov::wob::detail::rr::WobServer&, const std::shared_ptr<qor::tov::Tov>&)>;

    // `registerServices` registers the target's services, through the entry points.
    RequestExchange(const std::string& endpoint, const Register& registerServices) : server(endpoint) {
        registerServices(server, tov);
        dealer.set(zmq::sockopt::linger, 0);
        dealer.connect(server.endpoint());
    }
    // The DEALER belongs to the server's context: closed before the server ends it.
    ~RequestExchange() { dealer.close(); }

    // One input: its messages, the closing request, and the checks of the replies.
    void run(const std::uint8_t* data, std::size_t size) {
        const auto messages = splitMessages(data, size, kMaxRequestMessages, kMaxRequestFrames);
        for (const auto& message : messages) sendMessage(dealer, message);
        const auto replies = finish();
        require(replies.size() <= messages.size(), "a request got more than one reply");
        for (const auto& reply : replies) checkReply(reply);
        if (messages.size() == 1 && replies.size() == 1) checkAnswers(messages[0], replies[0]);
    }

private:
    // Sends the closing request and returns the replies that came before its answer.
    std::vector<std::vector<zmq::message_t>> finish() {
        qor::tov::wob::rr::WobHeader header;
        header.set_sampleseq(++exchanges);
        const std::string headerBytes = header.SerializeAsString();
        sendMessage(dealer, {endFrame0, headerBytes, std::string()});
        std::vector<std::vector<zmq::message_t>> replies;
        for (;;) {
            std::vector<zmq::message_t> frames = receive();
            if (frames.size() == 3 && frames[0].to_string_view() == endFrame0 &&
                frames[1].to_string_view() == headerBytes)
                return replies;
            replies.push_back(std::move(frames));
        }
    }

    // Blocking: a server that never answers shows as the fuzzer's time-out.
    std::vector<zmq::message_t> receive() {
        std::vector<zmq::message_t> frames;
        do {
            zmq::message_t frame;
            require(uninterrupted([&] { return dealer.recv(frame, zmq::recv_flags::none); }).has_value(),
                    "receive failed");
            frames.push_back(std::move(frame));
        } while (frames.back().more());
        return frames;
    }

    // A lone request's reply answers it: the same topic and the same request id.
    static void checkAnswers(const Message& request, const std::vector<zmq::message_t>& frames) {
        qor::tov::wob::rr::WobHeader asked;
        require(request.size() >= 2 && request[0].size() >= 8 && asked.ParseFromString(request[1]),
                "a request without topic or header was answered");
        require(frames[0].to_string() ==
                    qor::tov::wob::detail::createFrame0(qor::tov::wob::detail::getFrame0TopicId(request[0])),
                "a reply names another topic");
        qor::tov::wob::rr::WobHeader answered;
        require(answered.ParseFromArray(frames[1].data(), static_cast<int>(frames[1].size())) &&
                    answered.has_sampleseq() == asked.has_sampleseq() && answered.sampleseq() == asked.sampleseq(),
                "a reply carries another request id");
    }

    static void checkReply(const std::vector<zmq::message_t>& frames) {
        require(frames.size() == 3, "a reply is not three frames");
        require(frames[0].size() >= 8, "a reply's topic-id frame is short");
        qor::tov::wob::rr::WobHeader header;
        require(header.ParseFromArray(frames[1].data(), static_cast<int>(frames[1].size())),
                "a reply's WobHeader does not parse");
        Reply reply;
        require(reply.ParseFromArray(frames[2].data(), static_cast<int>(frames[2].size())),
                "a reply is not a reply envelope");
        require(reply.header().code() != qor::tov::wob::rr::COMPLETED ||
                    (reply.has_data() && reply.data().reply_case() != 0),
                "a completed reply carries no operation record");
    }

    // Declared first: the dispatchers keep its address, so it outlives the server.
    std::shared_ptr<qor::tov::Tov> tov = std::make_shared<qor::tov::Tov>("request-fuzz");
    qor::tov::wob::detail::rr::WobServer server;
    zmq::socket_t dealer{server.context(), zmq::socket_type::dealer};
    const std::string endFrame0 = frame0Of("end-of-exchange");
    std::uint32_t exchanges = 0;
};

// The one exchange of a request target, made by initRequestTarget.
template <class Reply>
std::unique_ptr<RequestExchange<Reply>>& requestTarget() {
    static std::unique_ptr<RequestExchange<Reply>> instance;
    return instance;
}

// What a request target's LLVMFuzzerInitialize does: the process set-up, tracing on (trace
// contexts in request headers are parsed only then) and the exchange with its services.
template <class Reply>
void initRequestTarget(const std::string& endpoint, const typename RequestExchange<Reply>::Register& registerServices) {
    initProcess();
    qor::tov::util::tracing::setTracingEnabled(true);
    requestTarget<Reply>() = std::make_unique<RequestExchange<Reply>>(endpoint, registerServices);
}

template <class Reply>
void runRequestTarget(const std::uint8_t* data, std::size_t size) {
    requestTarget<Reply>()->run(data, size);
}

}  // namespace fuzzsupport
