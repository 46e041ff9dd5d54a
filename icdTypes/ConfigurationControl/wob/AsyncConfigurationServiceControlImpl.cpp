/*
 * Expands the operation table into the code that connects decoded calls to the service. dispatch
 * switches on the request case and hands the serve functor an Op_ traits struct plus a lambda that
 * takes the arguments out of the request and calls the service. The traits select the _Out record
 * and store either the result or the declared exception in it. Entity arguments are views of the
 * request, and entity results may be lent to the reply, so both depend on the order in which
 * messages, bindings and guards are destroyed.
 */
#include "AsyncConfigurationServiceControlImpl.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "BindingSupport.h"
#include "ConfigurationControlTable.h"
#include "ConfigurationControlTypes.h"
#include "EntityBindings.h"
#include "ServiceExceptions.h"

namespace qor::config::service::control::wob {
namespace {

using Return = server::Interface::Return;

// Server-context type of each result kind: the entity type itself for entity results.
template <class K>
struct ContextTypeOf {
    using type = K;
};
template <>
struct ContextTypeOf<cc::Bool> {
    using type = bool;
};
template <>
struct ContextTypeOf<cc::UInt> {
    using type = unsigned int;
};

template <class T>
struct BindingOf;
#define TOV_CC_BINDING_OF(Name, TypeHash) \
    template <>                           \
    struct BindingOf<Name> {              \
        using type = Name##Impl;          \
    };
// The primary template is only declared, so a result entity that is not in this table fails to
// compile in fillResult.
TOV_CC_ENTITIES(TOV_CC_BINDING_OF)
#undef TOV_CC_BINDING_OF

// How a declared service exception reaches field 2 of its _Out records.
struct DeclaredNone {
    struct Exception {};  // never thrown: heartbeat declares nothing
    template <class Out>
    static void store(Out&, const Exception&) {}
};
// The exception is first turned into a local binding; its record is deep-copied because the
// binding ends with this call.
#define TOV_CC_DECLARED(Name, outField)                           \
    struct Declared##Name {                                       \
        using Exception = Name;                                   \
        template <class Out>                                      \
        static void store(Out& out, const Name& exception) {      \
            const Name##Impl binding(exception);                  \
            out.mutable_##outField()->CopyFrom(binding.record()); \
        }                                                         \
    };
TOV_CC_EXCEPTIONS(TOV_CC_DECLARED)
#undef TOV_CC_DECLARED

template <class Out>
void fillResult(Out& out, bool value) {
    out.set_retval(value);
}
template <class Out>
void fillResult(Out& out, unsigned int value) {
    out.set_retval(value);
}
// A binding's own wire message is lent to the record for the reply's encoding, not
// copied into it: the guard takes it back before the record goes. Any other
// implementation of the entity is copied as before.
template <class Out>
class LentRetval {
public:
    LentRetval() = default;
    explicit LentRetval(Out* out) : m_out(out) {}
    // Moving empties the source, so that exactly one guard releases the field.
    LentRetval(LentRetval&& other) noexcept : m_out(std::exchange(other.m_out, nullptr)) {}
    LentRetval(const LentRetval&) = delete;
    LentRetval& operator=(const LentRetval&) = delete;
    LentRetval& operator=(LentRetval&&) = delete;
    // Release detaches the message without deleting it, and the pointer is dropped because the
    // binding still owns it. A heap-allocated record would otherwise delete the lent message in
    // its own destructor, so the guard must be destroyed before the record.
    ~LentRetval() {
        if (m_out) (void)m_out->unsafe_arena_release_retval();
    }

private:
    Out* m_out = nullptr;
};
template <class Out, class T>
LentRetval<Out> fillResult(Out& out, const std::shared_ptr<T>& value) {
    using TImpl = typename BindingOf<T>::type;
    // Expects a non-null value, since the copy path below dereferences it. The cast picks out
    // results that already hold their wire message.
    if (auto* impl = dynamic_cast<const TImpl*>(value.get())) {
        // The record now points into the binding, so the caller has to keep `value` alive until
        // the guard is gone.
        out.unsafe_arena_set_allocated_retval(impl->m_message.get());
        return LentRetval<Out>(&out);
    }
    ::qor::tov::wob::detail::binding::copyWireForm<TImpl>(*value, *out.mutable_retval());
    // An empty guard: here the record owns its retval, and releasing it would leak the copy.
    return LentRetval<Out>();
}

// One traits struct per operation.
#define TOV_CC_SERVER_OP0(n, name, wireName, R, Ex)                                    \
    struct Op_##name {                                                                 \
        using Result = cc::Result<cc::R>;                                              \
        using Context = typename ContextTypeOf<cc::R>::type;                           \
        using Declared = typename Declared##Ex::Exception;                             \
        static constexpr const char* spanName = "ConfigurationServiceControl::" #name; \
        static auto* out(Return& data) { return data.mutable_##wireName(); }           \
        template <class Out>                                                           \
        static void storeDeclared(Out& out, const Declared& exception) {               \
            Declared##Ex::store(out, exception);                                       \
        }                                                                              \
        template <class Out>                                                           \
        static auto fillResult(Out& out, const Result& value) {                        \
            return ::qor::config::service::control::wob::fillResult(out, value);       \
        }                                                                              \
    };
// The argument columns matter only to dispatch, so these rows reuse the struct without arguments.
#define TOV_CC_SERVER_OP1(n, name, wireName, R, Ex, K1, a1, w1) TOV_CC_SERVER_OP0(n, name, wireName, R, Ex)
#define TOV_CC_SERVER_OP2(n, name, wireName, R, Ex, K1, a1, w1, K2, a2, w2) TOV_CC_SERVER_OP0(n, name, wireName, R, Ex)
// Inside each struct the static fillResult hides the namespace overloads, hence the qualified call
// there. Such a call finds only overloads declared before this expansion, so a new one must be
// added above.
TOV_CC_OPERATIONS(TOV_CC_SERVER_OP0, TOV_CC_SERVER_OP1, TOV_CC_SERVER_OP2)
#undef TOV_CC_SERVER_OP0
#undef TOV_CC_SERVER_OP1
#undef TOV_CC_SERVER_OP2

// Arguments out of an _In record: text copied, versions by value, entities as bindings
// that view the decoded request. The request is the dispatcher's own mutable message,
// so viewing a sub-message through a non-const pointer is sound.
inline std::string takeArg(const std::string& value) { return value; }
inline unsigned int takeArg(uint32_t value) { return value; }
#define TOV_CC_TAKE_ENTITY(Name)                                                      \
    inline std::shared_ptr<Name> takeArg(const Name##Impl::Message& view) {           \
        return std::make_shared<Name##Impl>(const_cast<Name##Impl::Message*>(&view)); \
    }
// The message type selects the overload. An entity used as an operation argument must be in this
// list, or its takeArg call in dispatch does not compile.
TOV_CC_ARGUMENT_ENTITIES(TOV_CC_TAKE_ENTITY)
#undef TOV_CC_TAKE_ENTITY

}  // namespace

