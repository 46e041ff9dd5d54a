#pragma once
// Predicates through which the queued subscriber engine hands data events to waiting
// reads and polls and to asynchronous subscriptions. The engine calls them with its
// data mutex held (on intake with its subscription mutex too), so a predicate never
// waits: it takes only the short-held mutex of a waiting call.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "qor/tov/ps/DataEvent.h"
#include "qor/tov/ps/DataEventFilter.h"
#include "qor/tov/ps/Subscriber.h"
#include "tov/ps/queue/detail/EntityCast.h"
#include "tov/ps/queue/detail/SyncCallbackSlot.h"

namespace qor::tov::ps::queue::detail {

// Answers of `matchAndProcess`; the engine's handling of each is the contract.
// Not matched, nothing done: offer to the next predicate / scan on.
inline constexpr int NO_MATCH = 0;
// Matched and handled, the event stays: stop offering and queue it / stop the scan.
inline constexpr int MATCH_KEEP = 1;
// Matched and taken: do not queue it / unlink it and scan on.
inline constexpr int CONSUMED = 2;
// Taken, and the requested count is reached: unlink it and stop the scan.
inline constexpr int CONSUMED_DONE = 3;
// Taken, count reached, waiter woken: erase the predicate at once (offering only).
inline constexpr int CONSUMED_DONE_REMOVE = 4;

// Synchronous subscriptions by identifier: (identifier, filter copy, callback).
template <class T>
using SyncSubscriptionMap =
    std::map<std::string, std::tuple<std::string, DataEventFilter<T>, std::shared_ptr<SyncCallbackSlot<T>>>>;

// Events handed to a waiting poll, each with the callback to run for it.
template <class T>
using PendingList = std::list<std::tuple<std::shared_ptr<DataEvent<T>>, std::shared_ptr<SyncCallbackSlot<T>>>>;

template <class T, class ST>
class DataEventPredicate {
public:
    DataEventPredicate() = default;
    DataEventPredicate(const DataEventPredicate&) = delete;
    DataEventPredicate& operator=(const DataEventPredicate&) = delete;

    // No predicate of the engine takes part in the overlap check of new filters.
    virtual std::unique_ptr<DataEventFilter<T>> getFilter() { return nullptr; }
    virtual int matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) = 0;
    virtual ~DataEventPredicate() = default;

    // Throws the entity cast's exception for a filter instance or event data that is not
    // a binding of this library.
    bool matches(const DataEvent<T>& event, const DataEventFilter<T>& filter) const {
        if (filter.instance) {
            const ST& instance = obtainImpl<T, ST>(*filter.instance);
            const auto& data = event.getData();
            if (!data) return false;
            if (!instance.keyEquals(obtainImpl<T, ST>(*data))) return false;
        }
        if (filter.instanceState != ANY_STATE && event.getInstanceState() != filter.instanceState) return false;
        if (!filter.instanceEvents.empty() && filter.instanceEvents.count(event.getInstanceEvent()) == 0) {
            return false;
        }
        return true;
    }
};

// Rule of `readDataEvents` over the queued events: move matching events to the output.
template <class T, class ST>
class DataEventPredicateReadEvents : public DataEventPredicate<T, ST> {
public:
    DataEventPredicateReadEvents(const DataEventFilter<T>& filter_, std::vector<std::shared_ptr<DataEvent<T>>>& output_,
                                 std::uint64_t requested_, std::atomic<std::uint64_t>& taken_, std::mutex& waitMutex_,
                                 std::condition_variable& waitCondition_)
        : filter(filter_),
          output(output_),
          requested(requested_),
          taken(taken_),
          waitMutex(waitMutex_),
          waitCondition(waitCondition_) {}

    int matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override {
        if (!this->matches(*event, filter)) return NO_MATCH;
        output.push_back(event);
        return taken.fetch_add(1) + 1 == requested ? CONSUMED_DONE : CONSUMED;
    }

protected:
    const DataEventFilter<T>& filter;
    std::vector<std::shared_ptr<DataEvent<T>>>& output;
    const std::uint64_t requested;
    std::atomic<std::uint64_t>& taken;
    std::mutex& waitMutex;
    std::condition_variable& waitCondition;
};

// Registered while `readDataEvents` waits; wakes it when its count is reached.
template <class T, class ST>
class DataEventPredicateReadEventsListener : public DataEventPredicateReadEvents<T, ST> {
public:
    using DataEventPredicateReadEvents<T, ST>::DataEventPredicateReadEvents;

    int matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override {
        if (!this->matches(*event, this->filter)) return NO_MATCH;
        this->output.push_back(event);
        // Counting and notifying under the reader's mutex: the reader tests the count
        // under it, so the wake-up cannot fall between its test and its wait.
        std::lock_guard<std::mutex> lock(this->waitMutex);
        if (this->taken.fetch_add(1) + 1 != this->requested) return CONSUMED;
        this->waitCondition.notify_one();
        return CONSUMED_DONE_REMOVE;
    }
};

