// The server's request path: the fuzzer's bytes, split into frames, arrive as
// multipart messages at a real transport server (bound in process, over inproc),
// whose request check hands what passes to the configuration-control dispatcher of
// a synchronous service ("sync", through the adapter) or an asynchronous one
// ("async"). Replies are read back on the sending DEALER.
//
// After the fuzzer's messages the target sends a request for an unregistered service,
// whose answer marks the end of the exchange: every reply before it belongs to the
// fuzzer's messages. Properties: no request gets more than one reply; every reply is
// three frames that the client can read (a WobHeader and a reply envelope; a
// completed one carries the operation's result record); the reply to a lone request
// names its topic and carries its request id.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "ConfigurationControl.pb.h"
#include "qor/tov/Tov.h"
#include "qor/tov/util/TovUtil.h"
#include "qor/tov/util/tracing/Tracing.h"
#include "qor/tov/wob/UriHelper.h"
#include "qor/tov/wob/detail/Frames.h"
#include "qor/tov/wob/detail/rr/WobServer.h"
#include "support/FuzzFrames.h"
#include "support/FuzzServices.h"
#include "support/FuzzSupport.h"
#include "wob.pb.h"

namespace {

using fuzzsupport::require;
using qor::tov::wob::detail::createFrame0;
using qor::tov::wob::detail::rr::WobServer;

constexpr std::size_t kMaxMessages = 4;
constexpr std::size_t kMaxFrames = 24;  // more than the server keeps of one message

std::string frame0Of(const std::string& serviceName) {
    return createFrame0(qor::tov::util::topicNameHash(qor::tov::wob::UriHelper::serviceTopicName(serviceName)));
}

struct Exchange {
    // Declared first: the dispatchers keep its address, so it outlives the server.
    std::shared_ptr<qor::tov::Tov> tov = std::make_shared<qor::tov::Tov>("server-request-fuzz");
    WobServer server{"inproc://server-request-fuzz"};
    zmq::socket_t dealer{server.context(), zmq::socket_type::dealer};
    const std::string endFrame0 = frame0Of("end-of-exchange");
    std::uint32_t exchanges = 0;

    Exchange() {
        generated_wob_Server_registerService_qor_config_service_control_ConfigurationServiceControl(
            server, std::make_shared<fuzzsupport::SyncService>(), "sync", "", tov);
        generated_wob_Server_registerService_qor_config_service_control_AsyncConfigurationServiceControl(
            server, std::make_shared<fuzzsupport::AsyncService>(), "async", "", tov);
        dealer.set(zmq::sockopt::linger, 0);
        dealer.connect(server.endpoint());
    }
    // The DEALER belongs to the server's context: closed before the server ends it.
    ~Exchange() { dealer.close(); }

    void send(const fuzzsupport::Message& frames) { fuzzsupport::sendMessage(dealer, frames); }

    // Sends the closing request and returns the replies that came before its answer.
    std::vector<std::vector<zmq::message_t>> finish() {
        qor::tov::wob::rr::WobHeader header;
        header.set_sampleseq(++exchanges);
        const std::string headerBytes = header.SerializeAsString();
        send({endFrame0, headerBytes, std::string()});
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
            require(fuzzsupport::uninterrupted([&] { return dealer.recv(frame, zmq::recv_flags::none); }).has_value(),
                    "receive failed");
            frames.push_back(std::move(frame));
        } while (frames.back().more());
        return frames;
    }
};

Exchange& exchange() {
    static Exchange instance;
    return instance;
}

// A lone request's reply answers it: the same topic and the same request id.
void checkAnswers(const fuzzsupport::Message& request, const std::vector<zmq::message_t>& frames) {
    qor::tov::wob::rr::WobHeader asked;
    require(request.size() >= 2 && request[0].size() >= 8 && asked.ParseFromString(request[1]),
            "a request without topic or header was answered");
    require(frames[0].to_string() == createFrame0(qor::tov::wob::detail::getFrame0TopicId(request[0])),
            "a reply names another topic");
    qor::tov::wob::rr::WobHeader answered;
    require(answered.ParseFromArray(frames[1].data(), static_cast<int>(frames[1].size())) &&
                answered.has_sampleseq() == asked.has_sampleseq() && answered.sampleseq() == asked.sampleseq(),
            "a reply carries another request id");
}

void checkReply(const std::vector<zmq::message_t>& frames) {
    require(frames.size() == 3, "a reply is not three frames");
    require(frames[0].size() >= 8, "a reply's topic-id frame is short");
    qor::tov::wob::rr::WobHeader header;
    require(header.ParseFromArray(frames[1].data(), static_cast<int>(frames[1].size())),
            "a reply's WobHeader does not parse");
    ::generated::wob::qor::config::service::control::ConfigurationServiceControl_Reply reply;
    require(reply.ParseFromArray(frames[2].data(), static_cast<int>(frames[2].size())),
            "a reply is not a reply envelope");
    require(
        reply.header().code() != qor::tov::wob::rr::COMPLETED || (reply.has_data() && reply.data().reply_case() != 0),
        "a completed reply carries no result record");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::initProcess();
    // Trace contexts in request headers are parsed only while tracing is on.
    qor::tov::util::tracing::setTracingEnabled(true);
    (void)exchange();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Exchange& ex = exchange();
    const auto messages = fuzzsupport::splitMessages(data, size, kMaxMessages, kMaxFrames);
    for (const auto& message : messages) ex.send(message);
    const auto replies = ex.finish();
    require(replies.size() <= messages.size(), "a request got more than one reply");
    for (const auto& reply : replies) checkReply(reply);
    if (messages.size() == 1 && replies.size() == 1) checkAnswers(messages[0], replies[0]);
    return 0;
}