// Returns true once serve has been called, which says nothing about whether the operation
// succeeded, and false without calling it when no row matches.
template <class Serve>
bool server::Interface::dispatch(Call& call, Serve&& serve) {
    // Protobuf numbers a oneof case by its field, so n in the table must equal the field number of
    // the operation's member in the call: a row with n = 3 serves a call whose field 3 is set. An
    // unset oneof yields 0 and ends in the default branch.
    switch (static_cast<int>(call.request_case())) {
#define TOV_CC_DISPATCH_OP0(n, name, wireName, R, Ex)                        \
    case n:                                                                  \
        serve(Op_##name{}, [](Service& service) { return service.name(); }); \
        return true;
// The arguments are taken when serve runs the lambda, not while dispatch selects the case. The
// lambda refers to `in`, so it must not be kept longer than the call message.
#define TOV_CC_DISPATCH_OP1(n, name, wireName, R, Ex, K1, a1, w1) \
    case n: {                                                     \
        auto& in = *call.mutable_##wireName();                    \
        serve(Op_##name{}, [&in](Service& service) {              \
            auto a1 = takeArg(in.w1());                           \
            return service.name(a1);                              \
        });                                                       \
        return true;                                              \
    }
// Separate statements fix the order in which the arguments are taken; inside the call expression
// it would be unspecified. Both are locals passed by name, so an implementation that finishes
// later must copy what it received by reference before it returns.
#define TOV_CC_DISPATCH_OP2(n, name, wireName, R, Ex, K1, a1, w1, K2, a2, w2) \
    case n: {                                                                 \
        auto& in = *call.mutable_##wireName();                                \
        serve(Op_##name{}, [&in](Service& service) {                          \
            auto a1 = takeArg(in.w1());                                       \
            auto a2 = takeArg(in.w2());                                       \
            return service.name(a1, a2);                                      \
        });                                                                   \
        return true;                                                          \
    }
        TOV_CC_OPERATIONS(TOV_CC_DISPATCH_OP0, TOV_CC_DISPATCH_OP1, TOV_CC_DISPATCH_OP2)
#undef TOV_CC_DISPATCH_OP0
#undef TOV_CC_DISPATCH_OP1
#undef TOV_CC_DISPATCH_OP2
        default:
            return false;
    }
}

// Defined out of line so that the class's virtual functions, and with them its vtable, are emitted
// with this file.
AsyncConfigurationServiceControlImpl::~AsyncConfigurationServiceControlImpl() = default;

// Forwards unchanged to handleRequest. The override belongs in this file because the header only
// declares the dispatch template, whose body and operation table expansion are visible here.
void AsyncConfigurationServiceControlImpl::processRequest(zmq::socket_t& socket, const std::string& a,
                                                          const std::string& b, const std::string& c,
                                                          const ::qor::tov::wob::rr::WobHeader& header) {
    handleRequest(socket, a, b, c, header);
}

}  // namespace qor::config::service::control::wob
