/*
 * Joins the two steps of setting up a subscriber, building the shared object and then calling
 * init(), into one constructor call. After that each override passes its arguments straight
 * through and returns the subscriber's result unchanged. No locks, checks or caches are added
 * here, so blocking, time-outs and exceptions are those of the subscriber.
 */
#pragma once
// The subscriber that the application owns: it creates and initialises the shared
// WobSubscriber and forwards every operation to it. Deleting it only lets go of the
// subscriber, which then closes itself unless close() came first.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qor/tov/Tov.h"
#include "qor/tov/ps/Subscriber.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "tov/wob/detail/ps/WobSubscriber.h"

namespace qor::tov::wob::detail::ps {

// ST is used only to pick the WobSubscriber, so code that holds this object as a Subscriber<T>
// does not depend on it.
template <class T, class ST>
class WobSubscriberDelegator : public qor::tov::ps::Subscriber<T> {
public:
    using QosList = typename WobSubscriber<T, ST>::QosList;
    using EventCallback = typename qor::tov::ps::Subscriber<T>::EventCallback;
    using Notifier = typename qor::tov::ps::Subscriber<T>::Notifier;

    // Registered and ready to receive, or throws (and leaves nothing behind).
    WobSubscriberDelegator(const std::string& uri, const QosList& qos, const qor::tov::Tov::Properties& properties,
                           const std::shared_ptr<WobTov>& transportCore)
        : subscriber(std::make_shared<WobSubscriber<T, ST>>(uri, qos, properties, transportCore)) {
        // Runs once make_shared has returned, because shared_from_this() cannot work inside the
        // subscriber's own constructor. If init() throws, this class's destructor does not run,
        // but the finished member is still destroyed and its reference released.
        subscriber->init();
    }

    std::shared_ptr<T> createDataEntity() override { return subscriber->createDataEntity(); }
    void close() override { subscriber->close(); }
    std::vector<std::shared_ptr<T>> read(unsigned long n) override { return subscriber->read(n); }
    std::shared_ptr<T> readInstance(const T& instance) override { return subscriber->readInstance(instance); }
    bool readInstance(const T& instance, T& out) override { return subscriber->readInstance(instance, out); }
    std::shared_ptr<qor::tov::ps::LoanedDataEntity<T>> loanedRead() override { return subscriber->loanedRead(); }
    std::shared_ptr<qor::tov::ps::LoanedDataEntity<T>> loanedReadInstance(const T& instance) override {
        return subscriber->loanedReadInstance(instance);
    }
    std::uint64_t readDataEvents(const qor::tov::ps::DataEventFilter<T>& filter,
                                 std::vector<std::shared_ptr<qor::tov::ps::DataEvent<T>>>& events, unsigned long n,
                                 const std::chrono::milliseconds& timeout) override {
        return subscriber->readDataEvents(filter, events, n, timeout);
    }
    std::unique_ptr<qor::tov::ps::Subscription> subscribe(const qor::tov::ps::DataEventFilter<T>& filter,
                                                          EventCallback callback) override {
        // The callback is this method's own by-value parameter, so it is moved on without a second
        // copy and must not be used afterwards.
        return subscriber->subscribe(filter, std::move(callback));
    }
    std::uint64_t poll(unsigned long n, const std::chrono::milliseconds& timeout) override {
        return subscriber->poll(n, timeout);
    }
    std::unique_ptr<qor::tov::ps::Subscription> subscribeAsync(const qor::tov::ps::DataEventFilter<T>& filter,
                                                               EventCallback listener) override {
        return subscriber->subscribeAsync(filter, std::move(listener));
    }
    // Differs from the overload above only in the second parameter; an argument that converts
    // equally well to both types makes the call ambiguous.
    std::unique_ptr<qor::tov::ps::Subscription> subscribeAsync(const qor::tov::ps::DataEventFilter<T>& filter,
                                                               Notifier notifier) override {
        return subscriber->subscribeAsync(filter, std::move(notifier));
    }

private:
    // The const fixes the pointer, not the subscriber, so non-const methods can still be called.
    // It is set before the constructor body runs and cannot be reseated, which is why the forwards
    // do no null check.
    const std::shared_ptr<WobSubscriber<T, ST>> subscriber;
};

}  // namespace qor::tov::wob::detail::ps
