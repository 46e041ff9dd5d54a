#pragma once
// The callback of one synchronous subscription, shared by its entry, its handle and the
// samples that waiting polls hold for it. A poll runs it with no engine lock held, so its
// handle's close() cannot rely on the engine's data mutex, as an asynchronous
// subscription's does, to know that no run is in progress: the slot counts the runs.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include "qor/tov/ps/DataEvent.h"
#include "qor/tov/ps/Subscriber.h"

namespace qor::tov::ps::queue::detail {

template <class T>
using SyncCallback = std::function<void(Subscriber<T>&, const DataEvent<T>&)>;

template <class T>
class SyncCallbackSlot {
public:
    explicit SyncCallbackSlot(SyncCallback<T> callback_) : callback(std::move(callback_)) {}
    SyncCallbackSlot(const SyncCallbackSlot&) = delete;
    SyncCallbackSlot& operator=(const SyncCallbackSlot&) = delete;

    // Runs the callback unless the subscription is closed (false then). Whatever it
    // throws, and the failure of an empty callback, is the application's own and dropped.
    bool run(Subscriber<T>& subscriber, const DataEvent<T>& event) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (closed.load(std::memory_order_relaxed)) return false;
            ++running;
        }
        try {
            callback(subscriber, event);
        } catch (...) {
        }
        SyncCallback<T> released;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (--running == 0 && closed.load(std::memory_order_relaxed)) {
                released = std::move(callback);
                idle.notify_all();
            }
        }
        return true;
    }

    // No run starts from now on. With `wait`, returns once the runs in progress have
    // ended; the callback is released when the last of them ends. Idempotent.
    void close(bool wait) {
        SyncCallback<T> released;
        std::unique_lock<std::mutex> lock(mutex);
        closed.store(true, std::memory_order_relaxed);
        if (wait) idle.wait(lock, [this] { return running == 0; });
        if (running == 0) released = std::move(callback);
        lock.unlock();
    }

    // A hint for whoever hands samples over: a closed slot runs nothing. Only run() decides.
    bool isOpen() const { return !closed.load(std::memory_order_relaxed); }

private:
    SyncCallback<T> callback;
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;                  // guarded by `mutex`
    std::atomic<bool> closed{false};  // written under `mutex`
};

}  // namespace qor::tov::ps::queue::detail
