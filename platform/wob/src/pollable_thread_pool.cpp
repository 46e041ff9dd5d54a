/*
 * Runs closures on one owner thread: the owner's own submissions execute at once, while those of
 * other threads are queued and announced through the notifier. The owner then drains the queue
 * with run_queued() or drops it with discard_queued(). Closing stops new work from either route.
 */
#include "qor/tov/wob/detail/rr/pollable_thread_pool.h"

#include <log4cplus/loggingmacros.h>

namespace qor::tov::wob::detail::rr::detail {

pollable_thread_pool::pollable_thread_pool() : pollable_thread_pool(std::function<void()>()) {}

pollable_thread_pool::pollable_thread_pool(std::function<void()> notifier)
    : m_notifier(std::move(notifier)),
      m_owner(std::thread::id()),
      m_logger(log4cplus::Logger::getInstance("qes.tov.wob.server")) {}

pollable_thread_pool::~pollable_thread_pool() { close(); }

void pollable_thread_pool::set_owner(std::thread::id owner) { m_owner.store(owner); }
std::thread::id pollable_thread_pool::owner() const { return m_owner.load(); }
void pollable_thread_pool::set_notifier(std::function<void()> notifier) { m_notifier = std::move(notifier); }

void pollable_thread_pool::close() {
    // Waits out a submit() between its push and its notification, so the notifier is not called
    // once close() has returned.
    std::lock_guard<std::mutex> lock(m_submitMutex);
    m_queue.close();
}
bool pollable_thread_pool::closed() { return m_queue.closed(); }

void pollable_thread_pool::submit(work&& closure) {
    if (is_owner_thread()) {
        // Runs without the mutex, so the closure may itself submit or close; what it throws
        // reaches the submitter.
        if (!m_queue.closed()) closure();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_submitMutex);
        if (!m_queue.closed()) {
            // Checked before the push, so a throw leaves nothing queued.
            if (!m_notifier) throw std::bad_function_call();
            m_queue.push(std::move(closure));
            // Still under the mutex: a notifier that calls close() would deadlock.
            m_notifier();
            return;
        }
    }
    // Left to the caller, which destroys it unrun: no reply for a continuation whose
    // server is gone.
    LOG4CPLUS_WARN(m_logger, "Task dropped: the server's task pool is closed");
}

bool pollable_thread_pool::try_executing_one() {
    work task;
    try {
        if (m_queue.try_pull(task) != boost::concurrent::queue_op_status::success) return false;
    } catch (...) {
        return false;
    }
    try {
        task();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(m_logger, "Task of the server pool failed: " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(m_logger, "Task of the server pool failed with an unknown exception");
    }
    // A task that threw still counts as executed.
    return true;
}

std::size_t pollable_thread_pool::run_queued() {
    // Bounds the pass: with 3 queued, a fourth arriving meanwhile waits for the next call.
    std::size_t n = m_queue.size();
    std::size_t ran = 0;
    while (ran < n && try_executing_one()) ++ran;
    return ran;
}

std::size_t pollable_thread_pool::discard_queued() {
    std::size_t discarded = 0;
    for (;;) {
        // Scoped to the loop body, so each task is destroyed before the next is pulled.
        work task;
        try {
            if (m_queue.try_pull(task) != boost::concurrent::queue_op_status::success) return discarded;
        } catch (...) {
            return discarded;
        }
        ++discarded;
    }
}

std::size_t pollable_thread_pool::queued() const { return m_queue.size(); }

}  // namespace qor::tov::wob::detail::rr::detail
