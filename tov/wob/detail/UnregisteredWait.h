#pragma once
// The handler that a waiting unregistration gives the transport core in place of the
// object that unregisters. The core holds whatever it delivers to until the delivery
// returns, so an object that took its own UNREGISTERED could have its waiter return,
// and its owner let go, while the core still held it: the object, and the transport
// core that it keeps alive, would then be destroyed on the core's own thread, unjoined,
// racing the end of the process. This handler owns nothing but its wait; the core's hold
// on it harms nobody.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <zmq.hpp>

#include "qor/tov/wob/detail/WobTov.h"

namespace qor::tov::wob::detail {

class UnregisteredWait final : public EventsHandler {
public:
    // Records UNREGISTERED and wakes the waiter; ignores every other event.
    bool events(std::shared_ptr<zmq::socket_t>&, WobTovEvent event) override {
        if (event != UNREGISTERED) return true;
        {
            std::lock_guard<std::mutex> lock(mutex);
            arrived = true;
        }
        condition.notify_one();
        return true;
    }

    // Unregisters through `unregister(handler)`, with this kind of handler, and waits at
    // most `wait` (steady clock) for its UNREGISTERED. True when it came: the core has
    // then finished the unregistration and holds nothing of the caller's for it. An
    // unregistration of something the core does not hold is answered all the same, after
    // whatever the core was doing for the caller before.
    template <class Unregister>
    static bool unregisterAndWait(Unregister&& unregister, std::chrono::milliseconds wait) {
        return start(unregister)->wait(wait);
    }

    // The two halves of unregisterAndWait, for a caller that must let go of a lock
    // between them: unregisters through `unregister(handler)` with the returned handler...
    template <class Unregister>
    static std::shared_ptr<UnregisteredWait> start(Unregister&& unregister) {
        auto waiter = std::make_shared<UnregisteredWait>();
        std::weak_ptr<EventsHandler> handler = waiter;
        unregister(handler);
        return waiter;
    }
    // ...and waits at most `wait` for its UNREGISTERED; true when it came.
    bool wait(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(mutex);
        return condition.wait_for(lock, wait, [&] { return arrived; });
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool arrived = false;  // under mutex
};

}  // namespace qor::tov::wob::detail
