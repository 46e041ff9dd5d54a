#pragma once
// Instance state and instance event of a received sample.
#include <cstdint>

namespace qor::tov::ps {

enum InstanceState : std::int32_t {
    // The sample's instance is alive.
    ALIVE = 0,
    // The instance was disposed or is not alive; also reported when nothing else is known.
    NOT_ALIVE = 1,
    // Filters only: any state matches.
    ANY_STATE = 2,
};

enum InstanceEvent : std::int32_t {
    // First sample of an instance (of the stream for a keyless type), or first after a disposal.
    INSTANCE_CREATED = 0,
    // A later sample of a live instance.
    INSTANCE_UPDATED = 1,
    // Disposal notice; carries no valid data.
    INSTANCE_DISPOSED = 2,
};

}  // namespace qor::tov::ps
