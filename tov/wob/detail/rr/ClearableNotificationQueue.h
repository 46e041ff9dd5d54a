#pragma once
// The connection-listener queue of a client engine: a notification queue that can
// also be emptied when the client closes.
#include "tov/wob/detail/rr/NotificationQueue.h"

namespace qor::tov::wob::detail::rr::detail {

template <class F>
class ClearableNotificationQueue : public qor::tov::rr::details::NotificationQueue<F> {
public:
    // Drops every listener, in force or pending, without calling it. Safe against
    // removers on other threads and from inside a notification.
    void clear() { this->clearAll(); }
};

}  // namespace qor::tov::wob::detail::rr::detail
