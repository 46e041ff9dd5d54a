#pragma once
// Bounded encoding and decoding of wire messages, shared by every binding and dispatcher.
#include <climits>
#include <cstddef>
#include <string>
#include <zmq.hpp>

#include "tov/wob/detail/binding/Decode.h"

namespace qor::tov::wob::detail::binding {

// Encoding never checks required fields: a receiver refuses what is incomplete.
template <class M>
bool encode(const M& message, zmq::message_t& out) {
    const std::size_t size = message.ByteSizeLong();
    if (size > static_cast<std::size_t>(INT_MAX)) return false;
    out.rebuild(size);  // throws zmq::error_t when libzmq cannot size it
    return message.SerializePartialToArray(out.data(), static_cast<int>(size));
}

template <class M>
bool encode(const M& message, std::string& out) {
    if (message.ByteSizeLong() > static_cast<std::size_t>(INT_MAX)) return false;
    return message.SerializePartialToString(&out);
}

}  // namespace qor::tov::wob::detail::binding
