#pragma once
// Casts from an entity interface to this library's binding of it. A foreign
// implementation of the interface has none of the binding's operations, so it is
// refused with the middleware's illegal-state exception.
#include "tov/TovException.h"

namespace qor::tov::ps::queue::detail {

template <class T, class ST>
const ST& obtainImpl(const T& entity) {
    if (auto* impl = dynamic_cast<const ST*>(&entity)) return *impl;
    throw IllegalStateException("data type for instance or value is incorrect. Not a Tov supported type");
}

template <class T, class ST>
ST& obtainNonConstImpl(T& entity) {
    if (auto* impl = dynamic_cast<ST*>(&entity)) return *impl;
    throw IllegalStateException("data type for instance or value is incorrect. Not a DDS supported type");
}

}  // namespace qor::tov::ps::queue::detail
