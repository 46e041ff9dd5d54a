#pragma once
// The synchronous configuration-control client: every operation runs the asynchronous
// one and waits for its future for at most the reply time-out fixed at creation.
#include <memory>
#include <string>
#include <vector>

#include "ConfigurationControlTable.h"
#include "ConfigurationControlTypes.h"
#include "ConfigurationServiceControlAsyncImpl.h"
#include "qor/config/service/control/ConfigurationControl.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "tov/wob/detail/rr/SyncClient.h"

namespace qor::config::service::control::wob {

// `Transport` is the transport core; tests put a scripted one in its place.
template <class Transport>
class BasicConfigurationServiceControlSyncImpl
    : public ::qor::tov::wob::detail::rr::SyncClient<
          ConfigurationServiceControlSync,
          ConfigurationServiceControlAsyncImpl<ConfigurationServiceControlAsync, Transport>> {
public:
    using ::qor::tov::wob::detail::rr::SyncClient<
        ConfigurationServiceControlSync,
        ConfigurationServiceControlAsyncImpl<ConfigurationServiceControlAsync, Transport>>::SyncClient;
    ~BasicConfigurationServiceControlSyncImpl() override = default;

#define TOV_CC_SYNC_OP0(n, opName, wireName, R, Ex)                         \
    cc::Result<cc::R> opName() override {                                   \
        return this->call(#opName, [&] { return this->m_async.opName(); }); \
    }
#define TOV_CC_SYNC_OP1(n, opName, wireName, R, Ex, K1, a1, w1)               \
    cc::Result<cc::R> opName(cc::Arg<cc::K1> a1) override {                   \
        return this->call(#opName, [&] { return this->m_async.opName(a1); }); \
    }
#define TOV_CC_SYNC_OP2(n, opName, wireName, R, Ex, K1, a1, w1, K2, a2, w2)       \
    cc::Result<cc::R> opName(cc::Arg<cc::K1> a1, cc::Arg<cc::K2> a2) override {   \
        return this->call(#opName, [&] { return this->m_async.opName(a1, a2); }); \
    }
    TOV_CC_OPERATIONS(TOV_CC_SYNC_OP0, TOV_CC_SYNC_OP1, TOV_CC_SYNC_OP2)
#undef TOV_CC_SYNC_OP0
#undef TOV_CC_SYNC_OP1
#undef TOV_CC_SYNC_OP2
};

using ConfigurationServiceControlSyncImpl = BasicConfigurationServiceControlSyncImpl<::qor::tov::wob::detail::WobTov>;

}  // namespace qor::config::service::control::wob
