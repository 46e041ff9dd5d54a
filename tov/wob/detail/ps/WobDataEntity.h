#pragma once
// The transport side of a data entity: encoding, decoding and copying.
#include <string>

#include <zmq.hpp>

#include "qor/tov/ps/DataEntity.h"

namespace qor::tov::wob::detail::ps {

template <class T>
class WobDataEntity : public qor::tov::ps::DataEntity<T> {
public:
    ~WobDataEntity() override = default;
    // `out` becomes exactly the encoding; a ZeroMQ failure to size it throws zmq::error_t.
    virtual bool toByteArray(zmq::message_t& out) const = 0;
    virtual bool toByteArray(std::string& out) const = 0;
    // False when the bytes are not a complete encoding of this type.
    virtual bool fromByteArray(const std::string& in) = 0;
    virtual bool fromByteArray(const void* data, unsigned long size) = 0;
    // Every field takes `other`'s value; `other` may be any implementation of T.
    virtual void copy(const T& other) = 0;
};

}  // namespace qor::tov::wob::detail::ps
