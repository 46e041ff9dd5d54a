#pragma once
// The task pool of the request/reply server. It models Boost.Thread's executor concept
// (submit, close, closed, try_executing_one) so that it can be given to
// boost::future::then. A task submitted on the owner thread (the server thread) runs at
// once inside submit; a task submitted on any other thread is queued and the notifier
// is called, which wakes the owner; the owner runs queued tasks one at a time.
#include <log4cplus/logger.h>

#include <atomic>
#include <boost/thread/concurrent_queues/sync_queue.hpp>
#include <boost/thread/executors/work.hpp>
#include <functional>
#include <thread>
#include <utility>

#include "qor/tov/export.h"

namespace qor::tov::wob::detail::rr::detail {

class TOV_API pollable_thread_pool {
public:
    typedef boost::executors::work work;

    pollable_thread_pool();
    explicit pollable_thread_pool(std::function<void()> notifier);
    ~pollable_thread_pool();
    pollable_thread_pool(const pollable_thread_pool&) = delete;
    pollable_thread_pool& operator=(const pollable_thread_pool&) = delete;

    // The thread whose submissions run at once (default: none).
    void set_owner(std::thread::id owner);
    std::thread::id owner() const;
    // Called after each queued submission; an empty notifier makes queued submissions
    // throw std::bad_function_call. Set it before other threads submit.
    void set_notifier(std::function<void()> notifier);

    // Executor concept.
    void close();
    bool closed();
    // Runs one queued task on the calling thread; false when none was queued. A task
    // that throws is logged at ERROR ("qes.tov.wob.server") and does not escape.
    bool try_executing_one();
    // Runs the queued tasks present now; returns how many ran.
    std::size_t run_queued();
    std::size_t queued() const;

    void submit(work&& closure);
    void submit(void (*closure)()) { submitClosure(closure); }
    template <typename Closure>
    void submit(Closure&& closure) {
        submitClosure(std::forward<Closure>(closure));
    }

    // Boost's executors also offer this; true when called on the owner thread.
    bool is_owner_thread() const { return std::this_thread::get_id() == owner(); }

private:
    template <typename Closure>
    void submitClosure(Closure&& closure) {
        if (is_owner_thread()) {
            closure();
            return;
        }
        work w(std::forward<Closure>(closure));
        submit(std::move(w));
    }

    boost::concurrent::sync_queue<work> m_queue;
    std::function<void()> m_notifier;
    std::atomic<std::thread::id> m_owner;
    log4cplus::Logger m_logger;
};

}  // namespace qor::tov::wob::detail::rr::detail
