/*
 * Turns a decoded telemetry-management call into a call on the asynchronous service.
 * `processRequest` hands the request to the base class template, and `dispatch` selects the
 * operation by the union field that is set in the call. It then gives `serve` an operation tag and
 * a callable: the tag says where the operation's _Out record lies and how the declared exception
 * is stored in it, the callable invokes the service. The tags and the switch cases come from the
 * same table rows, so their numbers and names stay in step.
 */
#include "AsyncTelemetryServiceManagementImpl.h"

#include "QesSerializableExceptionImpl.h"
#include "QesTelemetryManagementTable.h"
#include "tov/wob/detail/binding/StringList.h"

namespace qor::telemetry::management::wob {
namespace {

using Return = server::Interface::Return;

// One traits struct per operation: no result, and the declared exception's record,
// read through the exception's getters, in field 2 of the _Out record.
#define TOV_TM_SERVER_OP(n, name, wireName, ...)                                           \
    struct Op_##name {                                                                     \
        using Result = void;                                                               \
        using Context = void;                                                              \
        using Declared = ::qor::error::icd::QesSerializableException;                      \
        static constexpr const char* spanName = "TelemetryServiceManagement::" #name;      \
        static auto* out(Return& data) { return data.mutable_##wireName(); }               \
        template <class Out>                                                               \
        static void storeDeclared(Out& out, const Declared& exception) {                   \
            const ::qor::error::icd::wob::QesSerializableExceptionImpl binding(exception); \
            *out.mutable_exqesserializableexception() = binding.record();                  \
        }                                                                                  \
    };
// One macro serves both row shapes, since its variadic tail takes up the `arg` and `wireArg` of an
// OP1 row. In `storeDeclared` the exception has the static type of the interface exception, so the
// binding constructor that reads the virtual getters is chosen even when the object is itself a
// binding.
TOV_TM_OPERATIONS(TOV_TM_SERVER_OP, TOV_TM_SERVER_OP)
#undef TOV_TM_SERVER_OP

}  // namespace

// Returns true once a known operation has been passed to `serve`, which says nothing about whether
// that operation succeeded. The template's body exists only in this source file, so code elsewhere
// cannot instantiate it.
template <class Serve>
bool server::Interface::dispatch(Call& call, Serve&& serve) {
    // The generated case value equals the field number of the set union member, so the table's
    // operation numbers can be the labels: 1 selects refreshConfigurations, 2
    // refreshAllConfigurations.
    switch (static_cast<int>(call.request_case())) {
#define TOV_TM_DISPATCH_OP0(n, name, wireName)                               \
    case n:                                                                  \
        serve(Op_##name{}, [](Service& service) { return service.name(); }); \
        return true;
        // The only copy made for the implementation: the identifiers, in wire order.
#define TOV_TM_DISPATCH_OP1(n, name, wireName, arg, wireArg)                                                   \
    case n: {                                                                                                  \
        auto& in = *call.mutable_##wireName();                                                                 \
        serve(Op_##name{}, [&in](Service& service) {                                                           \
            const std::vector<std::string> arg = ::qor::tov::wob::detail::binding::createVector(in.wireArg()); \
            return service.name(arg);                                                                          \
        });                                                                                                    \
        return true;                                                                                           \
    }
        // The callable of an OP1 row holds a reference into `call`, so it must run while `call` is
        // alive. Its vector is destroyed as soon as the service method returns, even if the future
        // is still pending; an implementation that works on later must copy the identifiers first.
        TOV_TM_OPERATIONS(TOV_TM_DISPATCH_OP0, TOV_TM_DISPATCH_OP1)
#undef TOV_TM_DISPATCH_OP0
#undef TOV_TM_DISPATCH_OP1
        default:
            // An empty union has case value 0 and ends up here, as does a number without a table
            // row. `serve` has not been called, so the caller has to deal with the request itself.
            return false;
    }
}

AsyncTelemetryServiceManagementImpl::~AsyncTelemetryServiceManagementImpl() = default;

// Stays in this file, where the operation tags and the body of `dispatch` are visible to the
// base's template code. The three strings share one type, so swapping them would compile without
// complaint; they must be passed on in the order received.
void AsyncTelemetryServiceManagementImpl::processRequest(zmq::socket_t& socket, const std::string& a,
                                                         const std::string& b, const std::string& c,
                                                         const ::qor::tov::wob::rr::WobHeader& header) {
    handleRequest(socket, a, b, c, header);
}

}  // namespace qor::telemetry::management::wob
