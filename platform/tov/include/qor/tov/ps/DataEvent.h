#pragma once
// A received sample as the application sees it: the entity with its instance state,
// instance event and source time stamp.
#include <memory>

#include "qor/tov/ps/InstanceState.h"

namespace qor::tov::ps {

template <class T>
class DataEvent {
public:
    // False for disposal notices and for events whose data pointer is empty.
    virtual bool hasValidData() const = 0;
    // The event's own pointer (valid while the event lives); may be empty.
    virtual const std::shared_ptr<T>& getData() const = 0;
    virtual InstanceState getInstanceState() const = 0;
    virtual InstanceEvent getInstanceEvent() const = 0;
    // Seconds since the Unix epoch, as the publisher stamped it (0 for disposal notices).
    virtual double getSourceTimestamp() const = 0;
    virtual ~DataEvent() = default;
};

}  // namespace qor::tov::ps
