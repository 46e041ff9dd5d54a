// Registration of configuration-control service implementations with a transport server.
#include <memory>
#include <string>

#include "AsyncConfigurationServiceControlImpl.h"
#include "AsyncConfigurationServiceControlImplWrapper.h"
#include "tov/TovException.h"

using ::qor::config::service::control::AsyncConfigurationServiceControl;
using ::qor::config::service::control::AsyncConfigurationServiceControlImplWrapper;
using ::qor::config::service::control::ConfigurationServiceControl;
using ::qor::config::service::control::wob::AsyncConfigurationServiceControlImpl;

extern "C" __attribute__((visibility("default"))) void
generated_wob_Server_registerService_qor_config_service_control_AsyncConfigurationServiceControl(
    ::qor::tov::wob::detail::rr::WobServer& server, const std::shared_ptr<::qor::tov::rr::RrEntity>& implementation,
    const std::string& serviceName, const std::string& /*unused*/, const std::shared_ptr<::qor::tov::Tov>& tov) {
    auto* service = dynamic_cast<AsyncConfigurationServiceControl*>(implementation.get());
    if (service == nullptr)
        throw ::qor::tov::TovException(
            "Invalid service implementation. Should be: ::qor::config::service::control::AsyncConfigurationServiceControl");
    auto dispatcher = std::make_shared<AsyncConfigurationServiceControlImpl>(
        &server, std::shared_ptr<AsyncConfigurationServiceControl>(implementation, service), serviceName, &tov);
    server.registerService(serviceName, dispatcher);
}

extern "C" __attribute__((visibility("default"))) void
generated_wob_Server_registerService_qor_config_service_control_ConfigurationServiceControl(
    ::qor::tov::wob::detail::rr::WobServer& server, const std::shared_ptr<::qor::tov::rr::RrEntity>& implementation,
    const std::string& serviceName, const std::string& unused, const std::shared_ptr<::qor::tov::Tov>& tov) {
    auto* service = dynamic_cast<ConfigurationServiceControl*>(implementation.get());
    if (service == nullptr)
        throw ::qor::tov::TovException(
            "Invalid service implementation. Should be: ::qor::config::service::control::ConfigurationServiceControl");
    std::shared_ptr<::qor::tov::rr::RrEntity> adapter = std::make_shared<AsyncConfigurationServiceControlImplWrapper>(
        std::shared_ptr<ConfigurationServiceControl>(implementation, service));
    generated_wob_Server_registerService_qor_config_service_control_AsyncConfigurationServiceControl(
        server, adapter, serviceName, unused, tov);
}
