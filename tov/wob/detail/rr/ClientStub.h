#pragma once
// What the asynchronous client stub of every interface shares: issuing a call (span,
// request, type hash, reply continuation on the client's executor) and decoding its reply
// (completion codes, the operation's own record, the declared exception, the result).
//
// `Interface` describes one interface:
//   Request, Reply         the wire envelopes
//   typeHash, component    the 32-bit type hash and the tracing component
// and each of its operations Op:
//   name, method           the span's operation name and its "rpc.method" attribute
//   number                 the member number of the operation in both unions
//   Reply, Out, Result     the reply envelope, the operation's _Out record and the value
//                          type of the caller's future
//   out(Reply&)            the operation's _Out record inside the reply's data
//   throwDeclared(const Out&)  throws the declared exception that the record carries
//   take(Out&)             the result (returns nothing when the result is void)
#include <cstdint>
#include <string>

#include "qor/tov/future.h"
#include "qor/tov/util/tracing/Tracing.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "tov/TovException.h"
#include "tov/wob/detail/rr/ClientAsyncShell.h"
#include "tov/wob/detail/rr/StackMessage.h"
#include "tov/wob/detail/rr/throw_exception.h"
#include "wob.pb.h"

namespace qor::tov::wob::detail::rr {

// A non-zero completion code as the middleware exception that names it, with the text
// "Code:<code> Message:<message>".
[[noreturn]] inline void throwCompletionCode(const qor::tov::wob::rr::ReplyHeader& header) {
    const int code = static_cast<int>(header.code());
    const std::string text = "Code:" + std::to_string(code) +
                             " Message:" + (header.has_message() ? header.message() : "Unknown error message");
    switch (code) {
        case qor::tov::wob::rr::UNHANDLED_EXCEPTION:
            qor::tov::throw_exception(qor::tov::UnhandledRemoteException(text));
        case qor::tov::wob::rr::NO_DATA_ENTITY:
            qor::tov::throw_exception(qor::tov::DataEntityNullException(text));
        case qor::tov::wob::rr::TYPE_HASH_MISMATCH:
            qor::tov::throw_exception(qor::tov::HashMismatchException(text));
        default:
            qor::tov::throw_exception(qor::tov::TovException(text));
    }
}

// The reply decoding of operation Op. It holds no state: everything it needs is the
// reply, which it may take from, and what it throws becomes the exception of the
// caller's future.
template <class Op>
typename Op::Result decodeReply(typename Op::Reply& reply) {
    if (reply.header().code() != qor::tov::wob::rr::COMPLETED) {
        throwCompletionCode(reply.header());
    }
    typename Op::Out empty;
    typename Op::Out* out = &empty;
    // Another operation's member, or no data at all, reads as an empty record.
    if (reply.has_data() && static_cast<int>(reply.data().reply_case()) == Op::number) {
        out = Op::out(reply);
    }
    Op::throwDeclared(*out);
    return Op::take(*out);
}

// What the shell's sendCall needs of an operation's decoding.
template <class Op>
struct ReplyDecoder {
    using Result = typename Op::Result;
    static Result decode(typename Op::Reply& reply) { return decodeReply<Op>(reply); }
};

// The request envelope of one call: encoded before the call returns, gone with the call's
// frame.
template <class Request>
using CallRequest = StackMessage<Request>;

// The base of an asynchronous client stub: the client shell and the client interface
// `Intf`, both virtual, and the one way the stub's operations issue their calls.
template <class Interface, class Intf, class Transport = qor::tov::wob::detail::WobTov>
class ClientStub
    : public virtual ClientAsyncImpl<Intf, typename Interface::Request, typename Interface::Reply, Transport>,
      public virtual Intf {
public:
    using Shell = ClientAsyncImpl<Intf, typename Interface::Request, typename Interface::Reply, Transport>;

protected:
    // The most derived stub constructs the shell, a virtual base of this abstract class.
    ClientStub() {}

    // Traces the call and sends it; its reply is decoded on the client's executor, which
    // completes the returned future. The span covers the sending only: nothing keeps it
    // afterwards.
    template <class Op>
    qor::tov::future<typename Op::Result> call(typename Interface::Request& request) {
        const qor::tov::util::tracing::Attributes attributes{
            {"rpc.system.name", static_cast<const char*>("grpc")},
            {"rpc.method", Op::method},
        };
        auto span = qor::tov::util::tracing::startSpan(Interface::component, Op::name, attributes, false);
        return this->template sendCall<ReplyDecoder<Op>>(request, span, static_cast<int>(Interface::typeHash));
    }
};

}  // namespace qor::tov::wob::detail::rr
