#include "AsyncConfigurationServiceControlImpl.h"

#include <climits>
#include <exception>
#include <utility>

#include <boost/thread/future.hpp>
#include <log4cplus/loggingmacros.h>

#include "BindingSupport.h"
#include "ConfigurationControlTable.h"
#include "EntityBindings.h"
#include "ServiceExceptions.h"
#include "qor/tov/rr/ServerContext.h"
#include "qor/tov/util/tracing/Tracing.h"
#include "qor/tov/wob/detail/Frames.h"
#include "tov/TovException.h"
#include "tov/wob/detail/rr/ServerContextWob.h"
#include "tov/wob/detail/rr/ServerContinuation.h"

namespace qor::config::service::control::wob {
namespace {

using ::opentelemetry::trace::Span;
using ::qor::tov::wob::rr::CompletionCode;
using ::qor::tov::wob::rr::ReplyHeader;
using Return = AsyncConfigurationServiceControlImpl::Return;

const char* const kNoReturnValue = "Server did not return data entity value";

// Server-context type of each result kind: the entity type itself for entity results.
template <class K>
struct ContextTypeOf {
    using type = K;
};
template <>
struct ContextTypeOf<cc::Bool> {
    using type = bool;
};
template <>
struct ContextTypeOf<cc::UInt> {
    using type = unsigned int;
};

template <class T>
struct BindingOf;
#define TOV_CC_BINDING_OF(Name, TypeHash) \
    template <>                           \
    struct BindingOf<Name> {              \
        using type = Name##Impl;          \
    };
TOV_CC_ENTITIES(TOV_CC_BINDING_OF)
#undef TOV_CC_BINDING_OF

// How a declared service exception reaches field 2 of its _Out records.
struct DeclaredNone {
    struct Exception {};  // never thrown: heartbeat declares nothing
    template <class Out>
    static void store(Out&, const Exception&) {}
};
#define TOV_CC_DECLARED(Name, outField)                              \
    struct Declared##Name {                                          \
        using Exception = Name;                                      \
        template <class Out>                                         \
        static void store(Out& out, const Name& exception) {         \
            const Name##Impl binding(exception);                     \
            out.mutable_##outField()->CopyFrom(binding.record());    \
        }                                                            \
    };
TOV_CC_EXCEPTIONS(TOV_CC_DECLARED)
#undef TOV_CC_DECLARED

// One traits struct per operation.
#define TOV_CC_SERVER_OP0(n, name, wireName, R, Ex)                                        \
    struct Op_##name {                                                                     \
        using Kind = cc::R;                                                                \
        using Result = cc::Result<cc::R>;                                                  \
        using Declared = Declared##Ex;                                                     \
        static constexpr const char* spanName = "ConfigurationServiceControl::" #name;     \
        static auto* out(Return& data) { return data.mutable_##wireName(); }               \
    };
#define TOV_CC_SERVER_OP1(n, name, wireName, R, Ex, K1, a1, w1) TOV_CC_SERVER_OP0(n, name, wireName, R, Ex)
#define TOV_CC_SERVER_OP2(n, name, wireName, R, Ex, K1, a1, w1, K2, a2, w2) \
    TOV_CC_SERVER_OP0(n, name, wireName, R, Ex)
TOV_CC_OPERATIONS(TOV_CC_SERVER_OP0, TOV_CC_SERVER_OP1, TOV_CC_SERVER_OP2)
#undef TOV_CC_SERVER_OP0
#undef TOV_CC_SERVER_OP1
#undef TOV_CC_SERVER_OP2

// Arguments out of an _In record: text copied, versions by value, entities as bindings
// that view the decoded request. The request is the dispatcher's own mutable message,
// so viewing a sub-message through a non-const pointer is sound.
inline std::string takeArg(const std::string& value) { return value; }
inline unsigned int takeArg(uint32_t value) { return value; }
#define TOV_CC_TAKE_ENTITY(Name)                                                                 \
    inline std::shared_ptr<Name> takeArg(const Name##Impl::Message& view) {                      \
        return std::make_shared<Name##Impl>(const_cast<Name##Impl::Message*>(&view));            \
    }
TOV_CC_ARGUMENT_ENTITIES(TOV_CC_TAKE_ENTITY)
#undef TOV_CC_TAKE_ENTITY

template <class Out>
void fillResult(Out& out, bool value) {
    out.set_retval(value);
}
template <class Out>
void fillResult(Out& out, unsigned int value) {
    out.set_retval(value);
}
template <class Out, class T>
void fillResult(Out& out, const std::shared_ptr<T>& value) {
    ::qor::tov::wob::detail::binding::copyWireForm<typename BindingOf<T>::type>(*value, *out.mutable_retval());
}

template <class R>
bool isNull(const R&) {
    return false;
}
template <class T>
bool isNull(const std::shared_ptr<T>& value) {
    return !value;
}

// Runs once on the server's task pool when the implementation's future is ready and
// turns its outcome into the reply. A failure while the reply is built or sent leaves
// through the future that `then` made, which nobody reads: no reply for that request.
// The dispatcher is handed in by attachServerContinuation, only while it exists.
template <class Op>
class ReplyContinuation {
public:
    ReplyContinuation(zmq::socket_t& socket, const std::string& a, const std::string& b, const std::string& c,
                      std::shared_ptr<Span> span)
        : m_socket(&socket), m_a(a), m_b(b), m_c(c), m_span(std::move(span)) {}

