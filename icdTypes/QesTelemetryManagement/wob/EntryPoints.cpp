// The four entry points of the telemetry-management binding library.
#include "AsyncTelemetryServiceManagementImpl.h"
#include "AsyncTelemetryServiceManagementImplWrapper.h"
#include "QesTelemetryManagementEntryPoints.h"
#include "TelemetryServiceManagementAsyncImpl.h"
#include "TelemetryServiceManagementSyncImpl.h"
#include "tov/wob/detail/rr/ServiceRegistration.h"

using namespace ::qor::telemetry::management;
using QosList = std::vector<std::shared_ptr<::qor::tov::rr::qos::QoS>>;
using Transport = std::shared_ptr<::qor::tov::wob::detail::WobTov>;

// C linkage leaves the parameter types out of the symbol. A changed signature would still be found
// by name and go wrong only when called, so these functions and the code that looks them up must
// change together.
TOV_TM_ENTRY_POINT TelemetryServiceManagementAsync*
generated_wob_Client_qor_telemetry_management_TelemetryServiceManagementAsync(
    const std::string& uri, const QosList& qos, const ::qor::tov::Tov::Properties& properties,
    const Transport& transport) {
    // If the constructor throws, the language frees the memory and the exception reaches the
    // caller. Otherwise the object can be deleted through the returned interface pointer, because
    // the interface's destructor is virtual.
    return new wob::TelemetryServiceManagementAsyncImpl<TelemetryServiceManagementAsync>(uri, qos, properties,
                                                                                         transport);
}

TOV_TM_ENTRY_POINT TelemetryServiceManagementSync*
generated_wob_Client_qor_telemetry_management_TelemetryServiceManagementSync(
    const std::string& uri, const QosList& qos, const ::qor::tov::Tov::Properties& properties,
    const Transport& transport) {
    return new wob::TelemetryServiceManagementSyncImpl(uri, qos, properties, transport);
}

// The implementation arrives as its common base, RrEntity. That is a virtual base of the service
// interface, so the way back to the interface needs a run-time cast; the text names the type
// expected.
TOV_TM_ENTRY_POINT void generated_wob_Server_registerService_qor_telemetry_management_AsyncTelemetryServiceManagement(
    ::qor::tov::wob::detail::rr::WobServer& server, const std::shared_ptr<::qor::tov::rr::RrEntity>& implementation,
    const std::string& serviceName, const std::string& /*unused*/, const std::shared_ptr<::qor::tov::Tov>& tov) {
    ::qor::tov::wob::detail::rr::registerAsyncService<wob::AsyncTelemetryServiceManagementImpl>(
        server, implementation, serviceName, tov,
        "Invalid service implementation. Should be: ::qor::telemetry::management::AsyncTelemetryServiceManagement");
}

// Takes the same route as an asynchronous service after one extra step, so the server needs only
// one dispatcher for both kinds.
TOV_TM_ENTRY_POINT void generated_wob_Server_registerService_qor_telemetry_management_TelemetryServiceManagement(
    ::qor::tov::wob::detail::rr::WobServer& server, const std::shared_ptr<::qor::tov::rr::RrEntity>& implementation,
    const std::string& serviceName, const std::string& unused, const std::shared_ptr<::qor::tov::Tov>& tov) {
    // Must come before registration: a synchronous implementation is not an
    // AsyncTelemetryServiceManagement and could not be registered as one. Its own text names the
    // synchronous interface, which is the one this caller has to supply.
    const auto adapter = ::qor::tov::wob::detail::rr::adaptSyncService<AsyncTelemetryServiceManagementImplWrapper,
                                                                       TelemetryServiceManagement>(
        implementation,
        "Invalid service implementation. Should be: ::qor::telemetry::management::TelemetryServiceManagement");
    // From here on the adapter stands in as the implementation, and its shared pointer keeps the
    // caller's object alive.
    generated_wob_Server_registerService_qor_telemetry_management_AsyncTelemetryServiceManagement(
        server, adapter, serviceName, unused, tov);
}
