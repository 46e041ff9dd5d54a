#pragma once
// The asynchronous telemetry-management client: each operation turns its arguments into
// one request envelope, hands it to the client engine and returns a future that the
// operation's reply continuation completes on the client's executor: with nothing, with
// the exception of a failure completion code, or with the declared serialisable exception.
// Operations and continuations are expanded from the operation table.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QesSerializableExceptionImpl.h"
#include "QesTelemetryManagement.pb.h"
#include "QesTelemetryManagementTable.h"
#include "qor/telemetry/management/QesTelemetryManagement.h"
#include "qor/tov/future.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "tov/wob/detail/binding/StringList.h"
#include "tov/wob/detail/rr/ClientStub.h"
#include "tov/wob/detail/rr/clientAsync.h"
#include "tov/wob/detail/rr/throw_exception.h"

namespace qor::telemetry::management::wob {

namespace client {

namespace wire = ::generated::wob::qor::telemetry::management;
using Request = wire::TelemetryServiceManagement_Request;
using Reply = wire::TelemetryServiceManagement_Reply;

// What each operation needs beyond its arguments: union member and records. Both return
// nothing; the declared exception arrives as its binding.
#define TOV_TM_OPERATION_TRAITS(n, opName, wireName)                                                         \
    struct Op_##opName {                                                                                     \
        static constexpr int number = n;                                                                     \
        static constexpr const char* name = #opName;                                                         \
        static constexpr const char* method = "TelemetryServiceManagement." #opName;                         \
        using Result = void;                                                                                 \
        using Reply = client::Reply;                                                                         \
        using In = wire::TelemetryServiceManagement_##opName##_In;                                           \
        using Out = wire::TelemetryServiceManagement_##opName##_Out;                                         \
        static In* in(Request& request) { return request.mutable_data()->mutable_##wireName(); }             \
        static Out* out(Reply& reply) { return reply.mutable_data()->mutable_##wireName(); }                 \
        static void throwDeclared(const Out& out) {                                                          \
            if (out.has_exqesserializableexception()) {                                                      \
                ::qor::tov::throw_exception(                                                                 \
                    ::qor::error::icd::wob::QesSerializableExceptionImpl(out.exqesserializableexception())); \
            }                                                                                                \
        }                                                                                                    \
        static void take(Out&) {}                                                                            \
    };
// Rows with arguments drop them; "..." always takes at least one (ISO C++ before C++20).
#define TOV_TM_OPERATION_TRAITS_ARGS(n, opName, wireName, ...) TOV_TM_OPERATION_TRAITS(n, opName, wireName)
TOV_TM_OPERATIONS(TOV_TM_OPERATION_TRAITS, TOV_TM_OPERATION_TRAITS_ARGS)
#undef TOV_TM_OPERATION_TRAITS_ARGS
#undef TOV_TM_OPERATION_TRAITS

// The interface as the client stub's base sees it.
struct Interface {
    using Request = client::Request;
    using Reply = client::Reply;
    static constexpr std::uint32_t typeHash = TOV_TM_INTERFACE_TYPE_HASH;
    static constexpr const char* component = "TelemetryServiceManagement";
};

}  // namespace client

// `Intf` is TelemetryServiceManagementAsync; `Transport` the transport core, which tests
// replace by a scripted one. Keeps no state of its own: everything is the shell's.
template <class Intf, class Transport = ::qor::tov::wob::detail::WobTov>
class TelemetryServiceManagementAsyncImpl
    : public ::qor::tov::wob::detail::rr::ClientStub<client::Interface, Intf, Transport> {
public:
    using Shell = typename ::qor::tov::wob::detail::rr::ClientStub<client::Interface, Intf, Transport>::Shell;

    TelemetryServiceManagementAsyncImpl(const std::string& uri,
                                        const std::vector<std::shared_ptr<::qor::tov::rr::qos::QoS>>& qos,
                                        const ::qor::tov::Tov::Properties& properties,
                                        const std::shared_ptr<Transport>& transport)
        : Shell(uri, qos, properties, transport) {}
    ~TelemetryServiceManagementAsyncImpl() override = default;

#define TOV_TM_ASYNC_OP0(n, opName, wireName)                               \
    ::qor::tov::future<void> opName() override {                            \
        ::qor::tov::wob::detail::rr::CallRequest<client::Request> envelope; \
        client::Request& request = *envelope;                               \
        client::Op_##opName::in(request);                                   \
        return this->template call<client::Op_##opName>(request);           \
    }
    // The identifiers go as they are: none dropped, merged or reordered, no bound applied.
#define TOV_TM_ASYNC_OP1(n, opName, wireName, arg, wireArg)                                                        \
    ::qor::tov::future<void> opName(const std::vector<std::string>& arg) override {                                \
        ::qor::tov::wob::detail::rr::CallRequest<client::Request> envelope;                                        \
        client::Request& request = *envelope;                                                                      \
        ::qor::tov::wob::detail::binding::setStrings(*client::Op_##opName::in(request)->mutable_##wireArg(), arg); \
        return this->template call<client::Op_##opName>(request);                                                  \
    }
    TOV_TM_OPERATIONS(TOV_TM_ASYNC_OP0, TOV_TM_ASYNC_OP1)
#undef TOV_TM_ASYNC_OP0
#undef TOV_TM_ASYNC_OP1
};

}  // namespace qor::telemetry::management::wob
