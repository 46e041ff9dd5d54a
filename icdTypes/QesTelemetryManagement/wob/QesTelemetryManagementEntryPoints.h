#pragma once
// The entry points of the telemetry-management binding library, found by their plain
// names by the middleware core: "generated_wob_" + kind + "_" + the qualified interface
// name with "::" as "_" (the interface's TovTypeTraits name).
#include <memory>
#include <string>
#include <vector>

#include "qor/telemetry/management/QesTelemetryManagement.h"
#include "qor/tov/Tov.h"
#include "qor/tov/rr/RrEntity.h"
#include "qor/tov/rr/qos/QoS.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "qor/tov/wob/detail/rr/WobServer.h"

#define TOV_TM_ENTRY_POINT extern "C" __attribute__((visibility("default")))

// Client factories: a new client, registered with the transport core, that the caller
// owns and deletes.
TOV_TM_ENTRY_POINT ::qor::telemetry::management::TelemetryServiceManagementAsync*
generated_wob_Client_qor_telemetry_management_TelemetryServiceManagementAsync(
    const std::string& uri, const std::vector<std::shared_ptr<::qor::tov::rr::qos::QoS>>& qos,
    const ::qor::tov::Tov::Properties& properties, const std::shared_ptr<::qor::tov::wob::detail::WobTov>& transport);
TOV_TM_ENTRY_POINT ::qor::telemetry::management::TelemetryServiceManagementSync*
generated_wob_Client_qor_telemetry_management_TelemetryServiceManagementSync(
    const std::string& uri, const std::vector<std::shared_ptr<::qor::tov::rr::qos::QoS>>& qos,
    const ::qor::tov::Tov::Properties& properties, const std::shared_ptr<::qor::tov::wob::detail::WobTov>& transport);

// Server registration: the fourth argument is not read; `tov` is kept by address, so the
// caller keeps that shared pointer alive while the service is registered.
TOV_TM_ENTRY_POINT void generated_wob_Server_registerService_qor_telemetry_management_AsyncTelemetryServiceManagement(
    ::qor::tov::wob::detail::rr::WobServer& server, const std::shared_ptr<::qor::tov::rr::RrEntity>& implementation,
    const std::string& serviceName, const std::string& unused, const std::shared_ptr<::qor::tov::Tov>& tov);
TOV_TM_ENTRY_POINT void generated_wob_Server_registerService_qor_telemetry_management_TelemetryServiceManagement(
    ::qor::tov::wob::detail::rr::WobServer& server, const std::shared_ptr<::qor::tov::rr::RrEntity>& implementation,
    const std::string& serviceName, const std::string& unused, const std::shared_ptr<::qor::tov::Tov>& tov);
