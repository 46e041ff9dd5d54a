#pragma once
// The request dispatcher of every interface, the server entity that the transport server
// calls for each request to its service name: it checks the request's type hash, decodes
// the request, installs the server span and the per-request server context, calls the
// implementation and, once the implementation's future is ready, answers with the
// result, the declared exception or a completion code.
//
// A declared exception reaches the client as declared when the implementation throws it
// from the operation or fails its future with a typed copy (boost::copy_exception); one
// thrown inside a continuation of that future is cut down by Boost to a std::runtime_error
// copy and answered with code 7 naming its type (docs/transport.md, server section).
//
// `Interface` describes one interface:
//   Service, Request, Reply, Return   the implementation and the wire envelopes
//   typeHash, component               the 32-bit type hash and the tracing component
//   dispatch(call, serve)             calls serve(Op{}, invoke) for the operation in the
//                                     union of `call`, where invoke(Service&) calls the
//                                     implementation with the request's arguments; false
//                                     when the union holds no operation of the interface
// and each of its operations Op:
//   Result, Context    the value type of the implementation's future; the type of its
//                      server context
//   Declared           its declared exception (a type never thrown when it declares none)
//   spanName           "<component>::<operation>"
//   out(Return&)       puts a new _Out record into the return union and gives it
//   storeDeclared(Out&, const Declared&), and fillResult(Out&, const Result&) unless the
//                      result is void; what fillResult returns, if anything, lives until
//                      the reply has been encoded (it may lend the result to the record)
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <boost/core/demangle.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/thread/future.hpp>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <zmq.hpp>

#include "opentelemetry/trace/span.h"
#include "qor/tov/Tov.h"
#include "qor/tov/future.h"
#include "qor/tov/rr/ServerContext.h"
#include "qor/tov/util/tracing/Tracing.h"
#include "qor/tov/wob/detail/Frames.h"
#include "qor/tov/wob/detail/rr/WobRrEntity.h"
#include "qor/tov/wob/detail/rr/WobServer.h"
#include "tov/TovException.h"
#include "tov/wob/detail/binding/WireCodec.h"
#include "tov/wob/detail/rr/ServerContextWob.h"
#include "tov/wob/detail/rr/ServerContinuation.h"
#include "wob.pb.h"

