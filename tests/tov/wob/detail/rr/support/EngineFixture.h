#pragma once
// Shared pieces of the engine and shell tests: the envelope types, replies of them, and
// an engine owned the way the shell owns it (wire helpers of any interface: ClientWire.h).
#include <boost/thread/future.hpp>
#include <memory>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "ConfigurationControl.pb.h"
#include "tov/wob/detail/rr/ClientAsyncEngine.h"
#include "tov/wob/detail/rr/support/ClientWire.h"
#include "tov/wob/detail/rr/support/ScriptedTransport.h"
#include "wob.pb.h"

namespace qor::tov::test {

namespace wire = ::generated::wob::qor::config::service::control;
using Request = wire::ConfigurationServiceControl_Request;
using Reply = wire::ConfigurationServiceControl_Reply;
struct AnyInterface {};
using Engine = qor::tov::wob::detail::rr::detail::ClientAsyncImpl<AnyInterface, Request, Reply, ScriptedTransport>;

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

}  // namespace qor::tov::test
