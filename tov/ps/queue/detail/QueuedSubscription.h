#pragma once
// Handles of synchronous and asynchronous subscriptions. A handle refers to its engine
// weakly: it never keeps the engine alive, and once the engine is gone it has nothing
// to remove.
#include <memory>
#include <string>
#include <utility>

#include "qor/tov/ps/Subscription.h"
#include "tov/ps/queue/detail/SyncCallbackSlot.h"

namespace qor::tov::ps::queue::detail {

template <class T, class ST>
class QueuedSubscriberImpl;

template <class T, class ST>
class QueuedSubscription : public Subscription {
public:
    QueuedSubscription(std::string id_, std::weak_ptr<QueuedSubscriberImpl<T, ST>> subscriber_)
        : id(std::move(id_)), subscriber(std::move(subscriber_)) {}
    QueuedSubscription(const QueuedSubscription&) = delete;
    QueuedSubscription& operator=(const QueuedSubscription&) = delete;

protected:
    // Erases the entry under `id` from the map that `Map` selects of a live engine
    // (under its data mutex; from one of its own callbacks once that callback returns).
    template <class Map>
    void closeEntry(Map map) {
        if (closed) return;
        if (auto engine = subscriber.lock()) engine->eraseEntry(map, id);
        closed = true;
    }

    // Destructors let nothing out; a mutex that cannot be locked leaves the entry.
    template <class Map>
    void closeEntryQuietly(Map map) noexcept {
        try {
            closeEntry(map);
        } catch (...) {
        }
    }

    std::string id;
    std::weak_ptr<QueuedSubscriberImpl<T, ST>> subscriber;
    bool closed = false;
};

// Once close() has returned, the callback is not running and is not called again, as
// for an asynchronous subscription, also where a waiting poll was handed samples for it
// (they are dropped with the subscription). Called inside a callback of the same engine,
// close() does not wait for runs on other threads: one of them may be waiting for this
// thread (for the data mutex it holds, or in a close of its own), and a callback closing
// its own subscription would wait for itself; only no further run starts.
template <class T, class ST>
class SyncQueuedSubscription : public QueuedSubscription<T, ST> {
public:
    SyncQueuedSubscription(std::string id, std::weak_ptr<QueuedSubscriberImpl<T, ST>> subscriber,
                           std::shared_ptr<SyncCallbackSlot<T>> slot_)
        : QueuedSubscription<T, ST>(std::move(id), std::move(subscriber)), slot(std::move(slot_)) {}
    void close() override { closeSlot(); }
    ~SyncQueuedSubscription() override {
        try {
            closeSlot();
        } catch (...) {
        }
    }

private:
    void closeSlot() {
        if (this->closed) return;
        const auto engine = this->subscriber.lock();
        this->closeEntry(&QueuedSubscriberImpl<T, ST>::syncSubscriptions);
        // No engine, no run: a poll runs only inside its engine, which its owner keeps.
        slot->close(!engine || !engine->runsCallbackHere());
    }

    const std::shared_ptr<SyncCallbackSlot<T>> slot;
};

template <class T, class ST>
class AsyncQueuedSubscription : public QueuedSubscription<T, ST> {
public:
    using QueuedSubscription<T, ST>::QueuedSubscription;
    void close() override { this->closeEntry(&QueuedSubscriberImpl<T, ST>::predicates); }
    ~AsyncQueuedSubscription() override { this->closeEntryQuietly(&QueuedSubscriberImpl<T, ST>::predicates); }
};

}  // namespace qor::tov::ps::queue::detail
