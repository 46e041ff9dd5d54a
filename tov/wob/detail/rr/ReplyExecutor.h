#pragma once
// The reply executor of a client: a queue of continuations that one thread runs, in the
// order queued. It has the interface of Boost's loop executor (submit, close, closed,
// try_executing_one, loop, run_queued_closures, reschedule_until), so that
// boost::future::then takes it, but it wakes its thread only when that thread sleeps
// and only after releasing its lock: Boost's queue notifies with its mutex held, so a
// woken thread that shares the CPU with its waker blocks again on that mutex at once.
// Before sleeping the thread may spin (SpinWait) while `spinWhile` says work is coming.
#include <atomic>
#include <boost/thread/concurrent_queues/queue_op_status.hpp>
#include <boost/thread/concurrent_queues/sync_queue.hpp>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "qor/tov/wob/detail/SpinWait.h"
#include "tov/wob/detail/rr/InlineFunction.h"

namespace qor::tov::wob::detail::rr::detail {

// A queued closure. Room in place for a reply continuation together with its reply and
// its promise, so that queueing one allocates nothing.
using ExecutorTask = InlineFunction<void(), 128>;

class ReplyExecutor : public std::enable_shared_from_this<ReplyExecutor> {
public:
    // While one lives on a thread, executors that this thread queues work on are woken
    // only when it ends: the client engine completes a call's promise (which queues the
    // continuation) with its table's mutex held, and the continuation's thread, woken
    // at once, would run into that mutex as soon as its call is done. The work itself is
    // queued at once; only the wake-up waits.
    class DeferWakes {
    public:
        DeferWakes() : m_outer(t_current) { t_current = this; }
        ~DeferWakes() {
            t_current = m_outer;
            wake(m_first);
            for (auto& weak : m_more) wake(weak);
        }
        DeferWakes(const DeferWakes&) = delete;
        DeferWakes& operator=(const DeferWakes&) = delete;

    private:
        friend class ReplyExecutor;
        // Nearly always one executor, the client's own: it needs no allocation.
        void defer(std::weak_ptr<ReplyExecutor> executor) {
            if (m_first.expired())
                m_first = std::move(executor);
            else
                m_more.push_back(std::move(executor));
        }
        static void wake(const std::weak_ptr<ReplyExecutor>& weak) {
            if (auto executor = weak.lock()) executor->m_condition.notify_one();
        }
        DeferWakes* m_outer;
        std::weak_ptr<ReplyExecutor> m_first;
        std::vector<std::weak_ptr<ReplyExecutor>> m_more;
    };

    ReplyExecutor() = default;
    // `spinWhile`, called on the executor thread, says whether a continuation is due
    // soon (calls in flight); only then does an empty queue make the thread spin.
    ReplyExecutor(int spinBudgetUs, std::function<bool()> spinWhile)
        : m_spin(spinBudgetUs, kClientRoadThreads), m_spinWhile(std::move(spinWhile)) {}
    ReplyExecutor(const ReplyExecutor&) = delete;
    ReplyExecutor& operator=(const ReplyExecutor&) = delete;

    // Queues a closure. Once closed, throws boost::concurrent::sync_queue_is_closed, as
    // Boost's loop executor does (then() passes it to the thread completing the future).
    template <class Closure>
    void submit(Closure&& closure) {
        ExecutorTask task(std::forward<Closure>(closure));
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_closed) throw boost::concurrent::sync_queue_is_closed();
            push(std::move(task));
            wake = m_sleeping;
            m_sleeping = false;  // one wake-up per sleep
        }
        if (!wake) return;
        if (t_current) {
            if (auto self = weak_from_this(); !self.expired()) {
                t_current->defer(std::move(self));
                return;
            }
        }
        m_condition.notify_one();
    }

    void close() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closed.store(true, std::memory_order_release);
        }
        m_condition.notify_all();
    }
    bool closed() { return m_closed.load(std::memory_order_acquire); }

    // Runs one queued closure on the calling thread; false when none was queued.
    bool try_executing_one() {
        ExecutorTask task;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_count == 0) return false;
            task = pop();
        }
        task();
        return true;
    }

    // The executor thread's loop: runs closures as they come; once closed, runs what is
    // still queued and returns.
    void loop() {
        for (;;) {
            ExecutorTask task = next();
            if (!task) return;
            task();
        }
    }

    // Runs the closures queued now.
    void run_queued_closures() {
        std::size_t n;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            n = m_count;
        }
        while (n-- > 0 && try_executing_one()) {
        }
    }

    // Runs queued closures until `pred` holds or none is queued; true when it holds.
    template <class Pred>
    bool reschedule_until(const Pred& pred) {
        do {
            if (!try_executing_one()) return false;
        } while (!pred());
        return true;
    }

    // How many times the executor thread spun before sleeping (diagnostics and tests).
    std::uint64_t spins() const noexcept { return m_spin.spins(); }

private:
    ExecutorTask next() {
        if (m_count.load(std::memory_order_acquire) == 0 && m_spinWhile && m_spin.enabled() && m_spinWhile()) {
            m_spin.spin([this] {
                return m_count.load(std::memory_order_acquire) != 0 || m_closed.load(std::memory_order_acquire);
            });
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        while (m_count == 0 && !m_closed) {
            m_sleeping = true;
            m_condition.wait(lock);
        }
        m_sleeping = false;
        if (m_count == 0) return ExecutorTask();
        return pop();
    }

    // A ring that grows as needed and never shrinks: no allocation per closure once it
    // has reached the deepest queue seen.
    void push(ExecutorTask&& task) {
        if (m_count == m_ring.size()) {
            std::vector<ExecutorTask> bigger(m_ring.empty() ? 64 : m_ring.size() * 2);
            for (std::size_t i = 0; i < m_count; ++i) bigger[i] = std::move(m_ring[(m_head + i) % m_ring.size()]);
            m_ring.swap(bigger);
            m_head = 0;
        }
        m_ring[(m_head + m_count) % m_ring.size()] = std::move(task);
        m_count.store(m_count + 1, std::memory_order_release);
    }
    ExecutorTask pop() {
        ExecutorTask task = std::move(m_ring[m_head]);
        m_head = (m_head + 1) % m_ring.size();
        m_count.store(m_count - 1, std::memory_order_release);
        return task;
    }

    static inline thread_local DeferWakes* t_current = nullptr;

    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::vector<ExecutorTask> m_ring;
    std::size_t m_head = 0;
    std::atomic<std::size_t> m_count{0};  // written under m_mutex; read without it to spin
    std::atomic<bool> m_closed{false};    // written under m_mutex; read without it to spin
    bool m_sleeping = false;
    SpinWait m_spin;
    std::function<bool()> m_spinWhile;
};

}  // namespace qor::tov::wob::detail::rr::detail
