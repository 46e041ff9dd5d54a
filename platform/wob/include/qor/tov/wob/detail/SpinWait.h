#pragma once
// Spinning before blocking: a thread that expects to be woken soon polls its condition
// for a bounded time instead of sleeping, which saves the wake-up (tens of microseconds
// across CPUs on virtual machines) at the price of the CPU it burns meanwhile.
//
// It pays only while every thread on the road has a CPU of its own: a spinning thread
// that shares its CPU with the thread it waits for only delays that thread. So a wait
// spins only when the CPUs this thread may run on (sched_getaffinity) are at least as
// many as the threads busy at once on its road, and only while its owner has work in
// flight (checked by the caller): an idle client or server never spins.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qor::tov::wob::detail {

// The CPUs the calling thread may run on; 1 when that cannot be told.
inline int allowedCpus() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

// Whether spinning can pay with `cpus` allowed CPUs for `busyThreads` threads busy at
// once (the spinning one included): never when they would have to share a CPU.
constexpr bool spinMayPay(int cpus, int busyThreads) noexcept { return busyThreads > 0 && cpus >= busyThreads; }

// Threads busy at once on a client's road: the caller, the transport core's thread, the
// ZeroMQ I/O thread of the core and the client's reply executor.
inline constexpr int kClientRoadThreads = 4;
// On a server's road: the server thread and its ZeroMQ I/O thread.
inline constexpr int kServerRoadThreads = 2;

class SpinWait {
public:
    SpinWait() = default;
    // `budgetUs` microseconds at most per wait, 0 for none.
    SpinWait(int budgetUs, int busyThreads) : m_budget(budgetUs > 0 ? budgetUs : 0), m_busyThreads(busyThreads) {}

    // Whether a wait may spin now (the budget is set and the CPU rule allows it). The
    // CPU count is read again at most once a second, so that a process moved to other
    // CPUs follows.
    bool enabled() const noexcept {
        if (m_budget.count() == 0) return false;
        const auto now = Clock::now().time_since_epoch().count();
        if (now >= m_recheckAt.load(std::memory_order_relaxed)) {
            m_mayPay.store(spinMayPay(allowedCpus(), m_busyThreads), std::memory_order_relaxed);
            m_recheckAt.store(now + std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count(),
                              std::memory_order_relaxed);
        }
        return m_mayPay.load(std::memory_order_relaxed);
    }

    // Polls `ready` until it is true or the budget is spent; true when it became true.
    // The caller checks enabled() and that it has work in flight first.
    template <class Ready>
    bool spin(Ready&& ready) const {
        m_spins.fetch_add(1, std::memory_order_relaxed);
        const auto until = Clock::now() + m_budget;
        for (unsigned n = 0;; ++n) {
            if (ready()) return true;
            if ((n & 63) == 63 && Clock::now() >= until) return false;
            __builtin_ia32_pause();
        }
    }

    std::chrono::microseconds budget() const noexcept { return m_budget; }
    // How many waits spun so far (diagnostics and tests).
    std::uint64_t spins() const noexcept { return m_spins.load(std::memory_order_relaxed); }

private:
    using Clock = std::chrono::steady_clock;
    std::chrono::microseconds m_budget{0};
    int m_busyThreads = kClientRoadThreads;
    mutable std::atomic<bool> m_mayPay{false};
    mutable std::atomic<Clock::rep> m_recheckAt{0};
    mutable std::atomic<std::uint64_t> m_spins{0};
};

}  // namespace qor::tov::wob::detail
