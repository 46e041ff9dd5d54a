#pragma once
// Configuration-control service implementations for the server fuzz target
// (support/FuzzOutcomes.h says what they do). Entity arguments are read whole and cloned
// first, as an implementation that keeps them would; the name of an entity argument
// chooses the outcome.
#include <memory>
#include <string>

#include "icdTypes/ConfigurationControl/wob/ConfigurationControlWobImpl.h"
#include "support/EntityReader.h"
#include "support/FuzzOutcomes.h"

namespace fuzzsupport {

namespace cc = ::qor::config::service::control::cc;

#define FUZZ_OUTCOME_OF_ENTITY(Name)                                         \
    inline Outcome outcomeOf(const std::shared_ptr<control::Name>& entity) { \
        if (!entity) return Outcome::Value;                                  \
        readAll(*entity);                                                    \
        return outcomeOf(entity->clone()->getName());                        \
    }
TOV_CC_ARGUMENT_ENTITIES(FUZZ_OUTCOME_OF_ENTITY)
#undef FUZZ_OUTCOME_OF_ENTITY

// An entity result: the clone of an empty binding, with every scalar set.
template <class T>
struct Results<std::shared_ptr<T>> {
    static std::shared_ptr<T> make() {
        return std::shared_ptr<T>(typename ::qor::config::service::control::wob::client::BindingOf<T>::type().clone());
    }
};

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
