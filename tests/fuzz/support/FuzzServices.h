#pragma once
// Service implementations for the server fuzz target. What an operation does is
// chosen by its first argument (first byte of a text, value of a version, name of an
// entity), so that the fuzzer reaches every kind of outcome through the request
// bytes alone: a result, the declared service exception, a middleware exception, a
// standard exception, a foreign object, an empty entity and, for the asynchronous
// service, a synchronous throw and a future without a shared state. Entity
// arguments are read whole and cloned first, as an implementation that keeps them would.
#include <boost/thread/future.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "icdTypes/ConfigurationControl/wob/ConfigurationControlWobImpl.h"
#include "support/EntityReader.h"

namespace fuzzsupport {

namespace cc = ::qor::config::service::control::cc;

enum class Outcome { Value, Declared, TovFailure, StdFailure, ForeignFailure, NoEntity, SyncThrow, NoFuture };
constexpr int kOutcomes = 8;

inline Outcome outcomeOf(const std::string& text) {
    return text.empty() ? Outcome::Value : static_cast<Outcome>(static_cast<unsigned char>(text[0]) % kOutcomes);
}
inline Outcome outcomeOf(unsigned int value) { return static_cast<Outcome>(value % kOutcomes); }
#define FUZZ_OUTCOME_OF_ENTITY(Name)                                         \
    inline Outcome outcomeOf(const std::shared_ptr<control::Name>& entity) { \
        if (!entity) return Outcome::Value;                                  \
        readAll(*entity);                                                    \
        return outcomeOf(entity->clone()->getName());                        \
    }
TOV_CC_ARGUMENT_ENTITIES(FUZZ_OUTCOME_OF_ENTITY)
#undef FUZZ_OUTCOME_OF_ENTITY
inline Outcome outcomeOf() { return Outcome::Value; }
template <class A, class B>
Outcome outcomeOf(const A& first, const B& second) {
    (void)outcomeOf(second);
    return outcomeOf(first);
}

// A complete result of each kind: an entity with every scalar set (the clone of an empty binding).
template <class R>
R resultOf() {
    if constexpr (std::is_same_v<R, bool>) {
        return true;
    } else if constexpr (std::is_same_v<R, unsigned int>) {
        return 4294967295u;
    } else {
        using T = typename R::element_type;
        return R(typename ::qor::config::service::control::wob::client::BindingOf<T>::type().clone());
    }
}

struct NoDeclared {};
template <class Declared>
void throwDeclared() {
    if constexpr (!std::is_same_v<Declared, NoDeclared>) throw Declared("declared failure");
}

// What a synchronous implementation does for `outcome`; the asynchronous one's own
// two outcomes count as results here.
template <class R, class Declared>
R act(Outcome outcome) {
    switch (outcome) {
        case Outcome::Declared:
            throwDeclared<Declared>();
            break;
        case Outcome::TovFailure:
            throw ::qor::tov::TovException("middleware failure");
        case Outcome::StdFailure:
            throw std::runtime_error("standard failure");
        case Outcome::ForeignFailure:
            throw 42;
        case Outcome::NoEntity:
            if constexpr (!std::is_same_v<R, bool> && !std::is_same_v<R, unsigned int>) return R();
            break;
        default:
            break;
    }
    return resultOf<R>();
}

template <class R, class Declared>
::qor::tov::future<R> actAsync(Outcome outcome) {
    switch (outcome) {
        case Outcome::SyncThrow:
            throw std::logic_error("thrown before any future");
        case Outcome::NoFuture:
            return {};
        default:
            break;
    }
    try {
        return boost::make_ready_future(act<R, Declared>(outcome));
    } catch (...) {
        return boost::make_exceptional_future<R>(boost::exception_ptr(std::current_exception()));
    }
}

#define FUZZ_SYNC_OP0(n, name, w, R, Ex) \
    cc::Result<cc::R> name() override { return act<cc::Result<cc::R>, Ex>(outcomeOf()); }
#define FUZZ_SYNC_OP1(n, name, w, R, Ex, K1, a1, w1) \
    cc::Result<cc::R> name(cc::Arg<cc::K1> a1) override { return act<cc::Result<cc::R>, Ex>(outcomeOf(a1)); }
#define FUZZ_SYNC_OP2(n, name, w, R, Ex, K1, a1, w1, K2, a2, w2)              \
    cc::Result<cc::R> name(cc::Arg<cc::K1> a1, cc::Arg<cc::K2> a2) override { \
        return act<cc::Result<cc::R>, Ex>(outcomeOf(a1, a2));                 \
    }
#define FUZZ_ASYNC_OP0(n, name, w, R, Ex) \
    ::qor::tov::future<cc::Result<cc::R>> name() override { return actAsync<cc::Result<cc::R>, Ex>(outcomeOf()); }
#define FUZZ_ASYNC_OP1(n, name, w, R, Ex, K1, a1, w1)                         \
    ::qor::tov::future<cc::Result<cc::R>> name(cc::Arg<cc::K1> a1) override { \
        return actAsync<cc::Result<cc::R>, Ex>(outcomeOf(a1));                \
    }
#define FUZZ_ASYNC_OP2(n, name, w, R, Ex, K1, a1, w1, K2, a2, w2)                                 \
    ::qor::tov::future<cc::Result<cc::R>> name(cc::Arg<cc::K1> a1, cc::Arg<cc::K2> a2) override { \
        return actAsync<cc::Result<cc::R>, Ex>(outcomeOf(a1, a2));                                \
    }

namespace services {
using namespace ::qor::config::service::control;
using None = NoDeclared;  // what the table names the declared exception of heartbeat

class SyncService : public ConfigurationServiceControl {
public:
    TOV_CC_OPERATIONS(FUZZ_SYNC_OP0, FUZZ_SYNC_OP1, FUZZ_SYNC_OP2)
};

class AsyncService : public AsyncConfigurationServiceControl {
public:
    TOV_CC_OPERATIONS(FUZZ_ASYNC_OP0, FUZZ_ASYNC_OP1, FUZZ_ASYNC_OP2)
};
}  // namespace services

#undef FUZZ_SYNC_OP0
#undef FUZZ_SYNC_OP1
#undef FUZZ_SYNC_OP2
#undef FUZZ_ASYNC_OP0
#undef FUZZ_ASYNC_OP1
#undef FUZZ_ASYNC_OP2

using services::AsyncService;
using services::SyncService;

}  // namespace fuzzsupport
