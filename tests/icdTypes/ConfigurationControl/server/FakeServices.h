#pragma once
// Service implementations for server tests: every operation answers a fixed value
// unless a test replaces its behaviour.
#include <functional>
#include <memory>
#include <string>

#include <boost/thread/future.hpp>

#include "icdTypes/ConfigurationControl/binding/EntitySamples.h"
#include "icdTypes/ConfigurationControl/wob/ConfigurationControlWobImpl.h"
#include "support/Harness.h"

namespace servertest {

using testsupport::harnessMutex;

namespace cc = ::qor::config::service::control::cc;
namespace control = ::qor::config::service::control;

// Default results: true, the operation number, or a complete entity filled from it.
template <class R>
struct Defaults;
// The primary template has no definition, so an operation whose result type matches none of these
// specialisations fails to compile instead of getting an arbitrary default.
template <>
struct Defaults<bool> {
    static bool make(int, const char*) { return true; }
};
// The number makes the answer specific to the operation: operation 7 answers 7u, so a reply routed
// to the wrong operation shows up as a wrong value.
template <>
struct Defaults<unsigned int> {
    static unsigned int make(int n, const char*) { return static_cast<unsigned int>(n); }
};
template <class T>
struct Defaults<std::shared_ptr<T>> {
    // The object is created as the binding type that BindingOf maps T to, then returned through a
    // pointer to T. The same n goes to fill, so a test can build the expected entity from the
    // operation number alone.
    static std::shared_ptr<T> make(int n, const char*) {
        auto entity = std::make_shared<typename samples::BindingOf<T>::type>();
        samples::fill<T>(*entity, n);
        return entity;
    }
};

// Asynchronous service: `on_<operation>` replaces an operation; unset, it answers a ready default.
class FakeAsyncService : public control::AsyncConfigurationServiceControl {
public:
// The replacement runs with the harness mutex held. It must not lock that mutex again, or call
// another operation of these fakes on the same thread, because std::mutex is not recursive and the
// call would deadlock.
#define SERVERTEST_OP0(n, name, w, R, Ex)                                                          \
    std::function<::qor::tov::future<cc::Result<cc::R>>()> on_##name;                              \
    ::qor::tov::future<cc::Result<cc::R>> name() override {                                        \
        std::lock_guard<std::mutex> lock(harnessMutex());                                         \
        if (on_##name) return on_##name();                                                         \
        return boost::make_ready_future(Defaults<cc::Result<cc::R>>::make(n, #name));              \
    }
// The argument is handed to the replacement unchanged; the default answer ignores it and depends
// on n alone.
#define SERVERTEST_OP1(n, name, w, R, Ex, K1, a1, w1)                                              \
    std::function<::qor::tov::future<cc::Result<cc::R>>(cc::Arg<cc::K1>)> on_##name;               \
    ::qor::tov::future<cc::Result<cc::R>> name(cc::Arg<cc::K1> a1) override {                      \
        std::lock_guard<std::mutex> lock(harnessMutex());                                         \
        if (on_##name) return on_##name(a1);                                                       \
        return boost::make_ready_future(Defaults<cc::Result<cc::R>>::make(n, #name));              \
    }
#define SERVERTEST_OP2(n, name, w, R, Ex, K1, a1, w1, K2, a2, w2)                                  \
    std::function<::qor::tov::future<cc::Result<cc::R>>(cc::Arg<cc::K1>, cc::Arg<cc::K2>)> on_##name; \
    ::qor::tov::future<cc::Result<cc::R>> name(cc::Arg<cc::K1> a1, cc::Arg<cc::K2> a2) override {  \
        std::lock_guard<std::mutex> lock(harnessMutex());                                         \
        if (on_##name) return on_##name(a1, a2);                                                   \
        return boost::make_ready_future(Defaults<cc::Result<cc::R>>::make(n, #name));              \
    }
    // The table picks one of the three macros by argument count, so an operation added there gets
    // its override and its on_ member here without further edits. The macros are undefined
    // afterwards because the next class defines the same names differently.
    TOV_CC_OPERATIONS(SERVERTEST_OP0, SERVERTEST_OP1, SERVERTEST_OP2)
#undef SERVERTEST_OP0
#undef SERVERTEST_OP1
#undef SERVERTEST_OP2
};

// Synchronous service with the same defaults.
class FakeSyncService : public control::ConfigurationServiceControl {
public:
// No future is involved here: the result is returned directly, and an exception thrown by a
// replacement leaves through the call itself. The locking rule is the same as in the asynchronous
// fake.
#define SERVERTEST_OP0(n, name, w, R, Ex)                                      \
    std::function<cc::Result<cc::R>()> on_##name;                              \
    cc::Result<cc::R> name() override {                                        \
        std::lock_guard<std::mutex> lock(harnessMutex());                                         \
        if (on_##name) return on_##name();                                     \
        return Defaults<cc::Result<cc::R>>::make(n, #name);                    \
    }
#define SERVERTEST_OP1(n, name, w, R, Ex, K1, a1, w1)                          \
    std::function<cc::Result<cc::R>(cc::Arg<cc::K1>)> on_##name;              \
    cc::Result<cc::R> name(cc::Arg<cc::K1> a1) override {                     \
        std::lock_guard<std::mutex> lock(harnessMutex());                                         \
        if (on_##name) return on_##name(a1);                                   \
        return Defaults<cc::Result<cc::R>>::make(n, #name);                    \
    }
// Both arguments reach the replacement in declaration order. Since on_ members are read under the
// harness mutex, a test that changes one while requests may be running has to hold that mutex too.
#define SERVERTEST_OP2(n, name, w, R, Ex, K1, a1, w1, K2, a2, w2)              \
    std::function<cc::Result<cc::R>(cc::Arg<cc::K1>, cc::Arg<cc::K2>)> on_##name; \
    cc::Result<cc::R> name(cc::Arg<cc::K1> a1, cc::Arg<cc::K2> a2) override {  \
        std::lock_guard<std::mutex> lock(harnessMutex());                                         \
        if (on_##name) return on_##name(a1, a2);                               \
        return Defaults<cc::Result<cc::R>>::make(n, #name);                    \
    }
    TOV_CC_OPERATIONS(SERVERTEST_OP0, SERVERTEST_OP1, SERVERTEST_OP2)
#undef SERVERTEST_OP0
#undef SERVERTEST_OP1
#undef SERVERTEST_OP2
};

// A service exception with a description, as a client would rethrow it.
template <class Binding>
Binding withDescription(const std::string& description) {
    // The record starts default-constructed and only its description is set, so any other field
    // keeps its default in the resulting exception.
    typename Binding::Record record;
    record.set_description(description);
    return Binding(record);
}

}  // namespace servertest
