#pragma once
// Decoding of untrusted bytes, shared by the bindings, the server and the client engine.
#include <climits>

namespace qor::tov::wob::detail::binding {

// Decoding fails on bytes that are not a complete message of this type. The
// partial parse plus the explicit check gives the same verdict as the checked
// parse without a library log line per refused message, with which a hostile
// peer could flood standard error.
template <class M>
bool decode(M& message, const void* data, unsigned long size) {
    if (size > static_cast<unsigned long>(INT_MAX)) return false;
    return message.ParsePartialFromArray(data, static_cast<int>(size)) && message.IsInitialized();
}

}  // namespace qor::tov::wob::detail::binding
