#pragma once
// What every publish/subscribe transport object shares: its URI, quality of service,
// properties and transport core, its entity state with the check before each use, and
// the registration handshake (the last REGISTERED or UNREGISTERED, a refusal, and bounded
// waits). A non-public base of the publisher and of both subscriber kinds.
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qor/tov/Tov.h"
#include "qor/tov/ps/qos/QoS.h"
#include "qor/tov/wob/UriHelper.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "tov/TovException.h"
#include "tov/wob/detail/UnregisteredWait.h"

namespace qor::tov::wob::detail::ps {

template <class T, class ST>
class WobBasePubSub {
public:
    using QosList = std::vector<std::shared_ptr<qor::tov::ps::qos::QoS>>;

    // Entity states; CLOSED is final.
    static constexpr std::int32_t INITIALIZING = 0;  // the derived object has not registered yet
    static constexpr std::int32_t INITIALIZED = 1;   // registered: the object may be used
    static constexpr std::int32_t CLOSED = 2;

    WobBasePubSub(const WobBasePubSub&) = delete;
    WobBasePubSub& operator=(const WobBasePubSub&) = delete;
    // Takes no lock and unregisters nothing: the derived classes have done that.
    virtual ~WobBasePubSub() = default;

protected:
    // Throws TovException for a URI outside the publish/subscribe profile, before the
    // derived class parses it, makes a socket or registers.
    WobBasePubSub(const std::string& uri, const QosList& qos, const qor::tov::Tov::Properties& properties,
                  const std::shared_ptr<WobTov>& middleware);

    // Returns when the object may be used; IllegalStateException otherwise.
    void checkState() const;
    // Waits at most eventWaitMs (steady clock) for `event` to be the last one recorded;
    // false at once when the registration was refused.
    bool waitForEvent(const WobTovEvent& event);
    // What events() does with REGISTERED and UNREGISTERED: stores and wakes the waiter.
    void recordEvent(WobTovEvent event);
    // What events() does with REGISTRATION_REFUSED: keeps the core's reason (endpoint and
    // cause) and wakes the waiter.
    void recordRefusal();
    // Unregisters through `unregister(handler)` and waits at most eventWaitMs for
    // UNREGISTERED (not when one was recorded already), which goes to a handler of the
    // call's own (UnregisteredWait): once this returns true the core holds nothing of this
    // object, so that the caller's reference is the last one. The event is then recorded.
    template <class Unregister>
    bool unregisterAndWait(Unregister&& unregister);
    // Its two halves, for a caller that must let go of a lock between them: the
    // unregistration, and then the wait for its UNREGISTERED (true when it came).
    struct PendingUnregister {
        std::shared_ptr<UnregisteredWait> waiter;
        std::chrono::milliseconds wait;
    };
    template <class Unregister>
    PendingUnregister startUnregister(Unregister&& unregister);
    bool awaitUnregistered(const PendingUnregister& pending);
    // What a registration wait that ended without REGISTERED does: logs `text` at ERROR on
    // `log` and throws it as TovException, with the core's reason appended when it refused
    // the registration. A refused object is CLOSED first, once the core has let go of it
    // (`unregister` as for unregisterAndWait: the core answers the unregistration of what
    // it never registered too), so that its owner, not the core, destroys it.
    template <class Unregister>
    [[noreturn]] void failRegistration(const std::string& text, log4cplus::Logger& log, Unregister&& unregister);

