#pragma once
// Serves a synchronous implementation of the configuration-control interface
// through the asynchronous one: every call runs at once and returns a ready future.
#include <boost/exception_ptr.hpp>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "ServiceExceptions.h"
#include "qor/config/service/control/ConfigurationControl.h"
#include "qor/tov/future.h"
#include "tov/TovException.h"
#include "tov/wob/detail/rr/ServiceRegistration.h"

namespace qor::config::service::control {

namespace adapter_detail {

// Operations that declare no service exception; never thrown, so its clause never matches.
struct None {};

// The stored copy of a declared exception is its binding: a plain copy of the
// declared class would keep only the attribute block, and so would drop the
// description of a binding or of an application subclass that overrides
// getDescription(). The binding reads the description through that virtual.
#define TOV_CC_KEEP_DESCRIPTION(Name, outField) \
    inline wob::Name##Impl keepDescription(const Name& e) { return wob::Name##Impl(e); }
TOV_CC_EXCEPTIONS(TOV_CC_KEEP_DESCRIPTION)
#undef TOV_CC_KEEP_DESCRIPTION
inline None keepDescription(const None& e) { return e; }

// What the future holds for a failure of the implementation, sorted by the first
// matching clause; called inside the handler of what `call` threw.
template <class Declared>
boost::exception_ptr keepFailure() {
    try {
        throw;
    } catch (const Declared& e) {
        return boost::copy_exception(keepDescription(e));
    } catch (const ::qor::tov::TovException& e) {
        // Only the text the exception was built with; its class and what() override stay here.
        return boost::copy_exception(::qor::tov::TovException(e.std::runtime_error::what()));
    } catch (const std::exception&) {
        return boost::copy_exception(std::exception());
    } catch (...) {
        return ::qor::tov::wob::detail::rr::failureAsThrown();
    }
}

template <class Declared, class R, class Call>
::qor::tov::future<R> complete(Call&& call) {
    return ::qor::tov::wob::detail::rr::completeNow<R>(std::forward<Call>(call), keepFailure<Declared>);
}

}  // namespace adapter_detail

class AsyncConfigurationServiceControlImplWrapper : public virtual AsyncConfigurationServiceControl {
public:
    explicit AsyncConfigurationServiceControlImplWrapper(std::shared_ptr<ConfigurationServiceControl> implementation)
        : m_implementation(std::move(implementation)) {}
    AsyncConfigurationServiceControlImplWrapper(const AsyncConfigurationServiceControlImplWrapper&) = delete;
    AsyncConfigurationServiceControlImplWrapper& operator=(const AsyncConfigurationServiceControlImplWrapper&) = delete;
    ~AsyncConfigurationServiceControlImplWrapper() override = default;

private:
    // The table names an operation without a declared exception `None`.
    using None = adapter_detail::None;

public:
#define TOV_CC_WRAP_OP0(n, name, wire, R, Ex)                                                             \
    ::qor::tov::future<cc::Result<cc::R>> name() override {                                               \
        return adapter_detail::complete<Ex, cc::Result<cc::R>>([&] { return m_implementation->name(); }); \
    }
#define TOV_CC_WRAP_OP1(n, name, wire, R, Ex, K1, a1, w1)                                                   \
    ::qor::tov::future<cc::Result<cc::R>> name(cc::Arg<cc::K1> a1) override {                               \
        return adapter_detail::complete<Ex, cc::Result<cc::R>>([&] { return m_implementation->name(a1); }); \
    }
#define TOV_CC_WRAP_OP2(n, name, wire, R, Ex, K1, a1, w1, K2, a2, w2)                                           \
    ::qor::tov::future<cc::Result<cc::R>> name(cc::Arg<cc::K1> a1, cc::Arg<cc::K2> a2) override {               \
        return adapter_detail::complete<Ex, cc::Result<cc::R>>([&] { return m_implementation->name(a1, a2); }); \
    }
    TOV_CC_OPERATIONS(TOV_CC_WRAP_OP0, TOV_CC_WRAP_OP1, TOV_CC_WRAP_OP2)
#undef TOV_CC_WRAP_OP0
#undef TOV_CC_WRAP_OP1
#undef TOV_CC_WRAP_OP2

private:
    std::shared_ptr<ConfigurationServiceControl> m_implementation;  // never null
};

}  // namespace qor::config::service::control
