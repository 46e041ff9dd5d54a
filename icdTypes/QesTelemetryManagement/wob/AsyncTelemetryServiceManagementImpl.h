#pragma once
// The telemetry-management request dispatcher: the transport server calls it for every
// request addressed to the registered service name.
#include <cstdint>
#include <string>
#include <zmq.hpp>

#include "QesTelemetryManagement.pb.h"
#include "QesTelemetryManagementTable.h"
#include "qor/telemetry/management/QesTelemetryManagement.h"
#include "tov/wob/detail/rr/RequestDispatcher.h"
#include "wob.pb.h"

namespace qor::telemetry::management::wob {

namespace server {

// The interface as the dispatcher sees it; its operations are expanded from the
// operation table where the dispatcher is compiled.
struct Interface {
    using Service = AsyncTelemetryServiceManagement;
    using Request = ::generated::wob::qor::telemetry::management::TelemetryServiceManagement_Request;
    using Reply = ::generated::wob::qor::telemetry::management::TelemetryServiceManagement_Reply;
    using Return = ::generated::wob::qor::telemetry::management::TelemetryServiceManagement_Return;
    using Call = ::generated::wob::qor::telemetry::management::TelemetryServiceManagement_Call;
    static constexpr std::uint32_t typeHash = TOV_TM_INTERFACE_TYPE_HASH;
    static constexpr const char* component = "TelemetryServiceManagement";
    template <class Serve>
    static bool dispatch(Call& call, Serve&& serve);
};

}  // namespace server

// Exported so that tests and tools can drive processRequest directly. Owned by a shared
// pointer (reply continuations hold it weakly); the registration entry point makes it.
class __attribute__((visibility("default"))) AsyncTelemetryServiceManagementImpl
    : public ::qor::tov::wob::detail::rr::RequestDispatcher<server::Interface> {
public:
    using RequestDispatcher::RequestDispatcher;
    ~AsyncTelemetryServiceManagementImpl() override;

    void processRequest(zmq::socket_t& socket, const std::string& a, const std::string& b, const std::string& c,
                        const ::qor::tov::wob::rr::WobHeader& header) override;
};

}  // namespace qor::telemetry::management::wob
