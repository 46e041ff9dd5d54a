#include "qor/tov/Tov.h"

#include "qor/tov/rr/RrEntity.h"
#include "qor/tov/rr/ServerContext.h"

// Out-of-line destructors anchor the vtables and type information in one library.
namespace qor::tov {
Tov::~Tov() = default;
namespace rr {
RrEntity::~RrEntity() = default;
ClientRrEntity::~ClientRrEntity() = default;
ServerContextBase::~ServerContextBase() = default;
thread_local std::unique_ptr<ServerContextBase> ServerContextProvider::instance;
}  // namespace rr
}  // namespace qor::tov
