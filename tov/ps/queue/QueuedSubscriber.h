#pragma once
// The queued subscriber as transport subscribers derive from it: owns one engine and
// forwards every subscriber operation to it unchanged.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "qor/tov/ps/Subscriber.h"
#include "qor/tov/ps/qos/QoS.h"
#include "tov/ps/queue/detail/QueuedSubscriberImpl.h"

namespace qor::tov::ps::queue {

template <class T, class ST>
class QueuedSubscriber : public Subscriber<T> {
public:
    using EventCallback = typename Subscriber<T>::EventCallback;
    using Notifier = typename Subscriber<T>::Notifier;

    explicit QueuedSubscriber(const std::vector<std::shared_ptr<qos::QoS>>& qos)
        : impl(std::make_shared<detail::QueuedSubscriberImpl<T, ST>>(qos, kUnlimited, kUnlimited)) {}
    // A copy would share the engine pointer, so closing one subscriber would close the other's
    // engine too.
    QueuedSubscriber(const QueuedSubscriber&) = delete;
    QueuedSubscriber& operator=(const QueuedSubscriber&) = delete;
    // Does not close the engine: a subclass that must, does so in its own destructor.
    ~QueuedSubscriber() override = default;

    std::shared_ptr<T> createDataEntity() override { return impl->createDataEntity(); }
    // Refuses later calls and ends the reads and polls that wait, with what they hold.
    void close() override { impl->close(); }
    std::vector<std::shared_ptr<T>> read(unsigned long n) override { return impl->read(n); }
    std::shared_ptr<T> readInstance(const T& instance) override { return impl->readInstance(instance); }
    bool readInstance(const T& instance, T& out) override { return impl->readInstance(instance, out); }
    std::shared_ptr<LoanedDataEntity<T>> loanedRead() override { return impl->loanedRead(); }
    std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) override {
        return impl->loanedReadInstance(instance);
    }
    // The read predicates keep references to a filter and an output vector, not copies, so no
    // other thread may touch either argument until the call returns.
    std::uint64_t readDataEvents(const DataEventFilter<T>& filter, std::vector<std::shared_ptr<DataEvent<T>>>& events,
                                 unsigned long n, const std::chrono::milliseconds& timeout) override {
        return impl->readDataEvents(filter, events, n, timeout);
    }
    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter, EventCallback callback) override {
        return impl->subscribe(filter, std::move(callback));
    }
    // Runs every callback of the samples it was handed, so it may return later than
    // `timeout` (or than a close()) by the callbacks of those it holds then.
    std::uint64_t poll(unsigned long n, const std::chrono::milliseconds& timeout) override {
        return impl->poll(n, timeout);
    }
    // An event that matches is consumed by the listener and not queued for later reads.
    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, EventCallback listener) override {
        return impl->subscribeAsync(filter, std::move(listener));
    }
    // With a notifier the matching event stays queued, so the application still has to read it.
    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Notifier notifier) override {
        return impl->subscribeAsync(filter, std::move(notifier));
    }

protected:
    // The largest value a 32-bit int holds, passed for both engine limits.
    static constexpr int kUnlimited = 2147483647;

    // Never empty; the transport subscriber hands received samples to `impl->newData`.
    const std::shared_ptr<detail::QueuedSubscriberImpl<T, ST>> impl;
};

}  // namespace qor::tov::ps::queue
