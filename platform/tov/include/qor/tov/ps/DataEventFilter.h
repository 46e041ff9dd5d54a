#pragma once
// Selects data events by instance, instance state and instance event.
#include <memory>
#include <set>
#include <utility>

#include "qor/tov/ps/InstanceState.h"

namespace qor::tov::ps {

template <class T>
class DataEventFilter {
public:
    DataEventFilter() = default;
    DataEventFilter(std::shared_ptr<T> instance_, InstanceState state, std::set<InstanceEvent> events)
        : instance(std::move(instance_)), instanceState(state), instanceEvents(std::move(events)) {}
    DataEventFilter(const DataEventFilter&) = default;
    DataEventFilter& operator=(const DataEventFilter&) = default;
    virtual ~DataEventFilter() = default;

    // Empty: any instance. A copy of the filter shares this entity; it is not cloned.
    std::shared_ptr<T> instance;
    // ANY_STATE: any state.
    InstanceState instanceState = ANY_STATE;
    // Empty: any event.
    std::set<InstanceEvent> instanceEvents;
};

}  // namespace qor::tov::ps
