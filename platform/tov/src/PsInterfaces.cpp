#include "qor/tov/ps/Subscription.h"
#include "qor/tov/ps/qos/QoS.h"

// Out-of-line destructors anchor the vtables and type information in one library,
// so that dynamic casts of quality-of-service objects work across libraries.
namespace qor::tov::ps {
Subscription::~Subscription() = default;
namespace qos {
QoS::~QoS() = default;
DurationBasedQoS::~DurationBasedQoS() = default;
Latency::~Latency() = default;
Deadline::~Deadline() = default;
}  // namespace qos
}  // namespace qor::tov::ps
