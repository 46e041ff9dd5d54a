#pragma once
// Interface library of the telemetry-management service: the two service interfaces,
// the two client interfaces and the type-trait names by which the middleware finds
// their binding library. Both operations may fail with the declared
// qor::error::icd::QesSerializableException.
#include <string>
#include <vector>

#include "qor/error/icd/QesSerializableException.h"
#include "qor/tov/TovTypeTraits.h"
#include "qor/tov/export.h"
#include "qor/tov/future.h"
#include "qor/tov/rr/RrEntity.h"

namespace qor::telemetry::management {

// What a synchronous service implements and a synchronous client offers.
class TOV_API TelemetryServiceManagement : public virtual ::qor::tov::rr::RrEntity {
public:
    ~TelemetryServiceManagement() override;
    virtual void refreshConfigurations(const std::vector<std::string>& dataCaptureIds) = 0;
    virtual void refreshAllConfigurations() = 0;
    // The interface's XML description; a new string on every call.
    static std::string serviceDescription();
};

// The asynchronous form: a service completes the future, or fails it with the
// declared exception.
class TOV_API AsyncTelemetryServiceManagement : public virtual ::qor::tov::rr::RrEntity {
public:
    ~AsyncTelemetryServiceManagement() override;
    virtual ::qor::tov::future<void> refreshConfigurations(const std::vector<std::string>& dataCaptureIds) = 0;
    virtual ::qor::tov::future<void> refreshAllConfigurations() = 0;
    static std::string serviceDescription();
};

class TOV_API TelemetryServiceManagementSync : public virtual TelemetryServiceManagement,
                                               public virtual ::qor::tov::rr::ClientRrEntity {
public:
    ~TelemetryServiceManagementSync() override;
};

class TOV_API TelemetryServiceManagementAsync : public virtual AsyncTelemetryServiceManagement,
                                                public virtual ::qor::tov::rr::ClientRrEntity {
public:
    ~TelemetryServiceManagementAsync() override;
};

}  // namespace qor::telemetry::management

// TRAITS(Interface, flag): the four interface types with the flag of their traits.
#define TOV_TM_TRAITS(TRAITS)                      \
    TRAITS(AsyncTelemetryServiceManagement, false) \
    TRAITS(TelemetryServiceManagementAsync, true)  \
    TRAITS(TelemetryServiceManagementSync, true)   \
    TRAITS(TelemetryServiceManagement, true)

namespace qor::tov {

// Exported data: the middleware core reads them from the loaded library.
#define TOV_TM_DECLARE_TRAITS(Interface, flag)                                    \
    template <>                                                                   \
    struct TOV_API TovTypeTraits<::qor::telemetry::management::Interface, flag> { \
        static const char* name;                                                  \
        static const char* libraryName;                                           \
    };
TOV_TM_TRAITS(TOV_TM_DECLARE_TRAITS)
#undef TOV_TM_DECLARE_TRAITS

}  // namespace qor::tov
