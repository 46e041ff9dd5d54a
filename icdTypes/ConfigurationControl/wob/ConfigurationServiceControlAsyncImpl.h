#pragma once
// The asynchronous configuration-control client: each of the 27 operations turns its
// arguments into one request envelope, hands it to the client engine and returns a
// future that the operation's reply continuation completes on the client's executor.
// Operations and continuations are expanded from the operation table.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ConfigurationControl.pb.h"
#include "ConfigurationControlTable.h"
#include "ConfigurationControlTypes.h"
#include "EntityBindings.h"
#include "ServiceExceptions.h"
#include "qor/config/service/control/ConfigurationControl.h"
#include "qor/tov/future.h"
#include "qor/tov/util/tracing/Tracing.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "tov/TovException.h"
#include "tov/wob/detail/binding/EntityRecycler.h"
#include "tov/wob/detail/rr/ClientStub.h"
#include "tov/wob/detail/rr/clientAsync.h"
#include "wob.pb.h"

namespace qor::config::service::control::wob {

namespace client {

namespace wire = ::generated::wob::qor::config::service::control;
using Request = wire::ConfigurationServiceControl_Request;
using Reply = wire::ConfigurationServiceControl_Reply;
using None = cc::None;

// The binding class of each entity type.
template <class T>
struct BindingOf;
// Maps an interface type to its binding, for example ConfigurationValue to ConfigurationValueImpl.
// The primary template is declared but not defined, so using a type outside the entity table as an
// entity argument or result stops the build.
#define TOV_CC_BINDING_OF(Name, TypeHash) \
    template <>                           \
    struct BindingOf<control::Name> {     \
        using type = Name##Impl;          \
    };
TOV_CC_ENTITIES(TOV_CC_BINDING_OF)
#undef TOV_CC_BINDING_OF

// An empty entity argument is refused before anything is built or sent.
template <class T>
void checkArgument(const std::shared_ptr<T>& argument, const char* nullText) {
    // The exception leaves the operation call itself, before a future exists, so a caller meets it
    // at the call and not when reading the future.
    if (!argument) {
        ::qor::tov::throw_exception(::qor::tov::DataEntityNullException(nullText));
    }
}
// Strings and versions have no null state, so these overloads accept every value, the empty string
// and 0 included. They exist so that the operation macros can check each argument without knowing
// its kind.
inline void checkArgument(const std::string&, const char*) {}
inline void checkArgument(unsigned int, const char*) {}

// Fills one _In field: strings and versions through the field's setter, entities as
// a deep copy of their wire form. Only the accessor that fits the kind is ever called.
template <class In, class Set, class Mutable>
void setArgument(In& in, const std::string& value, Set set, Mutable) {
    set(in, value);
}
// Overload resolution on the value's type picks the right form: string, unsigned int or shared
// pointer to an entity. The unnamed accessor parameter is deliberately left uncalled, see
// TOV_CC_ASYNC_SET.
template <class In, class Set, class Mutable>
void setArgument(In& in, unsigned int value, Set set, Mutable) {
    set(in, value);
}
// T is deduced from the pointer and selects the binding class for the copy. The entity is
// dereferenced without a test, so checkArgument must have passed first. Calling mutableField also
// creates the nested message and marks it present, even when the entity has no field set.
template <class In, class T, class Set, class Mutable>
void setArgument(In& in, const std::shared_ptr<T>& entity, Set, Mutable mutableField) {
    ::qor::tov::wob::detail::binding::copyWireForm<typename BindingOf<T>::type>(*entity, *mutableField(in));
}

// The declared service exception of an _Out record, rebuilt from its wire record.
template <class E>
struct DeclaredException {
    // The fallback for an exception type that has no specialization below: it does nothing, so
    // such an operation goes straight on to its result.
    template <class Out>
    static void throwIfSet(const Out&) {}
};
// Presence is tested first because reading an unset message field yields a default instance, which
// would look like a real but empty exception. throwIfSet is a template, so its body is compiled
// only for the Out records it is called with, and those must have a field named outField.
#define TOV_CC_DECLARED_EXCEPTION(Name, outField)                        \
    template <>                                                          \
    struct DeclaredException<control::Name> {                            \
        template <class Out>                                             \
        static void throwIfSet(const Out& out) {                         \
            if (out.has_##outField()) {                                  \
                ::qor::tov::throw_exception(Name##Impl(out.outField())); \
            }                                                            \
        }                                                                \
    };
TOV_CC_EXCEPTIONS(TOV_CC_DECLARED_EXCEPTION)
#undef TOV_CC_DECLARED_EXCEPTION

// The typed result of an _Out record; an absent retval gives false, 0 or an empty entity.
// An entity result is a binding that the application let go of, filled again here, on
// the client's executor (see EntityRecycler): the reply itself lies on that thread's stack.
template <class K>
struct ResultOf {
    template <class Out>
    static std::shared_ptr<K> take(Out& out) {
        using Binding = typename BindingOf<K>::type;
        if (!out.has_retval()) {
            auto binding = ::qor::tov::wob::detail::binding::EntityRecycler<Binding>::take();
            binding->m_message->Clear();
            return binding;
        }
        auto binding = ::qor::tov::wob::detail::binding::EntityRecycler<Binding>::take();
        binding->m_message->CopyFrom(out.retval());
        return binding;
    }
};
template <>
struct ResultOf<cc::Bool> {
    template <class Out>
    static bool take(Out& out) {
        // No has_retval test is needed, since the generated getter returns the default for an
        // unset field. A caller therefore cannot tell an absent retval from a sent false; the
        // unsigned int form below does the same with 0.
        return out.retval();
    }
};
template <>
struct ResultOf<cc::UInt> {
    template <class Out>
    static unsigned int take(Out& out) {
        return out.retval();
    }
};

// What each operation needs beyond its arguments: union member, records, result kind
// and declared exception.
#define TOV_CC_OPERATION_TRAITS(n, opName, wireName, R, Ex)                                      \
    struct Op_##opName {                                                                         \
        static constexpr int number = n;                                                         \
        static constexpr const char* name = #opName;                                             \
        static constexpr const char* method = "ConfigurationServiceControl." #opName;            \
        using ResultKind = cc::R;                                                                \
        using Result = cc::Result<cc::R>;                                                        \
        using Exception = Ex;                                                                    \
        using Reply = client::Reply;                                                             \
        using In = wire::ConfigurationServiceControl_##opName##_In;                              \
        using Out = wire::ConfigurationServiceControl_##opName##_Out;                            \
        static In* in(Request& request) { return request.mutable_data()->mutable_##wireName(); } \
        static Out* out(Reply& reply) { return reply.mutable_data()->mutable_##wireName(); }     \
        static void throwDeclared(const Out& out) { DeclaredException<Ex>::throwIfSet(out); }    \
        static Result take(Out& out) { return ResultOf<cc::R>::take(out); }                      \
    };
// Rows with arguments drop them; "..." always takes at least one (ISO C++ before C++20).
#define TOV_CC_OPERATION_TRAITS_ARGS(n, opName, wireName, R, Ex, ...) \
    TOV_CC_OPERATION_TRAITS(n, opName, wireName, R, Ex)
TOV_CC_OPERATIONS(TOV_CC_OPERATION_TRAITS, TOV_CC_OPERATION_TRAITS_ARGS, TOV_CC_OPERATION_TRAITS_ARGS)
#undef TOV_CC_OPERATION_TRAITS_ARGS
#undef TOV_CC_OPERATION_TRAITS

// The interface as the client stub's base sees it.
struct Interface {
    using Request = client::Request;
    using Reply = client::Reply;
    // One hash stands for the whole interface; operations are told apart by Op_ number and name.
    static constexpr std::uint32_t typeHash = TOV_CC_INTERFACE_TYPE_HASH;
    // The same text, followed by a dot, begins the method string of every Op_ struct, so the two
    // have to change together.
    static constexpr const char* component = "ConfigurationServiceControl";
};

}  // namespace client

// Intf is the interface whose operations are overridden here, so it must declare each one with
// exactly the signature the table produces. The synchronous client holds an instance of this
// template and passes its own Transport through.
template <class Intf, class Transport = ::qor::tov::wob::detail::WobTov>
class ConfigurationServiceControlAsyncImpl
    : public ::qor::tov::wob::detail::rr::ClientStub<client::Interface, Intf, Transport> {
public:
    using Shell = typename ::qor::tov::wob::detail::rr::ClientStub<client::Interface, Intf, Transport>::Shell;

    // The class adds no data members of its own; the four arguments go unchanged to Shell, which
    // holds whatever a call needs later.
    ConfigurationServiceControlAsyncImpl(const std::string& uri,
                                         const std::vector<std::shared_ptr<::qor::tov::rr::qos::QoS>>& qos,
                                         const ::qor::tov::Tov::Properties& properties,
                                         const std::shared_ptr<Transport>& transport)
        : Shell(uri, qos, properties, transport) {}
    ~ConfigurationServiceControlAsyncImpl() override = default;

// The result of in() is dropped on purpose: the call is made for its side effect of creating the
// operation's record in the request. Without it, an operation that has no arguments would send a
// request with no record to identify it.
#define TOV_CC_ASYNC_OP0(n, opName, wireName, R, Ex)                        \
    ::qor::tov::future<cc::Result<cc::R>> opName() override {               \
        ::qor::tov::wob::detail::rr::CallRequest<client::Request> envelope; \
        client::Request& request = *envelope;                               \
        client::Op_##opName::in(request);                                   \
        return this->template call<client::Op_##opName>(request);           \
    }
// Expects a local named in. Both lambdas are generic, so their bodies are compiled only if called.
// This matters because a generated message has no mutable_ accessor for an integer field and no
// plain set_ for a nested message; ordinary lambdas would not build for those kinds.
#define TOV_CC_ASYNC_SET(a, w)                                                    \
    client::setArgument(                                                          \
        *in, a, [](auto& message, const auto& value) { message.set_##w(value); }, \
        [](auto& message) { return message.mutable_##w(); });
// The null check stands before the envelope, so a refused call has nothing to undo. The request is
// a reference into the envelope, which is destroyed when the operation returns, so call must not
// keep that reference beyond its own return.
#define TOV_CC_ASYNC_OP1(n, opName, wireName, R, Ex, K1, a1, w1)                \
    ::qor::tov::future<cc::Result<cc::R>> opName(cc::Arg<cc::K1> a1) override { \
        client::checkArgument(a1, "Parameter " #a1 " is NULL");                 \
        ::qor::tov::wob::detail::rr::CallRequest<client::Request> envelope;     \
        client::Request& request = *envelope;                                   \
        auto* in = client::Op_##opName::in(request);                            \
        TOV_CC_ASYNC_SET(a1, w1)                                                \
        return this->template call<client::Op_##opName>(request);               \
    }
// Both checks run before either field is written. If both entities are null, the exception names
// the first one, since the second check is never reached.
#define TOV_CC_ASYNC_OP2(n, opName, wireName, R, Ex, K1, a1, w1, K2, a2, w2)                        \
    ::qor::tov::future<cc::Result<cc::R>> opName(cc::Arg<cc::K1> a1, cc::Arg<cc::K2> a2) override { \
        client::checkArgument(a1, "Parameter " #a1 " is NULL");                                     \
        client::checkArgument(a2, "Parameter " #a2 " is NULL");                                     \
        ::qor::tov::wob::detail::rr::CallRequest<client::Request> envelope;                         \
        client::Request& request = *envelope;                                                       \
        auto* in = client::Op_##opName::in(request);                                                \
        TOV_CC_ASYNC_SET(a1, w1)                                                                    \
        TOV_CC_ASYNC_SET(a2, w2)                                                                    \
        return this->template call<client::Op_##opName>(request);                                   \
    }
    // Each table row passes its own name and argument columns to the macro that fits its argument
    // count. A new row therefore adds the override here and its forwarding counterpart in the
    // synchronous client, and both interfaces must declare it.
    TOV_CC_OPERATIONS(TOV_CC_ASYNC_OP0, TOV_CC_ASYNC_OP1, TOV_CC_ASYNC_OP2)
#undef TOV_CC_ASYNC_OP0
#undef TOV_CC_ASYNC_OP1
#undef TOV_CC_ASYNC_OP2
#undef TOV_CC_ASYNC_SET
};

}  // namespace qor::config::service::control::wob
