#pragma once
// How a synchronous client waits for the future of its asynchronous call. Waiting in
// the future itself would mean a second sleep whenever the caller shares a CPU with the
// reply executor: Boost's future wakes its waiters with its mutex held, so the woken
// caller blocks at once on that mutex. Instead a continuation that runs on the thread
// completing the future, after the future has released its lock, moves the outcome into
// a slot and wakes the caller after releasing the slot's lock, only when it sleeps; the
// caller may spin on the slot first. The outcome is the future's own: its value or the
// exception it holds, rethrown unchanged.
#include <atomic>
#include <boost/exception_ptr.hpp>
#include <boost/thread/future.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "qor/tov/future.h"
#include "qor/tov/wob/detail/SpinWait.h"
#include "tov/TovException.h"
#include "tov/wob/detail/rr/throw_exception.h"

namespace qor::tov::wob::detail::rr::detail {

template <class R>
class ResultSlot {
public:
    // On the thread that completed the future, outside the future's lock.
    void complete(qor::tov::future<R>& ready) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (ready.has_exception()) {
                m_error = ready.get_exception_ptr();
            } else if constexpr (std::is_void_v<R>) {
                ready.get();
            } else {
                m_value.emplace(ready.get());
            }
            m_ready.store(true, std::memory_order_release);
            if (!m_sleeping) return;
        }
        m_condition.notify_one();
    }

    // Waits until the outcome is in or `deadline` (if any) passes; true when it is in.
    bool waitUntil(const std::optional<std::chrono::steady_clock::time_point>& deadline, const SpinWait& spin) {
        if (!m_ready.load(std::memory_order_acquire) && spin.enabled()) {
            // Never past the deadline: a wait of 0 ms must not see a reply that comes later.
            spin.spin([&] {
                return m_ready.load(std::memory_order_acquire) ||
                       (deadline && std::chrono::steady_clock::now() >= *deadline);
            });
        }
        const auto in = [this] { return m_ready.load(std::memory_order_relaxed); };
        std::unique_lock<std::mutex> lock(m_mutex);
        m_sleeping = true;
        bool done = true;
        if (deadline) {
            done = m_condition.wait_until(lock, *deadline, in);
        } else {
            m_condition.wait(lock, in);
        }
        m_sleeping = false;
        return done;
    }

    // The value, or the future's exception thrown again; once, after waitUntil said true.
    R take() {
        if (m_error) boost::rethrow_exception(m_error);
        if constexpr (!std::is_void_v<R>) return std::move(*m_value);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::atomic<bool> m_ready{false};
    bool m_sleeping = false;  // under m_mutex
    boost::exception_ptr m_error;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> m_value;
};

// Waits for `result` until `deadline` (for ever without one) and returns its value or
// throws its exception; throws qor::tov::TimeoutException "timeout" when the deadline
// passes first (the late outcome is then dropped with the slot), wrapped with its throw
// site like every other exception of the stubs.
template <class R>
R waitForResult(qor::tov::future<R>&& result, const std::optional<std::chrono::steady_clock::time_point>& deadline,
                const SpinWait& spin) {
    auto slot = std::make_shared<ResultSlot<R>>();
    // Runs at once when the future is complete already. The future that then() makes is
    // dropped: nobody needs to wait for this continuation.
    (void)result.then(boost::launch::sync, [slot](qor::tov::future<R> ready) { slot->complete(ready); });
    if (!slot->waitUntil(deadline, spin)) {
        qor::tov::throw_exception(qor::tov::TimeoutException("timeout"));
    }
    return slot->take();
}

}  // namespace qor::tov::wob::detail::rr::detail
