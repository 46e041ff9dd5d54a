/*
 * Generates the member functions of every entity binding from one macro and the field list of each
 * type. Field-wise transfer, in clone and copy, goes through the accessors and also carries the
 * trace context, while the byte array functions encode or decode m_message as a whole and leave
 * the trace context alone.
 */
#include "EntityBindings.h"

#include "qor/tov/wob/detail/binding/NoopDeleter.h"

namespace qor::config::service::control::wob {

namespace binding = ::qor::tov::wob::detail::binding;

// clone reads through this object's getters (overrides count) and writes into the
// new binding directly; every scalar of the clone ends up set.
#define TOV_CC_CLONE_FIELD(Kind, Name, wireField, Elem) out->assign##Name(get##Name());
// Unlike clone, copy writes through the virtual setters, so overrides in a derived class do take
// part. The source can be any implementation of the interface, as only its getters are used.
#define TOV_CC_COPY_FIELD(Kind, Name, wireField, Elem) set##Name(other.get##Name());

// A clone starts from the default constructor, so it owns its message even when the source is only
// a view. These entities have no key: keyEquals is false even against the object itself, and
// cloneKey gives an empty binding. Decoding into a view writes into the message of its owner.
#define TOV_CC_DEFINE_BINDING(Name, TypeHash)                                                     \
    Name##Impl::Name##Impl() : m_message(std::make_shared<Message>()) {}                          \
    Name##Impl::Name##Impl(Message* message) : m_message(message, binding::NoopDeleter<Message*>()) {} \
    Name##Impl::~Name##Impl() = default;                                                          \
    std::unique_ptr<Name> Name##Impl::clone() const {                                             \
        auto out = std::make_unique<Name##Impl>();                                                \
        TOV_CC_FIELDS_##Name(TOV_CC_CLONE_FIELD)                                                  \
        binding::copyTraceContext(*this, *out);                                                   \
        return out;                                                                               \
    }                                                                                             \
    bool Name##Impl::keyEquals(const Name&) const { return false; }                               \
    std::unique_ptr<Name> Name##Impl::cloneKey() const { return std::make_unique<Name##Impl>(); } \
    bool Name##Impl::hasKey() const { return false; }                                             \
    bool Name##Impl::toByteArray(zmq::message_t& out) const { return binding::encode(*m_message, out); } \
    bool Name##Impl::toByteArray(std::string& out) const { return binding::encode(*m_message, out); }    \
    bool Name##Impl::fromByteArray(const std::string& in) {                                       \
        return binding::decode(*m_message, in.data(), in.size());                                 \
    }                                                                                             \
    bool Name##Impl::fromByteArray(const void* data, unsigned long size) {                        \
        return binding::decode(*m_message, data, size);                                           \
    }                                                                                             \
    void Name##Impl::copy(const Name& other) {                                                    \
        TOV_CC_FIELDS_##Name(TOV_CC_COPY_FIELD)                                                   \
        binding::copyTraceContext(other, *this);                                                  \
    }
// Each entity in the table needs a field list named TOV_CC_FIELDS_ plus its name; a field missing
// from that list is also missing from clone and copy.
TOV_CC_ENTITIES(TOV_CC_DEFINE_BINDING)
#undef TOV_CC_DEFINE_BINDING
#undef TOV_CC_CLONE_FIELD
#undef TOV_CC_COPY_FIELD

}  // namespace qor::config::service::control::wob
