#pragma once
// The synchronous telemetry-management client: every operation runs the asynchronous one
// and waits for its future for at most the reply time-out fixed at creation.
#include <string>
#include <vector>

#include "QesTelemetryManagementTable.h"
#include "TelemetryServiceManagementAsyncImpl.h"
#include "qor/telemetry/management/QesTelemetryManagement.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "tov/wob/detail/rr/SyncClient.h"

namespace qor::telemetry::management::wob {

// `Transport` is the transport core; tests put a scripted one in its place.
template <class Transport>
class BasicTelemetryServiceManagementSyncImpl
    : public ::qor::tov::wob::detail::rr::SyncClient<
          TelemetryServiceManagementSync,
          TelemetryServiceManagementAsyncImpl<TelemetryServiceManagementAsync, Transport>> {
public:
    using ::qor::tov::wob::detail::rr::SyncClient<
        TelemetryServiceManagementSync,
        TelemetryServiceManagementAsyncImpl<TelemetryServiceManagementAsync, Transport>>::SyncClient;
    ~BasicTelemetryServiceManagementSyncImpl() override = default;

#define TOV_TM_SYNC_OP0(n, opName, wireName)                         \
    void opName() override {                                         \
        this->call(#opName, [&] { return this->m_async.opName(); }); \
    }
#define TOV_TM_SYNC_OP1(n, opName, wireName, arg, wireArg)              \
    void opName(const std::vector<std::string>& arg) override {         \
        this->call(#opName, [&] { return this->m_async.opName(arg); }); \
    }
    TOV_TM_OPERATIONS(TOV_TM_SYNC_OP0, TOV_TM_SYNC_OP1)
#undef TOV_TM_SYNC_OP0
#undef TOV_TM_SYNC_OP1
};

using TelemetryServiceManagementSyncImpl = BasicTelemetryServiceManagementSyncImpl<::qor::tov::wob::detail::WobTov>;

}  // namespace qor::telemetry::management::wob
