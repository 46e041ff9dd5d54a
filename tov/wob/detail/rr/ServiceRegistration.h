#pragma once
// What the server registration entry points of every interface share: the type check of
// the application's implementation, the dispatcher that serves it, and the adapter that
// serves a synchronous implementation through the asynchronous path.
#include <boost/exception_ptr.hpp>
#include <boost/thread/future.hpp>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>

#include "qor/tov/Tov.h"
#include "qor/tov/future.h"
#include "qor/tov/rr/RrEntity.h"
#include "qor/tov/wob/detail/rr/WobServer.h"
#include "tov/TovException.h"

namespace qor::tov::wob::detail::rr {

// Registers a new `Dispatcher` over `implementation` under `serviceName`; throws
// TovException `refusal` (directly) and registers nothing when the implementation is empty
// or not the dispatcher's Service. `tov` is kept by address.
template <class Dispatcher>
void registerAsyncService(WobServer& server, const std::shared_ptr<qor::tov::rr::RrEntity>& implementation,
                          const std::string& serviceName, const std::shared_ptr<qor::tov::Tov>& tov,
                          const char* refusal) {
    using Service = typename Dispatcher::Service;
    auto* service = dynamic_cast<Service*>(implementation.get());
    if (service == nullptr) throw qor::tov::TovException(refusal);
    auto dispatcher =
        std::make_shared<Dispatcher>(&server, std::shared_ptr<Service>(implementation, service), serviceName, &tov);
    server.registerService(serviceName, dispatcher);
}

// A new `Adapter` over the synchronous implementation `implementation`, sharing its
// ownership; TovException `refusal` when it is empty or not a `SyncService`.
template <class Adapter, class SyncService>
std::shared_ptr<qor::tov::rr::RrEntity> adaptSyncService(const std::shared_ptr<qor::tov::rr::RrEntity>& implementation,
                                                         const char* refusal) {
    auto* service = dynamic_cast<SyncService*>(implementation.get());
    if (service == nullptr) throw qor::tov::TovException(refusal);
    return std::make_shared<Adapter>(std::shared_ptr<SyncService>(implementation, service));
}

// The failure being handled, with its type and content unchanged. Boost wraps
// std::current_exception() whatever it is given (boost::current_exception() would cut
// the object down), so it is valid only inside a handler.
inline boost::exception_ptr failureAsThrown() { return boost::exception_ptr(std::current_exception()); }

// An adapter's call: runs `call` at once on the calling thread and returns a ready
// future with its value, or with what `keep()` makes of the failure, called inside the
// handler of whatever `call` threw. Nothing leaves it short of an allocation failure.
template <class R, class Call, class Keep>
qor::tov::future<R> completeNow(Call&& call, Keep&& keep) {
    qor::tov::promise<R> promise;
    try {
        if constexpr (std::is_void_v<R>) {
            call();
            promise.set_value();
        } else {
            promise.set_value(call());
        }
    } catch (...) {
        promise.set_exception(keep());
    }
    return promise.get_future();
}

}  // namespace qor::tov::wob::detail::rr