    void operator()(AsyncConfigurationServiceControlImpl& dispatcher, ::qor::tov::future<typename Op::Result> result) {
        if (result.has_exception()) {
            fail(dispatcher, result.get_exception_ptr());
            return;
        }
        const typename Op::Result value = result.get();
        if (isNull(value)) {
            endSpan();
            dispatcher.sendNoReturnValueReply(*m_socket, m_a, m_b, m_c, kNoReturnValue);
            return;
        }
        auto data = std::make_unique<Return>();
        fillResult(*Op::out(*data), value);
        endSpan();
        dispatcher.sendCompletedReply(*m_socket, m_a, m_b, m_c, std::move(data));
    }

private:
    void endSpan() {
        if (m_span) m_span->End();
    }

    void fail(AsyncConfigurationServiceControlImpl& dispatcher, const boost::exception_ptr& error) {
        try {
            boost::rethrow_exception(error);
        } catch (const typename Op::Declared::Exception& exception) {
            auto data = std::make_unique<Return>();
            Op::Declared::store(*Op::out(*data), exception);
            endSpan();
            dispatcher.sendCompletedReply(*m_socket, m_a, m_b, m_c, std::move(data));
        } catch (const ::qor::tov::TovException&) {
            endSpan();
            dispatcher.sendUnhandledExceptionReply(*m_socket, m_a, m_b, m_c, error);
        } catch (const boost::broken_promise& exception) {
            endSpan();
            LOG4CPLUS_ERROR(dispatcher.logger(), exception.what());
            // Answered too: a client without a call time-out would otherwise wait for ever.
            dispatcher.sendUnhandledExceptionReply(*m_socket, m_a, m_b, m_c, error);
        } catch (...) {
            endSpan();
            dispatcher.sendUnhandledExceptionReply(*m_socket, m_a, m_b, m_c, error);
        }
    }

    zmq::socket_t* m_socket;
    std::string m_a;
    std::string m_b;
    std::string m_c;
    std::shared_ptr<Span> m_span;
};

std::unique_ptr<ReplyHeader> replyHeader(CompletionCode code) {
    auto header = std::make_unique<ReplyHeader>();
    header->set_code(code);
    return header;
}

std::shared_ptr<Span> startServerSpan(const ::qor::tov::wob::rr::WobHeader& header, const char* spanName) {
    namespace tracing = ::qor::tov::util::tracing;
    if (!header.has_tracecontext()) return {};
    std::shared_ptr<Span> span =
        tracing::createSpan("ConfigurationServiceControl", spanName, header.tracecontext(), tracing::SpanKind::SERVER);
    tracing::ScopeManagerFactory::getScopeManager().activate(span);
    return span;
}

}  // namespace

