/*
 * Declares one class per entity type whose accessors work straight on a protobuf message, so an
 * entity needs no second copy of its fields. For each field, the kind in the field list selects
 * the getter and setter code by token pasting. A public virtual setter forwards to a private
 * assign function, which does the write, and clone uses the assign functions alone. An object
 * either owns its message or views one inside a larger message, and all members treat both cases
 * alike.
 */
#pragma once
// Bindings of the 13 configuration-control entity types: each implements its
// entity interface over the wire message of the same name, which it alone holds.
#include <memory>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "BindingSupport.h"
#include "ConfigurationControl.pb.h"
#include "ConfigurationControlTypes.h"
#include "qor/config/service/control/ConfigurationControl.h"
#include "tov/wob/detail/ps/WobDataEntity.h"

// Keeps the class and its type information visible outside the library even in a build that hides
// symbols by default.
#define TOV_CC_BINDING_API __attribute__((visibility("default")))

namespace qor::config::service::control::wob {

namespace wire = ::generated::wob::qor::config::service::control;

// Getters read the message; setters store and mark the field set. The non-virtual
// assign* forms are what clone writes through, so overrides of the setters in a
// derived class do not take part in cloning.
#define TOV_CC_GET_String(wireField, Elem) return m_message->wireField();
#define TOV_CC_GET_UInt32(wireField, Elem) return m_message->wireField();
#define TOV_CC_GET_Int32(wireField, Elem) return m_message->wireField();
#define TOV_CC_GET_AttrType(wireField, Elem) return static_cast<::qor::common::AttributeType>(m_message->wireField());
// Builds the vector anew from the message on each call, so changing the returned vector itself
// does not change the field. Elements are made as Elem##Impl and handed out as Elem, for example
// ConfigurationValueImpl as ConfigurationValue.
#define TOV_CC_GET_EntityList(wireField, Elem) \
    return ::qor::tov::wob::detail::binding::createVector<Elem, Elem##Impl>(m_message->wireField());
#define TOV_CC_GET_StringList(wireField, Elem) \
    return ::qor::tov::wob::detail::binding::createVector(m_message->wireField());

#define TOV_CC_SET_String(wireField, Elem) m_message->set_##wireField(value);
#define TOV_CC_SET_UInt32(wireField, Elem) m_message->set_##wireField(value);
#define TOV_CC_SET_Int32(wireField, Elem) m_message->set_##wireField(value);
// The value passes through checkedAttributeType before the message is touched, so a value refused
// there by an exception leaves the field as it was.
#define TOV_CC_SET_AttrType(wireField, Elem) \
    m_message->set_##wireField(::qor::tov::wob::detail::binding::checkedAttributeType(static_cast<int>(value)));
// The helper gets the list inside the message and writes there directly; Elem##Impl tells it which
// binding the elements use on the wire.
#define TOV_CC_SET_EntityList(wireField, Elem) \
    ::qor::tov::wob::detail::binding::setList<Elem##Impl>(*m_message->mutable_##wireField(), value);
#define TOV_CC_SET_StringList(wireField, Elem) \
    ::qor::tov::wob::detail::binding::setStrings(*m_message->mutable_##wireField(), value);

// Kind completes the macro name: UInt32 gives TOV_CC_GET_UInt32 here and TOV_CC_SET_UInt32 in the
// assign function. All kinds take the same two parameters for this reason, though only the entity
// list uses Elem. A new kind needs both a GET and a SET macro.
#define TOV_CC_BINDING_ACCESSORS(Kind, Name, wireField, Elem)                                    \
    TOV_CC_FIELD_VALUE(Kind, Elem) get##Name() const override { TOV_CC_GET_##Kind(wireField, Elem) } \
    void set##Name(TOV_CC_FIELD_PARAM(Kind, Elem) value) override { assign##Name(value); }
// Expanded in the private part of the class. clone can still call these on the new object, because
// access is granted per class and not per object.
#define TOV_CC_BINDING_ASSIGN(Kind, Name, wireField, Elem) \
    void assign##Name(TOV_CC_FIELD_PARAM(Kind, Elem) value) { TOV_CC_SET_##Kind(wireField, Elem) }

// Virtual inheritance lets the class share a single Name subobject with other bases that inherit
// it virtually. Copying the m_message pointer shares the message, whereas clone makes a separate
// one. For a view, even a copied pointer does not extend the life of the message, because its
// deleter does nothing.
#define TOV_CC_BINDING_CLASS(Name, TypeHash)                                                      \
    class TOV_CC_BINDING_API Name##Impl : public virtual Name,                                   \
                                          public virtual ::qor::tov::wob::detail::ps::WobDataEntity<Name> { \
    public:                                                                                       \
        using Interface = Name;                                                                   \
        using Message = wire::Name;                                                               \
        /* Owns a new, empty message. */                                                          \
        Name##Impl();                                                                             \
        /* Views `message` without owning it; the owner keeps it alive. */                        \
        explicit Name##Impl(Message* message);                                                    \
        ~Name##Impl() override;                                                                   \
        std::unique_ptr<Name> clone() const override;                                             \
        bool keyEquals(const Name& other) const override;                                         \
        std::unique_ptr<Name> cloneKey() const override;                                          \
        bool hasKey() const override;                                                             \
        TOV_CC_FIELDS_##Name(TOV_CC_BINDING_ACCESSORS)                                            \
        bool toByteArray(zmq::message_t& out) const override;                                     \
        bool toByteArray(std::string& out) const override;                                        \
        bool fromByteArray(const std::string& in) override;                                       \
        bool fromByteArray(const void* data, unsigned long size) override;                        \
        void copy(const Name& other) override;                                                    \
        /* Never null. Read and filled directly by the client, the server and list fields. */    \
        std::shared_ptr<Message> m_message;                                                       \
                                                                                                  \
    private:                                                                                      \
        TOV_CC_FIELDS_##Name(TOV_CC_BINDING_ASSIGN)                                               \
    };
// Accessor bodies name Elem##Impl inside the class, so that binding must already be declared at
// this point; keep element types ahead of the types that list them when changing the table.
TOV_CC_ENTITIES(TOV_CC_BINDING_CLASS)
#undef TOV_CC_BINDING_CLASS
#undef TOV_CC_BINDING_ACCESSORS
#undef TOV_CC_BINDING_ASSIGN

}  // namespace qor::config::service::control::wob