namespace qor::tov::wob::detail::rr {

namespace dispatch_detail {

inline std::unique_ptr<qor::tov::wob::rr::ReplyHeader> replyHeader(qor::tov::wob::rr::CompletionCode code) {
    auto header = std::make_unique<qor::tov::wob::rr::ReplyHeader>();
    header->set_code(code);
    return header;
}

// Only for a request that carries a trace context; the span becomes the thread's active
// span and stays so after the call (the next traced request replaces it).
inline std::shared_ptr<opentelemetry::trace::Span> startServerSpan(const qor::tov::wob::rr::WobHeader& header,
                                                                   const char* component, const char* spanName) {
    namespace tracing = qor::tov::util::tracing;
    if (!header.has_tracecontext()) return {};
    std::shared_ptr<opentelemetry::trace::Span> span =
        tracing::createSpan(component, spanName, header.tracecontext(), tracing::SpanKind::SERVER);
    tracing::ScopeManagerFactory::getScopeManager().activate(span);
    return span;
}

template <class R>
bool isNull(const R&) {
    return false;
}
template <class T>
bool isNull(const std::shared_ptr<T>& value) {
    return !value;
}

inline const char* const kNoReturnValue = "Server did not return data entity value";

// What a continuation (`f.then(...)`) throws reaches its future as
// boost::current_exception() makes it: a std::runtime_error subclass, every service
// exception among them, is cut down to a std::runtime_error copy that records only the
// original type, and a service exception's text is empty (its what() is an override).
// For such a copy, the name of the type that was thrown, else empty.
inline std::string describeReducedCopy(const std::exception& failure) {
    const auto* recorded = dynamic_cast<const boost::exception*>(&failure);
    const std::type_info* const* original =
        recorded ? boost::get_error_info<boost::original_exception_type>(*recorded) : nullptr;
    if (!original) return {};
    const std::string name = boost::core::demangle((*original)->name());
    if (name.rfind("std::", 0) == 0) return {};  // a standard exception itself: nothing was cut
    return "::" + name + ", thrown in a future continuation, which keeps only a reduced copy of it";
}

// Calls `fill`, keeping what it returns (a result it lent, say) for as long as the caller
// holds the value; nothing to keep when it returns nothing.
template <class Fill>
auto keepWhatIsLent(Fill&& fill) {
    if constexpr (std::is_void_v<decltype(fill())>) {
        fill();
        return std::monostate{};
    } else {
        return fill();
    }
}

}  // namespace dispatch_detail

template <class Interface>
class __attribute__((visibility("default"))) RequestDispatcher
    : public virtual WobRrEntity,
      public std::enable_shared_from_this<RequestDispatcher<Interface>> {
public:
    using Service = typename Interface::Service;
    using Reply = typename Interface::Reply;
    using Return = typename Interface::Return;
    using ReplyHeader = qor::tov::wob::rr::ReplyHeader;

    // `server` and `tov` are not owned: the transport server owns this dispatcher, and the
    // registering caller keeps its shared pointer to the middleware instance alive while
    // the service is registered (server contexts read it through this address). Owned by
    // a shared pointer: reply continuations hold it weakly.
    RequestDispatcher(WobServer* server, std::shared_ptr<Service> implementation, std::string serviceName,
                      const std::shared_ptr<qor::tov::Tov>* tov)
        : m_server(server),
          m_implementation(std::move(implementation)),
          m_serviceName(std::move(serviceName)),
          m_tov(tov) {}
    RequestDispatcher(const RequestDispatcher&) = delete;
    RequestDispatcher& operator=(const RequestDispatcher&) = delete;

    std::string serviceName() const override { return m_serviceName; }
    std::string serviceDescription() const override { return Service::serviceDescription(); }

    // Reply senders; a, b and c are those that processRequest was given.
    void sendReply(zmq::socket_t& socket, const std::string& a, const std::string& b, const std::string& c,
                   std::unique_ptr<ReplyHeader> header, std::unique_ptr<Return> data) {
        Reply reply;
        reply.set_allocated_header(header.release());
        if (data) reply.set_allocated_data(data.release());
        std::string bytes;
        // Partial: encoding never checks required fields.
        reply.SerializePartialToString(&bytes);
        m_server->sendReply(socket, a, b, c, bytes);
    }
    void sendCompletedReply(zmq::socket_t& socket, const std::string& a, const std::string& b, const std::string& c,
                            std::unique_ptr<Return> data) {
        sendReply(socket, a, b, c, dispatch_detail::replyHeader(qor::tov::wob::rr::COMPLETED), std::move(data));
    }
    // The same with `data` kept by the caller: encoded where it is, not handed over.
    void sendCompletedReply(zmq::socket_t& socket, const std::string& a, const std::string& b, const std::string& c,
                            Return& data) {
        Reply reply;
        reply.mutable_header()->set_code(qor::tov::wob::rr::COMPLETED);
        reply.unsafe_arena_set_allocated_data(&data);
        std::string bytes;
        try {
            reply.SerializePartialToString(&bytes);
        } catch (...) {
            (void)reply.unsafe_arena_release_data();
            throw;
        }
        (void)reply.unsafe_arena_release_data();
        m_server->sendReply(socket, a, b, c, bytes);
    }
    // Code 7 with what() of a standard exception (the type that was thrown when a future
    // continuation left only a reduced copy without text), else "Unknown".
    void sendUnhandledExceptionReply(zmq::socket_t& socket, const std::string& a, const std::string& b,
                                     const std::string& c, boost::exception_ptr error) {
        auto header = dispatch_detail::replyHeader(qor::tov::wob::rr::UNHANDLED_EXCEPTION);
        std::string text = "Unknown";
        try {
            boost::rethrow_exception(error);
        } catch (const std::exception& exception) {
            text = exception.what();
            if (text.empty()) text = dispatch_detail::describeReducedCopy(exception);
        } catch (...) {
        }
        header->set_message(std::move(text));
        sendReply(socket, a, b, c, std::move(header), nullptr);
    }
    // Code 8: an operation with an entity result completed without one.
    void sendNoReturnValueReply(zmq::socket_t& socket, const std::string& a, const std::string& b, const std::string& c,
                                const std::string& text) {
        auto header = dispatch_detail::replyHeader(qor::tov::wob::rr::NO_DATA_ENTITY);
        header->set_message(text);
        sendReply(socket, a, b, c, std::move(header), nullptr);
    }

    const log4cplus::Logger& logger() const { return m_logger; }

protected:
    // All of processRequest. The binding's own dispatcher calls it from its override,
    // defined in the binding library, so that the per-operation code is compiled there.
    void handleRequest(zmq::socket_t& socket, const std::string& a, const std::string& b, const std::string& c,
                       const qor::tov::wob::rr::WobHeader& header) {
        if (!qor::tov::wob::detail::getSocketHasRcvMore(socket)) {
            refuse(socket, a, b, c, qor::tov::wob::rr::INVALID_REQUEST, "missing request frame");
            return;
        }
        if (header.has_typehash() && header.typehash() != 0 && header.typehash() != Interface::typeHash) {
            refuse(socket, a, b, c, qor::tov::wob::rr::TYPE_HASH_MISMATCH, "type hash mismatch");
            return;
        }
        typename Interface::Request request;
        zmq::message_t frame;
        if (!socket.recv(frame, zmq::recv_flags::none)) return;  // would block: nothing to answer
        if (!qor::tov::wob::detail::binding::decode(request, frame.data(), frame.size())) {
            refuse(socket, a, b, c, qor::tov::wob::rr::INVALID_REQUEST, "Invalid Request: Request parsing failed");
            return;
        }
        const bool dispatched = Interface::dispatch(*request.mutable_data(), [&](auto operation, auto&& invoke) {
            serve<decltype(operation)>(socket, a, b, c, header, invoke);
        });
        // No member of this interface: an operation the schema does not declare arrives as none.
        if (!dispatched)
            sendReply(socket, a, b, c, dispatch_detail::replyHeader(qor::tov::wob::rr::UNKNOWN_REQUEST), nullptr);
    }

private:
    template <class Op>
    class ReplyContinuation;

    void refuse(zmq::socket_t& socket, const std::string& a, const std::string& b, const std::string& c,
                qor::tov::wob::rr::CompletionCode code, const char* message) {
        auto reply = dispatch_detail::replyHeader(code);
        reply->set_message(message);
        sendReply(socket, a, b, c, std::move(reply), nullptr);
    }

    template <class Op, class Invoke>
    void serve(zmq::socket_t& socket, const std::string& a, const std::string& b, const std::string& c,
               const qor::tov::wob::rr::WobHeader& header, Invoke& invoke) {
        using Result = typename Op::Result;
        std::shared_ptr<opentelemetry::trace::Span> span =
            dispatch_detail::startServerSpan(header, Interface::component, Op::spanName);
        {
            using Context = ServerContextWob<typename Op::Context>;
            std::unique_ptr<Context> context(new Context(m_tov));
            qor::tov::rr::ServerContextProvider::setInstance(context);
        }
        // Before the call: the implementation may destroy the server.
        const auto pool = serverTaskPool(*m_server);
        qor::tov::future<Result> result;
        try {
            result = invoke(*m_implementation);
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
        attachServerContinuation(std::move(result), pool, this->shared_from_this(),
                                 ReplyContinuation<Op>(socket, a, b, c, std::move(span)));
    }

    WobServer* m_server;
    std::shared_ptr<Service> m_implementation;
    std::string m_serviceName;
    const std::shared_ptr<qor::tov::Tov>* m_tov;
};

// Runs once on the server's task pool when the implementation's future is ready and turns
// its outcome into the reply. The dispatcher is handed in by attachServerContinuation,
// only while it exists. Nothing leaves it: a failure while the reply is built or sent
// would otherwise vanish into the future that then() made, which nobody reads.
template <class Interface>
template <class Op>
class RequestDispatcher<Interface>::ReplyContinuation {
public:
    using Result = typename Op::Result;

    ReplyContinuation(zmq::socket_t& socket, const std::string& a, const std::string& b, const std::string& c,
                      std::shared_ptr<opentelemetry::trace::Span> span)
        : m_socket(&socket), m_a(a), m_b(b), m_c(c), m_span(std::move(span)) {}

    void operator()(RequestDispatcher& dispatcher, qor::tov::future<Result> result) {
        try {
            answer(dispatcher, result);
        } catch (const std::exception& exception) {
            endSpan();
            LOG4CPLUS_ERROR(dispatcher.logger(), "Reply not sent: " << exception.what());
        } catch (...) {
            endSpan();
            LOG4CPLUS_ERROR(dispatcher.logger(), "Reply not sent: unknown exception");
        }
    }

private:
    void answer(RequestDispatcher& dispatcher, qor::tov::future<Result>& result) {
        if (result.has_exception()) {
            fail(dispatcher, result.get_exception_ptr());
            return;
        }
        Return data;
        if constexpr (std::is_void_v<Result>) {
            Op::out(data);  // the value is not fetched: there is none
            endSpan();
            dispatcher.sendCompletedReply(*m_socket, m_a, m_b, m_c, data);
        } else {
            const Result value = result.get();
            if (dispatch_detail::isNull(value)) {
                endSpan();
                dispatcher.sendNoReturnValueReply(*m_socket, m_a, m_b, m_c, dispatch_detail::kNoReturnValue);
                return;
            }
            // Declared after `data`: a result lent to it is taken back first.
            [[maybe_unused]] const auto lent =
                dispatch_detail::keepWhatIsLent([&] { return Op::fillResult(*Op::out(data), value); });
            endSpan();
            dispatcher.sendCompletedReply(*m_socket, m_a, m_b, m_c, data);
        }
    }

    void fail(RequestDispatcher& dispatcher, const boost::exception_ptr& error) {
        try {
            boost::rethrow_exception(error);
        } catch (const typename Op::Declared& exception) {
            auto data = std::make_unique<Return>();
            Op::storeDeclared(*Op::out(*data), exception);
            endSpan();
            dispatcher.sendCompletedReply(*m_socket, m_a, m_b, m_c, std::move(data));
        } catch (const qor::tov::TovException&) {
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

    // Exactly once, whichever way the continuation ends.
    void endSpan() {
        if (auto span = std::exchange(m_span, nullptr)) span->End();
    }

    zmq::socket_t* m_socket;
    std::string m_a;
    std::string m_b;
    std::string m_c;
    std::shared_ptr<opentelemetry::trace::Span> m_span;
};

}  // namespace qor::tov::wob::detail::rr
