#pragma once
// The record of one received sample (or disposal notice) in a subscriber's queue.
// Its links into the engine's queue and into its instance queue are owned by the
// engine and changed only under the engine's data mutex.
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include "qor/tov/ps/DataEvent.h"
#include "tov/ps/queue/InstanceQueue.h"

namespace qor::tov::ps::queue {

template <class T, class ST>
class DataEventImpl : public DataEvent<T> {
public:
    using Position = typename std::list<std::shared_ptr<DataEventImpl>>::iterator;

    DataEventImpl(std::shared_ptr<T> data_, double sourceTimestamp_, bool validData_,
                  std::optional<InstanceState> state, InstanceEvent event,
                  const std::shared_ptr<InstanceQueue<T, ST>>& instanceQueue_)
        : instanceQueue(instanceQueue_),
          sourceTimestamp(sourceTimestamp_),
          data(std::move(data_)),
          validData(validData_),
          savedInstanceState(state),
          instanceEvent(event) {}
    DataEventImpl(const DataEventImpl&) = delete;
    DataEventImpl& operator=(const DataEventImpl&) = delete;

    bool hasValidData() const override { return validData && data != nullptr; }
    const std::shared_ptr<T>& getData() const override { return data; }

    // A live instance queue decides; after it is gone the state saved at unlinking does.
    InstanceState getInstanceState() const override {
        if (auto queue = instanceQueue.lock()) return queue->alive != 0 ? ALIVE : NOT_ALIVE;
        return savedInstanceState ? *savedInstanceState : NOT_ALIVE;
    }
    InstanceEvent getInstanceEvent() const override { return instanceEvent; }
    double getSourceTimestamp() const override { return sourceTimestamp; }

    // Unlinks the event from its instance queue and remembers the state it had there.
    // The caller holds the engine's data mutex.
    void removeFromInstanceQueue() {
        auto queue = instanceQueue.lock();
        if (!queue || !instanceQueuePosition) return;
        queue->events.erase(*instanceQueuePosition);
        if (!savedInstanceState) savedInstanceState = getInstanceState();
        instanceQueuePosition.reset();
    }

    std::weak_ptr<InstanceQueue<T, ST>> instanceQueue;
    // Positions of the event's nodes; empty while the event is not linked there.
    // (Held in place rather than on the heap: one record per sample is allocation enough.)
    std::optional<Position> instanceQueuePosition;
    std::optional<Position> queuePosition;
    const double sourceTimestamp;
    const std::shared_ptr<T> data;
    const bool validData;
    std::optional<InstanceState> savedInstanceState;
    const InstanceEvent instanceEvent;
};

}  // namespace qor::tov::ps::queue
