#pragma once
// The synchronous configuration-control client: every operation runs the asynchronous
// one and waits for its future for at most the reply time-out fixed at creation.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ConfigurationControlTable.h"
#include "ConfigurationControlTypes.h"
#include "ConfigurationServiceControlAsyncImpl.h"
#include "qor/config/service/control/ConfigurationControl.h"
#include "qor/tov/util/TovUtil.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "tov/TovException.h"
#include "tov/wob/detail/rr/ResultSlot.h"

namespace qor::config::service::control::wob {

// `Transport` is the transport core; tests put a scripted one in its place.
template <class Transport>
class BasicConfigurationServiceControlSyncImpl : public virtual ConfigurationServiceControlSync {
public:
    BasicConfigurationServiceControlSyncImpl(const std::string& uri,
                                             const std::vector<std::shared_ptr<::qor::tov::rr::qos::QoS>>& qos,
                                             const ::qor::tov::Tov::Properties& properties,
                                             const std::shared_ptr<Transport>& transport)
        : m_async(uri, qos, properties, transport),
          replyTimeoutMs(::qor::tov::util::getReplyTimeQoS(qos)),
          m_spin(::qor::tov::wob::detail::rr::detail::spinBudgetOf(*transport),
                 ::qor::tov::wob::detail::kClientRoadThreads) {}
    BasicConfigurationServiceControlSyncImpl(const BasicConfigurationServiceControlSyncImpl&) = delete;
    BasicConfigurationServiceControlSyncImpl& operator=(const BasicConfigurationServiceControlSyncImpl&) = delete;
    ~BasicConfigurationServiceControlSyncImpl() override = default;

#define TOV_CC_SYNC_OP0(n, opName, wireName, R, Ex) \
    cc::Result<cc::R> opName() override { return waitFor(m_async.opName()); }
#define TOV_CC_SYNC_OP1(n, opName, wireName, R, Ex, K1, a1, w1) \
    cc::Result<cc::R> opName(cc::Arg<cc::K1> a1) override { return waitFor(m_async.opName(a1)); }
#define TOV_CC_SYNC_OP2(n, opName, wireName, R, Ex, K1, a1, w1, K2, a2, w2)     \
    cc::Result<cc::R> opName(cc::Arg<cc::K1> a1, cc::Arg<cc::K2> a2) override { \
        return waitFor(m_async.opName(a1, a2));                                 \
    }
    TOV_CC_OPERATIONS(TOV_CC_SYNC_OP0, TOV_CC_SYNC_OP1, TOV_CC_SYNC_OP2)
#undef TOV_CC_SYNC_OP0
#undef TOV_CC_SYNC_OP1
#undef TOV_CC_SYNC_OP2

    std::shared_ptr<::qor::tov::Tov> getTov() const override { return m_async.getTov(); }
    void close() override { m_async.close(); }
    ::qor::tov::future<void> asyncConnect() override { return m_async.asyncConnect(); }
    std::function<void()> registerConnectionListener(std::function<void(bool)> listener) override {
        return m_async.registerConnectionListener(std::move(listener));
    }

private:
    // A time-out here leaves the call pending in the engine; its late result is dropped.
    template <class R>
    R waitFor(::qor::tov::future<R> result) const {
        // Beyond about 30 years the deadline would overflow the clock: wait without one.
        constexpr std::int64_t kUnboundedMs = std::int64_t(1) << 40;
        std::optional<std::chrono::steady_clock::time_point> deadline;
        if (replyTimeoutMs < kUnboundedMs) {
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(replyTimeoutMs);
        }
        return ::qor::tov::wob::detail::rr::detail::waitForResult(std::move(result), deadline, m_spin);
    }

    ConfigurationServiceControlAsyncImpl<ConfigurationServiceControlAsync, Transport> m_async;
    std::int64_t replyTimeoutMs;
    ::qor::tov::wob::detail::SpinWait m_spin;  // a synchronous call is always in flight while it waits
};

using ConfigurationServiceControlSyncImpl = BasicConfigurationServiceControlSyncImpl<::qor::tov::wob::detail::WobTov>;

}  // namespace qor::config::service::control::wob
