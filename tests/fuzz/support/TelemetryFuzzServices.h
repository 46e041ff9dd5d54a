#pragma once
// Telemetry-management service implementations for the server fuzz targets
// (support/FuzzOutcomes.h says what they do): the first identifier chooses the outcome of
// refreshConfigurations; refreshAllConfigurations, which has no argument, completes.
#include <string>
#include <vector>

#include "icdTypes/QesTelemetryManagement/wob/QesTelemetryManagementWobImpl.h"
#include "support/FuzzOutcomes.h"

namespace fuzzsupport {

inline Outcome outcomeOf(const std::vector<std::string>& ids) {
    return ids.empty() ? Outcome::Value : outcomeOf(ids[0]);
}

// The declared exception with every attribute set, its stack longer than the bound the
// interface description gives.
template <>
struct Declarations<::qor::error::icd::QesSerializableException> {
    static ::qor::error::icd::QesSerializableException make() {
        ::qor::error::icd::QesSerializableException::Attributes a;
        a.qesType = "FUZZ";
        a.qesMethodName = "refreshConfigurations";
        a.qesClassName = "FuzzService";
        a.qesFileName = __FILE__;
        a.qesHostName = "fuzz";
        a.qesStackTrace = "#0 fuzz";
        a.qesExceptionStack.assign(501, "frame");
        a.qesMessage = "declared failure";
        a.qesDetails = "";
        a.qesCreationDate = -1;
        return ::qor::error::icd::QesSerializableException(std::move(a));
    }
};

class TelemetrySyncService : public ::qor::telemetry::management::TelemetryServiceManagement {
public:
    void refreshConfigurations(const std::vector<std::string>& ids) override {
        act<void, ::qor::error::icd::QesSerializableException>(outcomeOf(ids));
    }
    void refreshAllConfigurations() override {}
};

class TelemetryAsyncService : public ::qor::telemetry::management::AsyncTelemetryServiceManagement {
public:
    ::qor::tov::future<void> refreshConfigurations(const std::vector<std::string>& ids) override {
        return actAsync<void, ::qor::error::icd::QesSerializableException>(outcomeOf(ids));
    }
    ::qor::tov::future<void> refreshAllConfigurations() override { return boost::make_ready_future(); }
};

}  // namespace fuzzsupport
