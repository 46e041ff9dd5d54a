#pragma once
// Handles of synchronous and asynchronous subscriptions. A handle refers to its engine
// weakly: it never keeps the engine alive, and once the engine is gone it has nothing
// to remove.
#include <memory>
#include <string>
#include <utility>

#include "qor/tov/ps/Subscription.h"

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

template <class T, class ST>
class SyncQueuedSubscription : public QueuedSubscription<T, ST> {
public:
    using QueuedSubscription<T, ST>::QueuedSubscription;
    void close() override { this->closeEntry(&QueuedSubscriberImpl<T, ST>::syncSubscriptions); }
    ~SyncQueuedSubscription() override { this->closeEntryQuietly(&QueuedSubscriberImpl<T, ST>::syncSubscriptions); }
};

template <class T, class ST>
class AsyncQueuedSubscription : public QueuedSubscription<T, ST> {
public:
    using QueuedSubscription<T, ST>::QueuedSubscription;
    void close() override { this->closeEntry(&QueuedSubscriberImpl<T, ST>::predicates); }
    ~AsyncQueuedSubscription() override { this->closeEntryQuietly(&QueuedSubscriberImpl<T, ST>::predicates); }
};

}  // namespace qor::tov::ps::queue::detail
