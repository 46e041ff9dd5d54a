#pragma once
// How the client stubs throw: as boost::wrapexcept<E>, so that a future that
// captures the exception rethrows it with its own type, not cut down to a base.
#include <boost/assert/source_location.hpp>
#include <boost/throw_exception.hpp>

namespace qor::tov {

// Throws a copy of `e` wrapped with the throw site. Every caller records the same
// site (this function), which is what the middleware's other bindings do too.
template <class E>
[[noreturn]] void throw_exception(const E& e) {
    boost::throw_exception(e, BOOST_CURRENT_LOCATION);
}

}  // namespace qor::tov
