/*
 * Defines the destructors of EventsHandler and WobRrEntity, and gives each entity the logger that
 * WobServer also uses.
 */
#include "qor/tov/wob/detail/rr/WobRrEntity.h"

#include "qor/tov/wob/detail/WobTov.h"

namespace qor::tov::wob::detail {
EventsHandler::~EventsHandler() = default;
}

namespace qor::tov::wob::detail::rr {
WobRrEntity::WobRrEntity() : m_logger(log4cplus::Logger::getInstance("qes.tov.wob.server")) {}
WobRrEntity::~WobRrEntity() = default;
}  // namespace qor::tov::wob::detail::rr
