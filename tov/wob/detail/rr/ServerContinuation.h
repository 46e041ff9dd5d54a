#pragma once
// How every server entity attaches its reply continuation to the future that its
// implementation returned: on the transport server's task pool, so that the reply
// leaves from the server thread (at once when the future is already complete).
//
// An implementation may complete its future at any time, also after its server is
// destroyed or its registration is gone; doing so must be harmless. boost::future::then
// keeps its executor by reference only, so the continuation shares the pool, which the
// server closes on its way out (a closed pool drops the continuation unrun); and it holds
// its entity weakly, so that it does nothing once the entity is gone. No reply is sent
// then. Holding the entity strongly instead would tie it, and the implementation it
// owns, to a promise that the implementation may keep for ever.
#include <memory>
#include <utility>

#include "qor/tov/future.h"
#include "qor/tov/wob/detail/rr/WobServer.h"
#include "qor/tov/wob/detail/rr/pollable_thread_pool.h"

namespace qor::tov::wob::detail::rr {

using ServerTaskPool = std::shared_ptr<detail::pollable_thread_pool>;

// Take it before the implementation is called: the implementation may destroy the
// server (on its own thread the server is then gone once the call returns).
inline ServerTaskPool serverTaskPool(WobServer& server) { return server.getTaskPool().shared_from_this(); }

// Runs `continuation(entity, readyFuture)` once `result` is ready, on `pool`, if `entity`
// still exists then. The continuation must let nothing escape: what did would stay in
// the future that then() makes, which nobody reads.
template <class Entity, class R, class Continuation>
void attachServerContinuation(qor::tov::future<R>&& result, const ServerTaskPool& pool,
                              const std::shared_ptr<Entity>& entity, Continuation&& continuation) {
    result.then(*pool, [sharedPool = pool, weakEntity = std::weak_ptr<Entity>(entity),
                        run = std::forward<Continuation>(continuation)](qor::tov::future<R> ready) mutable {
        (void)sharedPool;  // held for the executor reference that then() keeps
        if (auto alive = weakEntity.lock()) run(*alive, std::move(ready));
    });
}

}  // namespace qor::tov::wob::detail::rr
