// Registration of configuration-control service implementations with a transport server.
#include <memory>
#include <string>

#include "AsyncConfigurationServiceControlImpl.h"
#include "AsyncConfigurationServiceControlImplWrapper.h"
#include "ConfigurationControlEntryPoints.h"
#include "tov/wob/detail/rr/ServiceRegistration.h"

using ::qor::config::service::control::AsyncConfigurationServiceControlImplWrapper;
using ::qor::config::service::control::ConfigurationServiceControl;
using ::qor::config::service::control::wob::AsyncConfigurationServiceControlImpl;

// AsyncConfigurationServiceControlImpl is the dispatcher type that the shared registration
// template puts in front of the implementation. The implementation arrives as a plain RrEntity, so
// its real type is known only at run time; the text names the interface it has to provide.
TOV_CC_ENTRY_POINT void
generated_wob_Server_registerService_qor_config_service_control_AsyncConfigurationServiceControl(
    ::qor::tov::wob::detail::rr::WobServer& server, const std::shared_ptr<::qor::tov::rr::RrEntity>& implementation,
    const std::string& serviceName, const std::string& /*unused*/, const std::shared_ptr<::qor::tov::Tov>& tov) {
    ::qor::tov::wob::detail::rr::registerAsyncService<AsyncConfigurationServiceControlImpl>(
        server, implementation, serviceName, tov,
        "Invalid service implementation. Should be: ::qor::config::service::control::AsyncConfigurationServiceControl");
}

// Registers in two steps: the blocking implementation is wrapped in an asynchronous adapter, which
// then takes the same route as a native asynchronous one.
TOV_CC_ENTRY_POINT void generated_wob_Server_registerService_qor_config_service_control_ConfigurationServiceControl(
    ::qor::tov::wob::detail::rr::WobServer& server, const std::shared_ptr<::qor::tov::rr::RrEntity>& implementation,
    const std::string& serviceName, const std::string& unused, const std::shared_ptr<::qor::tov::Tov>& tov) {
    // The type is checked here against the blocking interface, so the error text names the one
    // this caller has to implement.
    const auto adapter = ::qor::tov::wob::detail::rr::adaptSyncService<AsyncConfigurationServiceControlImplWrapper,
                                                                       ConfigurationServiceControl>(
        implementation,
        "Invalid service implementation. Should be: ::qor::config::service::control::ConfigurationServiceControl");
    // The unused string is passed on only to satisfy the shared signature.
    generated_wob_Server_registerService_qor_config_service_control_AsyncConfigurationServiceControl(
        server, adapter, serviceName, unused, tov);
}