AsyncConfigurationServiceControlImpl::AsyncConfigurationServiceControlImpl(
    ::qor::tov::wob::detail::rr::WobServer* server, std::shared_ptr<AsyncConfigurationServiceControl> implementation,
    std::string serviceName, const std::shared_ptr<::qor::tov::Tov>* tov)
    : m_server(server), m_implementation(std::move(implementation)), m_serviceName(std::move(serviceName)), m_tov(tov) {}

AsyncConfigurationServiceControlImpl::~AsyncConfigurationServiceControlImpl() = default;

std::string AsyncConfigurationServiceControlImpl::serviceName() const { return m_serviceName; }

std::string AsyncConfigurationServiceControlImpl::serviceDescription() const {
    return AsyncConfigurationServiceControl::serviceDescription();
}

template <class Kind>
void AsyncConfigurationServiceControlImpl::installContext() const {
    using Context = ::qor::tov::wob::detail::rr::ServerContextWob<typename ContextTypeOf<Kind>::type>;
    std::unique_ptr<Context> context(new Context(m_tov));
    ::qor::tov::rr::ServerContextProvider::setInstance(context);
}

template <class Op, class Call>
void AsyncConfigurationServiceControlImpl::attach(zmq::socket_t& socket, const std::string& a, const std::string& b,
                                                  const std::string& c, std::shared_ptr<Span> span, Call&& call) {
    using Result = typename Op::Result;
    // Before the call: the implementation may destroy the server.
    const auto pool = ::qor::tov::wob::detail::rr::serverTaskPool(*m_server);
    ::qor::tov::future<Result> result;
    try {
        result = call();
    } catch (...) {
        // A synchronous throw is answered like a failure stored in the future; the
        // original object is kept (boost::current_exception() would cut it down). Boost
        // wraps std::current_exception() whatever it is given, so this works only here,
        // inside the handler.
        result = boost::make_exceptional_future<Result>(boost::exception_ptr(std::current_exception()));
    }
    if (!result.valid()) {
        // A future without a shared state can never complete: answer it as a dropped promise.
        result = boost::make_exceptional_future<Result>(boost::copy_exception(boost::broken_promise()));
    }
    ::qor::tov::wob::detail::rr::attachServerContinuation(std::move(result), pool, shared_from_this(),
                                                          ReplyContinuation<Op>(socket, a, b, c, std::move(span)));
}