    const std::int32_t eventWaitMs = 5000;
    // Read without a lock before every use; written by init() and close().
    std::atomic<std::int32_t> entityState{INITIALIZING};
    const std::string uri;
    const QosList qos;  // kept for the object's life; nothing reads it
    const qor::tov::Tov::Properties properties;
    const std::shared_ptr<WobTov> middleware;
    // A leaf lock: guards lastEvent and refusal.
    std::mutex eventMutex;
    WobTovEvent lastEvent = NO_EVENT;  // NO_EVENT until the first event, never again after it
    std::string refusal;               // the core's reason, once it refused the registration
    std::condition_variable eventCondition;
    log4cplus::Logger logger;
};

template <class T, class ST>
WobBasePubSub<T, ST>::WobBasePubSub(const std::string& uri_, const QosList& qos_,
                                    const qor::tov::Tov::Properties& properties_,
                                    const std::shared_ptr<WobTov>& middleware_)
    : uri(uri_),
      qos(qos_),
      properties(properties_),
      middleware(middleware_),
      logger(log4cplus::Logger::getInstance("qes.tov.wob.internal")) {
    if (!qor::tov::wob::UriHelper::isPubSubUri(uri)) {
        const std::string text = "Uri " + uri + " is not Wob PubSub profile";
        LOG4CPLUS_ERROR(logger, text);
        throw qor::tov::TovException(text);
    }
}

template <class T, class ST>
void WobBasePubSub<T, ST>::checkState() const {
    switch (entityState.load()) {
        case CLOSED:
            LOG4CPLUS_ERROR(logger, "Entity closed");
            throw qor::tov::IllegalStateException("Entity closed");
        case INITIALIZING:
            LOG4CPLUS_ERROR(logger, "Entity is not INITIALIZED");
            throw qor::tov::IllegalStateException("Entity is not INITIALIZED");
        default:
            return;
    }
}

template <class T, class ST>
bool WobBasePubSub<T, ST>::waitForEvent(const WobTovEvent& event) {
    const WobTovEvent awaited = event;
    std::unique_lock<std::mutex> lock(eventMutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(eventWaitMs);
    const bool arrived =
        eventCondition.wait_until(lock, deadline, [&] { return lastEvent == awaited || !refusal.empty(); });
    return arrived && refusal.empty();
}

template <class T, class ST>
void WobBasePubSub<T, ST>::recordEvent(WobTovEvent event) {
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        lastEvent = event;
    }
    eventCondition.notify_one();
}

template <class T, class ST>
void WobBasePubSub<T, ST>::recordRefusal() {
    std::string reason = middleware->registrationRefusal();
    if (reason.empty()) reason = "registration refused";
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        refusal = std::move(reason);
    }
    eventCondition.notify_one();
}

template <class T, class ST>
template <class Unregister>
bool WobBasePubSub<T, ST>::unregisterAndWait(Unregister&& unregister) {
    return awaitUnregistered(startUnregister(unregister));
}

template <class T, class ST>
template <class Unregister>
typename WobBasePubSub<T, ST>::PendingUnregister WobBasePubSub<T, ST>::startUnregister(Unregister&& unregister) {
    bool recorded;
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        recorded = lastEvent == UNREGISTERED;
    }
    // One that came already (the core had dropped the registration) is not waited for again.
    const std::chrono::milliseconds wait(recorded ? 0 : eventWaitMs);
    return PendingUnregister{UnregisteredWait::start(unregister), wait};
}

template <class T, class ST>
bool WobBasePubSub<T, ST>::awaitUnregistered(const PendingUnregister& pending) {
    if (!pending.waiter->wait(pending.wait)) return false;
    recordEvent(UNREGISTERED);
    return true;
}

template <class T, class ST>
template <class Unregister>
void WobBasePubSub<T, ST>::failRegistration(const std::string& text, log4cplus::Logger& log, Unregister&& unregister) {
    std::string reason;
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        reason = refusal;
    }
    if (reason.empty()) {
        LOG4CPLUS_ERROR(log, text);
        throw qor::tov::TovException(text);
    }
    (void)UnregisteredWait::unregisterAndWait(unregister, std::chrono::milliseconds(eventWaitMs));
    entityState = CLOSED;
    const std::string full = text + ": " + reason;
    LOG4CPLUS_ERROR(log, full);
    throw qor::tov::TovException(full);
}

}  // namespace qor::tov::wob::detail::ps
