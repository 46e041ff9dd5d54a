#pragma once
// What the synchronous client of every interface shares: it holds the asynchronous client
// of the interface, runs each call through it and waits for the call's future for at
// most the reply time-out fixed at creation. On the core thread of the client's own
// transport (a subscriber's listener, a connection listener) that wait could never end,
// so a call there fails at once; a client of another transport may be called there.
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor/tov/Tov.h"
#include "qor/tov/future.h"
#include "qor/tov/rr/qos/QoS.h"
#include "qor/tov/util/TovUtil.h"
#include "qor/tov/wob/detail/SpinWait.h"
#include "tov/TovException.h"
#include "tov/wob/detail/rr/ClientAsyncEngine.h"
#include "tov/wob/detail/rr/ResultSlot.h"
#include "tov/wob/detail/rr/throw_exception.h"

namespace qor::tov::wob::detail::rr {

// `start` plus the reply time-out: `start` for a time-out of 0 or less, and no deadline
// at all (wait for the outcome) when the sum does not fit the clock. A reply time-out of
// a few hundred years already overflows the clock's nanoseconds (time-out x 1000000).
inline std::optional<std::chrono::steady_clock::time_point> replyDeadline(std::chrono::steady_clock::time_point start,
                                                                          std::int64_t timeoutMs) {
    using Clock = std::chrono::steady_clock;
    if (timeoutMs <= 0) return start;
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
    if (timeoutMs >= room.count()) return std::nullopt;
    return start + std::chrono::milliseconds(timeoutMs);
}

// The future's outcome, or TimeoutException "timeout" (through throw_exception) when it is not
// ready by the deadline. The call then stays pending in the engine, and its late
// outcome is dropped.
template <class R>
R waitForReply(qor::tov::future<R> result, std::int64_t timeoutMs, const SpinWait& spin) {
    return detail::waitForResult(std::move(result), replyDeadline(std::chrono::steady_clock::now(), timeoutMs), spin);
}

// What a synchronous call made on the core thread of its client's own transport throws
// (IllegalStateException, with its ERROR line on the client logger): that thread alone
// delivers the reply, and it would be the one waiting for it.
[[noreturn]] inline void refuseSyncCallOnCoreThread(const char* operation) {
    const std::string text = std::string("Synchronous call ") + operation +
                             " refused: made on the transport core's thread (in a listener or callback of the"
                             " transport that serves this client), which alone delivers its reply, so it would"
                             " never end; make the call through an asynchronous client there";
    log4cplus::Logger logger = log4cplus::Logger::getInstance("qes.tov.wob.client");
    LOG4CPLUS_ERROR(logger, text);
    qor::tov::throw_exception(qor::tov::IllegalStateException(text));
}

// `SyncIntf` is the synchronous client interface, `Async` the interface's asynchronous
// client stub, held by value.
template <class SyncIntf, class Async>
class SyncClient : public virtual SyncIntf {
public:
    template <class Transport>
    SyncClient(const std::string& uri, const std::vector<std::shared_ptr<qor::tov::rr::qos::QoS>>& qos,
               const qor::tov::Tov::Properties& properties, const std::shared_ptr<Transport>& transport)
        : m_async(uri, qos, properties, transport),
          m_replyTimeoutMs(qor::tov::util::getReplyTimeQoS(qos)),
          m_spin(detail::spinBudgetOf(*transport), kClientRoadThreads) {}
    SyncClient(const SyncClient&) = delete;
    SyncClient& operator=(const SyncClient&) = delete;

    std::shared_ptr<qor::tov::Tov> getTov() const override { return m_async.getTov(); }
    void close() override { m_async.close(); }
    qor::tov::future<void> asyncConnect() override { return m_async.asyncConnect(); }
    std::function<void()> registerConnectionListener(std::function<void(bool)> listener) override {
        return m_async.registerConnectionListener(std::move(listener));
    }

protected:
    // Starts the call `operation` with `start` (the asynchronous operation) and waits for
    // its outcome; on the core thread of the client's transport it fails before anything
    // is sent.
    template <class Start>
    auto call(const char* operation, Start&& start) {
        if (m_async.onTransportCoreThread()) refuseSyncCallOnCoreThread(operation);
        return waitForReply(start(), m_replyTimeoutMs, m_spin);
    }

    Async m_async;
    std::int64_t m_replyTimeoutMs;  // set once, after the asynchronous client exists
    SpinWait m_spin;                // a synchronous call is always in flight while it waits
};

}  // namespace qor::tov::wob::detail::rr
