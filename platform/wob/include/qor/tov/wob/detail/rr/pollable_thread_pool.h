#pragma once
// The task pool of the request/reply server. It models Boost.Thread's executor concept
// (submit, close, closed, try_executing_one) so that it can be given to
// boost::future::then. A task submitted on the owner thread (the server thread) runs at
// once inside submit; a task submitted on any other thread is queued and the notifier
// is called, which wakes the owner; the owner runs queued tasks one at a time.
//
// A continuation keeps a reference to its executor until it runs, possibly longer than
// the server lives: the server owns its pool in shared ownership, so that whoever still
// needs the pool can share it (shared_from_this()), and a closed pool drops whatever is
// submitted to it, on any thread, instead of throwing into the thread that completed
// a promise late.
#include <log4cplus/logger.h>

#include <atomic>
#include <boost/thread/concurrent_queues/sync_queue.hpp>
#include <boost/thread/executors/work.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "qor/tov/export.h"

namespace qor::tov::wob::detail::rr::detail {

class TOV_API pollable_thread_pool : public std::enable_shared_from_this<pollable_thread_pool> {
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

    // Executor concept. Once closed, submissions are dropped unrun (the tasks already
    // queued can still be run); close() returns only after every submission under way
    // has queued its task and called the notifier, so the notifier's target may go next.
    void close();
    bool closed();
    // Runs one queued task on the calling thread; false when none was queued. A task
    // that throws is logged at ERROR ("qes.tov.wob.server") and does not escape.
    bool try_executing_one();
    // Runs the queued tasks present now; returns how many ran.
    std::size_t run_queued();
    // Destroys the queued tasks without running them; returns how many there were.
    std::size_t discard_queued();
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
            if (!m_queue.closed()) closure();
            return;
        }
        work w(std::forward<Closure>(closure));
        submit(std::move(w));
    }

    boost::concurrent::sync_queue<work> m_queue;
    std::mutex m_submitMutex;  // orders close() after the submissions under way
    std::function<void()> m_notifier;
    std::atomic<std::thread::id> m_owner;
    log4cplus::Logger m_logger;
};

}  // namespace qor::tov::wob::detail::rr::detail
