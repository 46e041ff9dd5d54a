#pragma once
// Shared pieces of the engine and shell tests: the envelope types, wire helpers that
// build reply frames, and an engine owned the way the shell owns it.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/thread/future.hpp>
#include <zmq.hpp>

#include "ConfigurationControl.pb.h"
#include "qor/tov/rr/qos/QoS.h"
#include "qor/tov/util/TovUtil.h"
#include "qor/tov/wob/detail/Frames.h"
#include "tov/wob/detail/rr/ClientAsyncEngine.h"
#include "tov/wob/detail/rr/support/ScriptedTransport.h"
#include "wob.pb.h"

namespace qor::tov::test {

namespace wire = ::generated::wob::qor::config::service::control;
using Request = wire::ConfigurationServiceControl_Request;
using Reply = wire::ConfigurationServiceControl_Reply;
struct AnyInterface {};
using Engine = qor::tov::wob::detail::rr::detail::ClientAsyncImpl<AnyInterface, Request, Reply, ScriptedTransport>;
using QosList = std::vector<std::shared_ptr<qor::tov::rr::qos::QoS>>;

inline const std::string kUri = "wob://127.0.0.1:5555/config";

inline QosList replyTime(long ms) {
    return {std::make_shared<qor::tov::rr::qos::ReplyTime>(std::chrono::milliseconds(ms))};
}

inline std::string topicFrame() { return qor::tov::wob::detail::createFrame0(qor::tov::util::topicNameHash("/config")); }

// A topic frame that differs from the real one in its transport version only, found
// without assuming the frame's layout.
inline std::string frameWithOtherVersion() {
    const std::string frame = topicFrame();
    for (std::size_t i = 0; i < frame.size(); ++i) {
        std::string changed = frame;
        changed[i] = static_cast<char>(changed[i] ^ 0x5A);
        if (qor::tov::wob::detail::getFrame0Version(changed) != ScriptedTransport::WOB_VERSION &&
            qor::tov::wob::detail::getFrame0TopicId(changed) == qor::tov::wob::detail::getFrame0TopicId(frame))
            return changed;
    }
    return {};
}

inline std::string headerFor(std::uint32_t requestId) {
    qor::tov::wob::rr::WobHeader header;
    header.set_sampleseq(requestId);
    return header.SerializeAsString();
}

inline std::string replyBytes(int code = 0, bool heartbeatResult = true) {
    Reply reply;
    reply.mutable_header()->set_code(static_cast<qor::tov::wob::rr::CompletionCode>(code));
    reply.mutable_data()->mutable_heartbeat()->set_retval(heartbeatResult);
    return reply.SerializeAsString();
}

inline Request heartbeatRequest() {
    Request request;
    request.mutable_data()->mutable_heartbeat();
    return request;
}

template <class F>
bool readyWithin(F& future, std::chrono::milliseconds wait) {
    return future.wait_for(boost::chrono::milliseconds(wait.count())) == boost::future_status::ready;
}

// The text of the exception a ready future holds, or "" when it holds a value.
template <class F>
std::string failureOf(F& future) {
    try {
        future.get();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

}  // namespace qor::tov::test
