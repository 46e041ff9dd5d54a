#pragma once
// The part of every request/reply client that the application holds: it owns the
// client engine and the reply executor, one thread on which every reply continuation
// of the client's calls runs (never the transport core's thread).
//
// Threads of callbacks: reply continuations run on the executor, which alone completes
// this client's futures, so a continuation must not wait for another call of the same
// client. Connection listeners (and asyncConnect's future) are run and completed on the
// transport core's thread, where no wait for that transport can end: a synchronous call
// of a client of that transport fails there at once (see SyncClient.h and
// docs/transport.md).
#include <atomic>
#include <boost/exception_ptr.hpp>
#include <boost/thread/concurrent_queues/sync_queue.hpp>
#include <boost/thread/future.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "opentelemetry/trace/span.h"
#include "qor/tov/Tov.h"
#include "qor/tov/future.h"
#include "qor/tov/rr/RrEntity.h"
#include "qor/tov/rr/qos/QoS.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "tov/TovException.h"
#include "tov/wob/detail/rr/ClientAsyncEngine.h"
#include "tov/wob/detail/rr/ReplyExecutor.h"

namespace qor::tov::wob::detail::rr {

template <class Intf, class TReq, class TRep, class Transport = qor::tov::wob::detail::WobTov>
class ClientAsyncImpl : public virtual qor::tov::rr::ClientRrEntity,
                        public std::enable_shared_from_this<ClientAsyncImpl<Intf, TReq, TRep, Transport>> {
public:
    using Engine = detail::ClientAsyncImpl<Intf, TReq, TRep, Transport>;
    using QosList = std::vector<std::shared_ptr<qor::tov::rr::qos::QoS>>;

    // Builds and registers the engine (waiting up to 5000 ms for REGISTERED), then
    // starts the executor thread. On failure nothing is left running.
    ClientAsyncImpl(const std::string& uri, const QosList& qos, const qor::tov::Tov::Properties& properties,
                    const std::shared_ptr<Transport>& transport)
        : engine(std::make_shared<Engine>(uri, qos, properties, transport)),
          sharedExecutor(std::make_shared<detail::ReplyExecutor>(
              detail::spinBudgetOf(*transport),
              // Spins only while a reply can come: never for an idle client.
              [inFlight = engine->callsInFlight()] { return inFlight->load(std::memory_order_relaxed) > 0; })),
          executor(*sharedExecutor) {
        engine->init();
        // The thread shares the executor: closed from one of its own continuations, the
        // client is gone before the thread has run the rest of the queue.
        executorThread = std::thread([loop = sharedExecutor] { loop->loop(); });
    }
    ClientAsyncImpl(const ClientAsyncImpl&) = delete;
    ClientAsyncImpl& operator=(const ClientAsyncImpl&) = delete;

    ~ClientAsyncImpl() override {
        shutdown();
        executor.close();
    }

    qor::tov::future<TRep> sendRequest(TReq& request, std::shared_ptr<opentelemetry::trace::Span> span, int typeHash) {
        return engineOrThrow()->sendRequest(request, std::move(span), typeHash);
    }

    std::shared_ptr<qor::tov::Tov> getTov() const override {
        auto current = std::atomic_load(&engine);
        return current ? current->getTov() : nullptr;
    }

    qor::tov::future<void> asyncConnect() override { return engineOrThrow()->asyncConnect(); }

    // True on the core thread of the client's transport, where no wait for a reply or an
    // event of this client can end (false once closed: every call then fails anyway).
    bool onTransportCoreThread() const {
        auto current = std::atomic_load(&engine);
        return current && current->onTransportCoreThread();
    }

    // After close() there is no engine to tell anyone anything: the listener is
    // dropped and its remover does nothing.
    std::function<void()> registerConnectionListener(std::function<void(bool)> listener) override {
        auto current = std::atomic_load(&engine);
        if (!current) {
            return [] {};
        }
        return current->registerConnectionListener(std::move(listener));
    }

    // The first call drops the engine, closes the executor and joins its thread, after
    // the continuations still queued have run; later calls return at once. Called from
    // one of the client's own continuations, it leaves the executor thread to run the
    // rest of the queue and end on its own.
    void close() override { shutdown(); }

protected:
    // Sends one call whose future the executor completes with `Decode::decode(reply)`,
    // or with the failure that ended the call (time-out, cancellation), unchanged. What
    // decoding throws becomes the future's exception, as a continuation's would. Costs
    // one future per call, where a continuation attached to the raw reply's future costs
    // two and a continuation state.
    template <class Decode>
    qor::tov::future<typename Decode::Result> sendCall(TReq& request,
                                                       const std::shared_ptr<opentelemetry::trace::Span>& span,
                                                       int typeHash) {
        using Result = typename Decode::Result;
        static_assert(detail::ExecutorTask::fitsInline<DecodeTask<Decode>>(), "queueing a reply would allocate");
        auto current = engineOrThrow();
        boost::promise<Result> promise;
        auto result = promise.get_future();
        // The executor outlives every handler: close() ends the calls in flight, which
        // queues their outcomes, before it closes the executor. A call that close()
        // overtakes is either refused by the engine before anything is sent, or already
        // in its table, and then sent and ended by close() with the engine's failure. It
        // must not be refused after that: its caller would take "closed" for "not run"
        // and might run it twice.
        current->sendRequest(request, span, typeHash,
                             typename Engine::ReplyHandler(
                                 [executor = &executor, promise = std::move(promise)](
                                     typename Engine::Decoded reply, const boost::exception_ptr& error) mutable {
                                     executor->submit(DecodeTask<Decode>{std::move(reply), error, std::move(promise)});
                                 }));
        return result;
    }

private:
    // One call's outcome on the executor: decoded there, into the call's own promise.
    template <class Decode>
    struct DecodeTask {
        typename Engine::Decoded reply;
        boost::exception_ptr error;
        boost::promise<typename Decode::Result> promise;

        void operator()() {
            if (error) {
                promise.set_exception(error);
                return;
            }
            try {
                // What the result keeps of the reply, the decoding copies: the reply goes
                // back to the transport's thread.
                if constexpr (std::is_void_v<typename Decode::Result>) {
                    Decode::decode(reply->reply());
                    promise.set_value();
                } else {
                    promise.set_value(Decode::decode(reply->reply()));
                }
            } catch (...) {
                // As a continuation's failure is kept: boost::current_exception().
                promise.set_exception(boost::current_exception());
            }
        }
    };

    std::shared_ptr<Engine> engineOrThrow() const {
        auto current = std::atomic_load(&engine);
        if (!current) {
            throw qor::tov::IllegalStateException("ClientAsync closed");
        }
        return current;
    }

    void shutdown() {
        if (closed.exchange(true)) {
            return;
        }
        // Let go of on this thread, last: the transport core may hold the engine a little
        // longer (an event in progress) and destroy it on its own thread, which must then
        // not be where the transport goes too.
        std::shared_ptr<Transport> transport;
        auto last = std::atomic_exchange(&engine, std::shared_ptr<Engine>());
        if (last) {
            // While the executor still runs: calls failed after the executor closed would
            // leave their callers waiting for ever.
            transport = last->closeForOwner();
            last.reset();
        }
        executor.close();
        if (executorThread.joinable()) {
            if (executorThread.get_id() == std::this_thread::get_id()) {
                // Inside one of this client's continuations: the thread cannot wait for
                // itself; it finishes the queue once the continuation returns.
                executorThread.detach();
            } else {
                executorThread.join();
            }
        }
    }

    std::shared_ptr<Engine> engine;                         // accessed atomically: close() races the callers
    std::shared_ptr<detail::ReplyExecutor> sharedExecutor;  // with the executor thread
    std::thread executorThread;
    std::atomic<bool> closed{false};

protected:
    // The executor of every reply continuation (sendCall queues them there).
    detail::ReplyExecutor& executor;
};

}  // namespace qor::tov::wob::detail::rr