void AsyncConfigurationServiceControlImpl::processRequest(zmq::socket_t& socket, const std::string& a,
                                                          const std::string& b, const std::string& c,
                                                          const ::qor::tov::wob::rr::WobHeader& header) {
    if (!::qor::tov::wob::detail::getSocketHasRcvMore(socket)) {
        auto reply = replyHeader(::qor::tov::wob::rr::INVALID_REQUEST);
        reply->set_message("missing request frame");
        sendReply(socket, a, b, c, std::move(reply), nullptr);
        return;
    }
    if (header.has_typehash() && header.typehash() != 0 && header.typehash() != TOV_CC_INTERFACE_TYPE_HASH) {
        auto reply = replyHeader(::qor::tov::wob::rr::TYPE_HASH_MISMATCH);
        reply->set_message("type hash mismatch");
        sendReply(socket, a, b, c, std::move(reply), nullptr);
        return;
    }

    ::generated::wob::qor::config::service::control::ConfigurationServiceControl_Request request;
    zmq::message_t frame;
    if (!socket.recv(frame, zmq::recv_flags::none)) return;  // would block: nothing to answer
    if (!::qor::tov::wob::detail::binding::decode(request, frame.data(), frame.size())) {
        auto reply = replyHeader(::qor::tov::wob::rr::INVALID_REQUEST);
        reply->set_message("Invalid Request: Request parsing failed");
        sendReply(socket, a, b, c, std::move(reply), nullptr);
        return;
    }

    auto& call = *request.mutable_data();
    switch (static_cast<int>(call.request_case())) {
#define TOV_CC_DISPATCH_BEGIN(n, name, wireName, R)                                  \
    case n: {                                                                        \
        std::shared_ptr<Span> span = startServerSpan(header, Op_##name::spanName);   \
        auto& in = *call.mutable_##wireName();                                       \
        (void)in;                                                                    \
        installContext<cc::R>();
#define TOV_CC_DISPATCH_OP0(n, name, wireName, R, Ex)                                               \
    TOV_CC_DISPATCH_BEGIN(n, name, wireName, R)                                                     \
    attach<Op_##name>(socket, a, b, c, std::move(span), [&] { return m_implementation->name(); }); \
    return;                                                                                         \
    }
#define TOV_CC_DISPATCH_OP1(n, name, wireName, R, Ex, K1, a1, w1)                                     \
    TOV_CC_DISPATCH_BEGIN(n, name, wireName, R)                                                       \
    auto a1 = takeArg(in.w1());                                                                       \
    attach<Op_##name>(socket, a, b, c, std::move(span), [&] { return m_implementation->name(a1); }); \
    return;                                                                                           \
    }
#define TOV_CC_DISPATCH_OP2(n, name, wireName, R, Ex, K1, a1, w1, K2, a2, w2)                             \
    TOV_CC_DISPATCH_BEGIN(n, name, wireName, R)                                                           \
    auto a1 = takeArg(in.w1());                                                                           \
    auto a2 = takeArg(in.w2());                                                                           \
    attach<Op_##name>(socket, a, b, c, std::move(span), [&] { return m_implementation->name(a1, a2); }); \
    return;                                                                                               \
    }
        TOV_CC_OPERATIONS(TOV_CC_DISPATCH_OP0, TOV_CC_DISPATCH_OP1, TOV_CC_DISPATCH_OP2)
#undef TOV_CC_DISPATCH_OP0
#undef TOV_CC_DISPATCH_OP1
#undef TOV_CC_DISPATCH_OP2
#undef TOV_CC_DISPATCH_BEGIN
        default:
            break;
    }
    // No member of this interface: an operation the schema does not declare arrives as case 0.
    sendReply(socket, a, b, c, replyHeader(::qor::tov::wob::rr::UNKNOWN_REQUEST), nullptr);
}

void AsyncConfigurationServiceControlImpl::sendReply(zmq::socket_t& socket, const std::string& a,
                                                     const std::string& b, const std::string& c,
                                                     std::unique_ptr<ReplyHeader> header,
                                                     std::unique_ptr<Return> data) {
    ::generated::wob::qor::config::service::control::ConfigurationServiceControl_Reply reply;
    reply.set_allocated_header(header.release());
    if (data) reply.set_allocated_data(data.release());
    std::string bytes;
    // Partial: encoding never checks required fields.
    reply.SerializePartialToString(&bytes);
    m_server->sendReply(socket, a, b, c, bytes);
}

void AsyncConfigurationServiceControlImpl::sendCompletedReply(zmq::socket_t& socket, const std::string& a,
                                                              const std::string& b, const std::string& c,
                                                              std::unique_ptr<Return> data) {
    sendReply(socket, a, b, c, replyHeader(::qor::tov::wob::rr::COMPLETED), std::move(data));
}

void AsyncConfigurationServiceControlImpl::sendUnhandledExceptionReply(zmq::socket_t& socket, const std::string& a,
                                                                       const std::string& b, const std::string& c,
                                                                       boost::exception_ptr error) {
    auto header = replyHeader(::qor::tov::wob::rr::UNHANDLED_EXCEPTION);
    std::string text = "Unknown";
    try {
        boost::rethrow_exception(error);
    } catch (const std::exception& exception) {
        text = exception.what();
    } catch (...) {
    }
    header->set_message(std::move(text));
    sendReply(socket, a, b, c, std::move(header), nullptr);
}

void AsyncConfigurationServiceControlImpl::sendNoReturnValueReply(zmq::socket_t& socket, const std::string& a,
                                                                  const std::string& b, const std::string& c,
                                                                  const std::string& text) {
    auto header = replyHeader(::qor::tov::wob::rr::NO_DATA_ENTITY);
    header->set_message(text);
    sendReply(socket, a, b, c, std::move(header), nullptr);
}

}  // namespace qor::config::service::control::wob
