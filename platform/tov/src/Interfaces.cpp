#include "qor/tov/ps/DataEntity.h"
#include "qor/tov/ps/Traceable.h"
#include "qor/tov/rr/qos/QoS.h"

// Out-of-line destructors anchor the vtables and type information in one library.
namespace qor::tov {
namespace rr::qos {
QoS::~QoS() = default;
}
namespace ps {
DataEntityBase::~DataEntityBase() = default;
Traceable::~Traceable() = default;
}  // namespace ps
}  // namespace qor::tov
