#pragma once
// The configuration-control request dispatcher: the transport server calls it for
// every request addressed to the registered service name.
#include <cstdint>
#include <memory>
#include <string>
#include <zmq.hpp>

#include "ConfigurationControl.pb.h"
#include "ConfigurationControlTable.h"
#include "qor/config/service/control/ConfigurationControl.h"
#include "qor/tov/Tov.h"
#include "qor/tov/wob/detail/rr/WobServer.h"
#include "tov/wob/detail/rr/RequestDispatcher.h"
#include "wob.pb.h"

namespace qor::config::service::control::wob {

namespace server {

// The interface as the dispatcher sees it; its operations are expanded from the
// operation table where the dispatcher is compiled.
struct Interface {
    using Service = AsyncConfigurationServiceControl;
    using Request = ::generated::wob::qor::config::service::control::ConfigurationServiceControl_Request;
    using Reply = ::generated::wob::qor::config::service::control::ConfigurationServiceControl_Reply;
    using Return = ::generated::wob::qor::config::service::control::ConfigurationServiceControl_Return;
    using Call = ::generated::wob::qor::config::service::control::ConfigurationServiceControl_Call;
    static constexpr std::uint32_t typeHash = TOV_CC_INTERFACE_TYPE_HASH;
    static constexpr const char* component = "ConfigurationServiceControl";
    template <class Serve>
    static bool dispatch(Call& call, Serve&& serve);
};

}  // namespace server

// Exported so that tests and tools can drive processRequest directly. Owned by a shared
// pointer (reply continuations hold it weakly).
class __attribute__((visibility("default"))) AsyncConfigurationServiceControlImpl
    : public ::qor::tov::wob::detail::rr::RequestDispatcher<server::Interface> {
public:
    using RequestDispatcher::RequestDispatcher;
    ~AsyncConfigurationServiceControlImpl() override;

    void processRequest(zmq::socket_t& socket, const std::string& a, const std::string& b, const std::string& c,
                        const ::qor::tov::wob::rr::WobHeader& header) override;
};

}  // namespace qor::config::service::control::wob

// Server registration entry points, found by name by the middleware core. The fourth
// argument is not read. `tov` is kept by address: the caller keeps that shared pointer
// alive while the service is registered.
extern "C" __attribute__((visibility("default"))) void
generated_wob_Server_registerService_qor_config_service_control_AsyncConfigurationServiceControl(
    ::qor::tov::wob::detail::rr::WobServer& server, const std::shared_ptr<::qor::tov::rr::RrEntity>& implementation,
    const std::string& serviceName, const std::string& unused, const std::shared_ptr<::qor::tov::Tov>& tov);
extern "C" __attribute__((visibility("default"))) void
generated_wob_Server_registerService_qor_config_service_control_ConfigurationServiceControl(
    ::qor::tov::wob::detail::rr::WobServer& server, const std::shared_ptr<::qor::tov::rr::RrEntity>& implementation,
    const std::string& serviceName, const std::string& unused, const std::shared_ptr<::qor::tov::Tov>& tov);
