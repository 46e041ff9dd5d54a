// Decoding of the 13 configuration-control entity bindings, as subscribers decode
// every sample and clients every entity result: both fromByteArray forms of every
// binding on the same bytes.
//
// Properties, for each binding: both forms give the same verdict; what decoded
// encodes (both toByteArray forms, to the same bytes), that encoding decodes again
// and encodes to equal bytes (the round trip); the getters read it, and clone and
// copy of it encode to those bytes without the entity's own unknown fields.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <zmq.hpp>

#include "icdTypes/ConfigurationControl/wob/ConfigurationControlWobImpl.h"
#include "support/EntityReader.h"
#include "support/FuzzSupport.h"

namespace {

namespace control = qor::config::service::control;
using fuzzsupport::require;

template <class Binding>
std::string encoded(const Binding& entity) {
    std::string bytes;
    require(entity.toByteArray(bytes), "toByteArray(string) failed");
    zmq::message_t message;
    require(entity.toByteArray(message), "toByteArray(message_t) failed");
    require(message.size() == bytes.size() && std::memcmp(message.data(), bytes.data(), bytes.size()) == 0,
            "the two toByteArray forms differ");
    return bytes;
}

template <class Binding>
void check(const std::uint8_t* data, std::size_t size) {
    Binding entity;
    const bool fromPointer = entity.fromByteArray(data, size);
    Binding other;
    const bool fromString = other.fromByteArray(std::string(reinterpret_cast<const char*>(data), size));
    require(fromPointer == fromString, "the two fromByteArray forms disagree");
    if (!fromPointer) return;

    const std::string first = encoded(entity);
    Binding again;
    require(again.fromByteArray(first), "the encoding of a decoded entity does not decode");
    require(encoded(again) == first, "round trip changed the bytes");
    fuzzsupport::readAll(entity);

    // clone and copy go through the getters and setters: they drop the unknown fields of
    // the entity itself (list elements are copied whole).
    typename Binding::Message known(*entity.m_message);
    known.GetReflection()->MutableUnknownFields(&known)->Clear();
    require(known.IsInitialized(), "a decoded message lost a required field");
    std::string expected;
    require(known.SerializePartialToString(&expected), "a decoded message does not encode");
    auto clone = entity.clone();
    require(encoded(dynamic_cast<const Binding&>(*clone)) == expected, "clone differs from the decoded entity");
    Binding copied;
    copied.copy(entity);
    require(encoded(copied) == expected, "copy differs from the decoded entity");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::initProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
#define FUZZ_CHECK_ENTITY(Name, TypeHash) check<control::wob::Name##Impl>(data, size);
    TOV_CC_ENTITIES(FUZZ_CHECK_ENTITY)
#undef FUZZ_CHECK_ENTITY
    return 0;
}
