#pragma once
// Serves a synchronous implementation of the telemetry-management interface through the
// asynchronous one: every call runs at once, on the calling thread, and returns a ready
// future that holds the very exception the implementation threw, if any.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "QesTelemetryManagementTable.h"
#include "qor/telemetry/management/QesTelemetryManagement.h"
#include "qor/tov/future.h"
#include "tov/wob/detail/rr/ServiceRegistration.h"

namespace qor::telemetry::management {

class AsyncTelemetryServiceManagementImplWrapper : public virtual AsyncTelemetryServiceManagement {
public:
    explicit AsyncTelemetryServiceManagementImplWrapper(std::shared_ptr<TelemetryServiceManagement> implementation)
        : m_implementation(std::move(implementation)) {}
    AsyncTelemetryServiceManagementImplWrapper(const AsyncTelemetryServiceManagementImplWrapper&) = delete;
    AsyncTelemetryServiceManagementImplWrapper& operator=(const AsyncTelemetryServiceManagementImplWrapper&) = delete;
    ~AsyncTelemetryServiceManagementImplWrapper() override = default;

#define TOV_TM_WRAP_OP0(n, name, wireName)                                                                   \
    ::qor::tov::future<void> name() override {                                                               \
        return ::qor::tov::wob::detail::rr::completeNow<void>([&] { m_implementation->name(); },             \
                                                              ::qor::tov::wob::detail::rr::failureAsThrown); \
    }
    // The identifiers are passed on by reference, not copied.
#define TOV_TM_WRAP_OP1(n, name, wireName, arg, wireArg)                                                     \
    ::qor::tov::future<void> name(const std::vector<std::string>& arg) override {                            \
        return ::qor::tov::wob::detail::rr::completeNow<void>([&] { m_implementation->name(arg); },          \
                                                              ::qor::tov::wob::detail::rr::failureAsThrown); \
    }
    TOV_TM_OPERATIONS(TOV_TM_WRAP_OP0, TOV_TM_WRAP_OP1)
#undef TOV_TM_WRAP_OP0
#undef TOV_TM_WRAP_OP1

private:
    std::shared_ptr<TelemetryServiceManagement> m_implementation;  // never null
};

}  // namespace qor::telemetry::management
