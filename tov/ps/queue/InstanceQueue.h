#pragma once
// The queued events of one instance of a keyed entity type. Keyless types (every
// type without `hasKey()`) never get one.
#include <functional>
#include <list>
#include <memory>

namespace qor::tov::ps::queue {

template <class T, class ST>
class DataEventImpl;

template <class T, class ST>
class InstanceQueue : public std::enable_shared_from_this<InstanceQueue<T, ST>> {
public:
    using EventList = std::list<std::shared_ptr<DataEventImpl<T, ST>>>;

    InstanceQueue(long maxSamples_, long alive_, std::unique_ptr<T> key_)
        : maxSamples(maxSamples_), alive(alive_), key(std::move(key_)) {}
    InstanceQueue(const InstanceQueue&) = delete;
    InstanceQueue& operator=(const InstanceQueue&) = delete;

    // Oldest first; its size is the instance's count of queued samples.
    EventList events;
    // The engine queues a further sample of the instance only while `events` is shorter.
    long maxSamples;
    // Alive value of the instance's latest sample; 0 = not alive.
    long alive;
    std::function<void()> expiryAction;
    long expiryTime = 0;
    // Holds the instance key only (`cloneKey()` of the instance's first sample).
    std::unique_ptr<T> key;
};

}  // namespace qor::tov::ps::queue
