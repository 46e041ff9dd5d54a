#pragma once
// The application's subscriber of a data-entity type: reads, filtered reads, polls
// and callback subscriptions over the subscriber's sample queue.
//
// Threads: listeners and notifiers of subscribeAsync run on the thread that delivers the
// sample, the core thread of the subscriber's transport (WobTov; the samples queued when
// subscribeAsync is called are handed over at once on the calling thread); callbacks of
// subscribe run on the thread that calls poll. While a listener runs, that transport delivers
// nothing else, so a listener must not wait for anything that only this transport would
// bring: a synchronous call through a client of the same transport fails at once
// (IllegalStateException; use an asynchronous client there), and a read, poll or wait on
// a future that only this transport would complete never ends in time. A client of
// another transport may be called. docs/transport.md tells what a callback on the core
// thread may do.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "qor/tov/ps/DataEntityFactory.h"
#include "qor/tov/ps/DataEvent.h"
#include "qor/tov/ps/DataEventFilter.h"
#include "qor/tov/ps/LoanedDataEntity.h"
#include "qor/tov/ps/Subscription.h"

namespace qor::tov::ps {

template <class T>
class Subscriber : public virtual DataEntityFactory<T> {
public:
    using EventCallback = std::function<void(Subscriber<T>&, const DataEvent<T>&)>;
    using Notifier = std::function<void(Subscriber<T>&)>;

    ~Subscriber() override = default;

    virtual void close() = 0;
    // Up to n samples, oldest first (0 = all); each leaves the queue.
    virtual std::vector<std::shared_ptr<T>> read(unsigned long n) = 0;
    // The oldest sample of the instance, or an empty pointer.
    virtual std::shared_ptr<T> readInstance(const T& instance) = 0;
    // Copies the oldest sample of the instance into `out`; false when there is none.
    virtual bool readInstance(const T& instance, T& out) = 0;
    virtual std::shared_ptr<LoanedDataEntity<T>> loanedRead() = 0;
    virtual std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) = 0;
    // Appends up to n matching events (0 = no limit) to `events`, waiting at most `timeout`
    // for more; returns the number appended.
    virtual std::uint64_t readDataEvents(const DataEventFilter<T>& filter,
                                         std::vector<std::shared_ptr<DataEvent<T>>>& events,
                                         unsigned long n, const std::chrono::milliseconds& timeout) = 0;
    // A callback that `poll` runs on its caller's thread for matching samples.
    virtual std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter,
                                                    EventCallback callback) = 0;
    // Runs up to n callbacks of synchronous subscriptions (0 = no limit) within `timeout`;
    // returns the number run.
    virtual std::uint64_t poll(unsigned long n, const std::chrono::milliseconds& timeout) = 0;
    // Called for every matching sample, which it consumes.
    virtual std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter,
                                                         EventCallback listener) = 0;
    // Told of every matching sample, which stays queued.
    virtual std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter,
                                                         Notifier notifier) = 0;
};

}  // namespace qor::tov::ps