// Rule of `poll` over the queued events: run the first matching synchronous
// subscription's callback at once.
template <class T, class ST>
class DataEventPredicatePoll : public DataEventPredicate<T, ST> {
public:
    DataEventPredicatePoll(std::uint64_t requested_, std::atomic<std::uint64_t>& taken_,
                           const SyncSubscriptionMap<T>& syncSubscriptions_, Subscriber<T>& subscriber_)
        : requested(requested_), taken(taken_), syncSubscriptions(syncSubscriptions_), subscriber(subscriber_) {}

    int matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override {
        const std::shared_ptr<SyncCallbackSlot<T>>* slot = firstMatch(*event);
        // A callback's failure is the application's own; poll reports nothing. A
        // subscription closed in this walk (by a callback) leaves the event queued.
        if (!slot || !(*slot)->run(subscriber, *event)) return NO_MATCH;
        return taken.fetch_add(1) + 1 == requested ? CONSUMED_DONE : CONSUMED;
    }

protected:
    // The callback of the first open subscription, in identifier order, whose filter
    // matches. (Closed ones are in the map only until the callback that closed them returns.)
    const std::shared_ptr<SyncCallbackSlot<T>>* firstMatch(const DataEvent<T>& event) const {
        for (const auto& [id, entry] : syncSubscriptions) {
            if (std::get<2>(entry)->isOpen() && this->matches(event, std::get<1>(entry))) return &std::get<2>(entry);
        }
        return nullptr;
    }

    const std::uint64_t requested;
    std::atomic<std::uint64_t>& taken;
    const SyncSubscriptionMap<T>& syncSubscriptions;
    Subscriber<T>& subscriber;
};

// Registered while `poll` waits; hands each matching event with its callback to the
// polling thread, which runs it outside the engine's locks.
template <class T, class ST>
class DataEventPredicatePollListener : public DataEventPredicatePoll<T, ST> {
public:
    DataEventPredicatePollListener(std::uint64_t requested, std::atomic<std::uint64_t>& taken,
                                   const SyncSubscriptionMap<T>& syncSubscriptions, Subscriber<T>& subscriber,
                                   std::mutex& waitMutex_, std::condition_variable& waitCondition_,
                                   PendingList<T>& pending_)
        : DataEventPredicatePoll<T, ST>(requested, taken, syncSubscriptions, subscriber),
          waitMutex(waitMutex_),
          waitCondition(waitCondition_),
          pending(pending_) {}

    int matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override {
        const std::shared_ptr<SyncCallbackSlot<T>>* slot = this->firstMatch(*event);
        if (!slot) return NO_MATCH;
        const std::uint64_t count = this->taken.fetch_add(1) + 1;
        {
            std::lock_guard<std::mutex> lock(waitMutex);
            pending.emplace_back(event, *slot);
        }
        waitCondition.notify_one();
        return count == this->requested ? CONSUMED_DONE_REMOVE : CONSUMED;
    }

private:
    std::mutex& waitMutex;
    std::condition_variable& waitCondition;
    PendingList<T>& pending;
};

// Asynchronous subscription with an event callback; every matching event is consumed.
template <class T, class ST>
class DataEventPredicateAsyncSubscriptionListener : public DataEventPredicate<T, ST> {
public:
    DataEventPredicateAsyncSubscriptionListener(const DataEventFilter<T>& filter_, SyncCallback<T> callback_,
                                                Subscriber<T>& subscriber_)
        : filter(filter_), callback(std::move(callback_)), subscriber(subscriber_) {}

    int matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override {
        if (!this->matches(*event, filter)) return NO_MATCH;
        try {
            callback(subscriber, *event);
        } catch (const std::exception& e) {
            std::cerr << "Exception occured in listener: " << e.what() << std::endl;
        } catch (...) {
            std::cerr << "Exception occurred in listener \n";
        }
        return CONSUMED;
    }

private:
    DataEventFilter<T> filter;
    SyncCallback<T> callback;
    Subscriber<T>& subscriber;
};

// Asynchronous subscription with a notification callback; the event stays queued.
template <class T, class ST>
class DataEventPredicateAsyncSubscriptionNotifier : public DataEventPredicate<T, ST> {
public:
    DataEventPredicateAsyncSubscriptionNotifier(const DataEventFilter<T>& filter_,
                                                std::function<void(Subscriber<T>&)> callback_,
                                                Subscriber<T>& subscriber_)
        : filter(filter_), callback(std::move(callback_)), subscriber(subscriber_) {}

    int matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override {
        if (!this->matches(*event, filter)) return NO_MATCH;
        // Nothing may escape: the sample must stay queued for every reader, and the
        // delivering thread belongs to the transport.
        try {
            callback(subscriber);
        } catch (const std::exception& e) {
            std::cerr << "Exception occurred in notifier: " << e.what() << "\n";
        } catch (...) {
            std::cerr << "Exception occurred in notifier \n";
        }
        return MATCH_KEEP;
    }

private:
    DataEventFilter<T> filter;
    std::function<void(Subscriber<T>&)> callback;
    Subscriber<T>& subscriber;
};

}  // namespace qor::tov::ps::queue::detail
