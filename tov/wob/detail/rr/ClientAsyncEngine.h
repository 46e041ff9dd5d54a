#pragma once
// The client engine: the transport object behind every request/reply client. It owns
// the DEALER on which requests leave, takes the transport core's events, matches
// replies to the calls in flight, times calls out and tells connection listeners.
// `Transport` is the transport core; tests put a scripted one in its place.
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <atomic>
#include <boost/exception_ptr.hpp>
#include <boost/thread/concurrent_queues/sync_queue.hpp>
#include <boost/thread/future.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>
#include <zmq.hpp>

#include "opentelemetry/trace/provider.h"
#include "opentelemetry/trace/span.h"
#include "qor/tov/Tov.h"
#include "qor/tov/future.h"
#include "qor/tov/rr/RrEntity.h"
#include "qor/tov/rr/qos/QoS.h"
#include "qor/tov/util/TovUtil.h"
#include "qor/tov/util/tracing/Tracing.h"
#include "qor/tov/wob/detail/Frames.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "qor/tov/wob/detail/WobTovSettings.h"
#include "tov/TovException.h"
#include "tov/wob/detail/UnregisteredWait.h"
#include "tov/wob/detail/binding/Decode.h"
#include "tov/wob/detail/binding/EntityRecycler.h"
#include "tov/wob/detail/rr/ClearableNotificationQueue.h"
#include "tov/wob/detail/rr/DecodedReply.h"
#include "tov/wob/detail/rr/InlineFunction.h"
#include "tov/wob/detail/rr/ReplyExecutor.h"
#include "wob.pb.h"

namespace qor::tov::wob::detail::rr::detail {

template <class Transport, class = void>
struct HasSettings : std::false_type {};
template <class Transport>
struct HasSettings<Transport, std::void_t<decltype(std::declval<const Transport&>().settings().spinBudgetUs)>>
    : std::true_type {};

// The spin budget of a transport's settings; none for a transport without settings.
template <class Transport>
int spinBudgetOf(const Transport& transport) {
    if constexpr (HasSettings<Transport>::value) {
        return transport.settings().spinBudgetUs;
    } else {
        return 0;
    }
}

template <class Intf, class TReq, class TRep, class Transport = qor::tov::wob::detail::WobTov>
class ClientAsyncImpl : public virtual qor::tov::rr::ClientRrEntity,
                        public qor::tov::wob::detail::EventsHandler,
                        public std::enable_shared_from_this<ClientAsyncImpl<Intf, TReq, TRep, Transport>> {
public:
    using QosList = std::vector<std::shared_ptr<qor::tov::rr::qos::QoS>>;
    using Listener = std::function<void(bool)>;
    // A decoded reply, in an object that comes back to the transport's thread for the
    // next reply once nobody holds it.
    using Decoded = std::shared_ptr<DecodedReply<TRep>>;
    // What ends one call in flight, called once: with its decoded reply (error empty),
    // or with the failure that ends the call (reply empty: time-out, cancellation). It
    // runs on the thread that ends the call, with the table's mutex held, so it must only
    // hand the outcome on (queue it on an executor, where the call's result is made);
    // what it throws reaches that thread as a completion of the call's promise would.
    // Room in place for a promise and a pointer.
    using ReplyHandler = InlineFunction<void(Decoded reply, const boost::exception_ptr& error), 48>;

    // Checks the URI, takes a DEALER from the transport and fixes the call time-out.
    // Must be owned by a shared pointer before init() runs.
    ClientAsyncImpl(const std::string& uri, const QosList& qos, const qor::tov::Tov::Properties& properties,
                    const std::shared_ptr<Transport>& transport);
    ClientAsyncImpl(const ClientAsyncImpl&) = delete;
    ClientAsyncImpl& operator=(const ClientAsyncImpl&) = delete;
    ~ClientAsyncImpl() override;

    // Registers with the transport core and waits for REGISTERED; starts the time-out
    // checker when a call time-out is set. A registration that the core refuses (an
    // endpoint that ZeroMQ takes for invalid) fails at once, naming the endpoint and the cause.
    void init();

    // The transport core's callback, on its thread. Always true.
    bool events(std::shared_ptr<zmq::socket_t>& socket, WobTovEvent event) override;

    std::shared_ptr<qor::tov::Tov> getTov() const override;
    qor::tov::future<void> asyncConnect() override;
    std::function<void()> registerConnectionListener(Listener listener) override;
    // Unregisters and waits at most registerWaitMs for UNREGISTERED, after which the
    // transport core holds nothing of the engine; fails the calls in flight. On the core
    // thread it does not wait: the core unregisters only once the current event returns.
    void close() override;
    // What the owner that lets go of the engine does instead: unregisters as the destructor
    // would (no handler, no wait), fails the calls in flight, stops the time-out checker and
    // hands over the engine's share of the transport, for the owner to let go of on its own
    // thread. The transport core may still hold the engine for an event in progress, and
    // then destroys it on its own thread: the engine must not be the transport's last
    // holder there, or the transport would be torn down on that thread, unjoined, racing
    // the end of the process. Listeners are dropped with the engine.
    std::shared_ptr<Transport> closeForOwner();

    // Sends one call; the future is completed by its reply, its time-out or a
    // cancellation. Everything needed of `request` and `span` is used before returning.
    qor::tov::future<TRep> sendRequest(TReq& request, std::shared_ptr<opentelemetry::trace::Span> span, int typeHash);
    // The same, with the outcome handed to `onOutcome` instead of a promise of the raw
    // reply: a stub that completes its own future needs no second future per call.
    void sendRequest(TReq& request, const std::shared_ptr<opentelemetry::trace::Span>& span, int typeHash,
                     ReplyHandler onOutcome);

    // True on the transport core's thread, which alone delivers this client's replies
    // and events: nothing there may wait for them.
    bool onTransportCoreThread() const { return transport->onCoreThread(); }

    // How many calls are in flight, readable from any thread for as long as it is held.
    std::shared_ptr<const std::atomic<int>> callsInFlight() const { return inFlight; }

    // Fails every call in flight with "Client disconnected" and refuses new ones. The
    // owner calls it while the executor that runs the calls' continuations still runs:
    // once that executor is closed a failed call's future could never become ready.
    void failCallsInFlight();

private:
    using Clock = std::chrono::steady_clock;
    using PendingCall = std::tuple<Clock::time_point, ReplyHandler>;

    void checkState() const;
    // Unregisters the reply socket, waiting for UNREGISTERED when `wait`.
    void unregister(bool wait);
    void stopTimeoutChecker();
    // What UNREGISTERED does: the reply socket is let go and the event recorded.
    void recordUnregistered();
    void notifyConnectionChange(bool isConnected);
    bool sendRequestInternal(TReq& request, std::int32_t requestId,
                             const std::shared_ptr<opentelemetry::trace::Span>& span, int typeHash);
    void readData();
    void checkForPendingRequestsTimeout();
    void cancelAllPendingRequests();  // caller holds pendingMutex
    void sendHeartbeat();
    void runTimeoutChecker();
    void erasePending(std::int32_t requestId);

    static constexpr long kNoTimeout = qor::tov::util::kNoReplyTime;

    std::int32_t registerWaitMs = 5000;
    std::int32_t checkPeriodMs = 1000;
    std::string uri;
    QosList qos;
    qor::tov::Tov::Properties properties;
    // Accessed atomically where getTov() may race closeForOwner(), which hands it over.
    std::shared_ptr<Transport> transport;
    log4cplus::Logger logger;
    std::atomic<std::int32_t> requestCounter{0};
    std::mutex sendMutex;
    std::shared_ptr<zmq::socket_t> dealer;
    std::string identity;  // of `dealer`, read once so that close() need not touch the socket
    std::string topicIdFrame;
    std::mutex registrationMutex;
    std::condition_variable registrationCondition;
    // Written on the transport thread under registrationMutex; read there without it.
    std::shared_ptr<zmq::socket_t> replySocket;
    // This client's share in the transport thread's recycler of decoded replies: taken at
    // the first reply, on that thread, and given up once the core holds nothing of this
    // client (at its UNREGISTERED, or when a close has waited for the unregistration).
    typename binding::EntityRecycler<DecodedReply<TRep>>::User recycledReplies;
    std::atomic<std::int32_t> state{0};
    std::int32_t lastEvent = NO_EVENT;
    std::string refusal;  // under registrationMutex: the core's reason, once it refused the registration
    std::mutex pendingMutex;
    std::map<std::int32_t, PendingCall> pendingRequests;
    // The size of pendingRequests, written under pendingMutex, read by waits that spin.
    std::shared_ptr<std::atomic<int>> inFlight = std::make_shared<std::atomic<int>>(0);
    // After every change of pendingRequests, under pendingMutex.
    void countInFlight() { inFlight->store(static_cast<int>(pendingRequests.size()), std::memory_order_relaxed); }
    bool callsRefused = false;  // under pendingMutex
    std::atomic<bool> connected{false};
    std::unique_ptr<boost::promise<void>> connectPromise;
    std::atomic<bool> closingFromDestructor{false};
    std::string wobHeaderFrameMsg;
    std::shared_ptr<ClearableNotificationQueue<Listener>> listeners;
    std::int32_t version;
    std::int64_t callTimeoutMs = kNoTimeout;
    std::future<void> timeoutChecker;
    std::condition_variable checkerCondition;
    std::mutex checkerMutex;
};

// ---- construction and lifecycle -------------------------------------------------

template <class Intf, class TReq, class TRep, class Transport>
ClientAsyncImpl<Intf, TReq, TRep, Transport>::ClientAsyncImpl(const std::string& uri_, const QosList& qos_,
                                                              const qor::tov::Tov::Properties& properties_,
                                                              const std::shared_ptr<Transport>& transport_)
    : uri(uri_),
      qos(qos_),
      properties(properties_),
      transport(transport_),
      logger(log4cplus::Logger::getInstance("qes.tov.wob.client")),
      listeners(std::make_shared<ClearableNotificationQueue<Listener>>()),
      version(static_cast<std::int32_t>(Transport::WOB_VERSION)) {
    checkWobUri(uri, true, false);
    dealer = std::shared_ptr<zmq::socket_t>(transport->createDealer());
    identity = getSocketIdentity(*dealer);

    const auto parsed = boost::urls::parse_uri(uri).value();
    const std::string topicName(parsed.path());
    const std::uint32_t topicIdHash = qor::tov::util::topicNameHash(topicName);
    topicIdFrame = createFrame0(topicIdHash);
    wobHeaderFrameMsg = qor::tov::wob::rr::WobHeader().SerializePartialAsString();

    // A reply-time QoS always wins; the property counts only when none is given, and a
    // property of 0 or less means none (decided before multiplying, which would overflow).
    constexpr long kMaxSeconds = std::numeric_limits<long>::max() / 1000;
    const long seconds = qor::tov::util::getLongProperty(properties, "wob.rr.callTimeoutSec", 0);
    const long fromProperty =
        seconds <= 0 ? 0 : (seconds > kMaxSeconds ? std::numeric_limits<long>::max() : seconds * 1000);
    const long fromQos = qor::tov::util::getReplyTimeQoS(qos);
    callTimeoutMs = (fromQos == kNoTimeout && fromProperty > 0) ? fromProperty : fromQos;

    LOG4CPLUS_TRACE(logger, "ClientAsyncImpl topicName:" << topicName << " topicIdHash:" << topicIdHash
                                                         << " topicIdFrame:" << qor::tov::util::hexStr(topicIdFrame)
                                                         << "Call timeout in milliseconds:" << callTimeoutMs);
}

template <class Intf, class TReq, class TRep, class Transport>
ClientAsyncImpl<Intf, TReq, TRep, Transport>::~ClientAsyncImpl() {
    if (state.load() != 2) {
        closingFromDestructor = true;
        try {
            close();
        } catch (...) {
            // A destructor must not throw; close() has done what it could.
        }
    }
}

template <class Intf, class TReq, class TRep, class Transport>
void ClientAsyncImpl<Intf, TReq, TRep, Transport>::init() {
    LOG4CPLUS_TRACE(logger, "Register ClientAsyncImpl with TOV ");
    std::weak_ptr<EventsHandler> handler = this->shared_from_this();
    transport->registerClient(identity, uri, handler, properties);
    std::string reason;
    {
        std::unique_lock<std::mutex> lock(registrationMutex);
        const auto deadline = Clock::now() + std::chrono::milliseconds(registerWaitMs);
        registrationCondition.wait_until(lock, deadline,
                                         [this] { return lastEvent == REGISTERED || !refusal.empty(); });
        if (lastEvent != REGISTERED && refusal.empty()) {
            LOG4CPLUS_ERROR(logger, "ClientAsyncImpl did not receive registered event");
            throw qor::tov::TovException("ClientAsyncImpl did not receive registered event");
        }
        reason = refusal;
    }
    if (!reason.empty()) {
        // The core held this engine to tell it so; once it answers an unregistration of
        // what it never registered, it has let go, and the owner destroys the engine.
        if (!transport->onCoreThread()) {
            (void)UnregisteredWait::unregisterAndWait(
                [&](std::weak_ptr<EventsHandler>& waiter) { transport->unregisterClient(identity, waiter, nullptr); },
                std::chrono::milliseconds(registerWaitMs));
        }
        const std::string text = "ClientAsyncImpl did not receive registered event: " + reason;
        LOG4CPLUS_ERROR(logger, text);
        throw qor::tov::TovException(text);
    }
    state = 1;
    if (callTimeoutMs != kNoTimeout) {
        timeoutChecker = std::async(std::launch::async, [this] { runTimeoutChecker(); });
    }
}

template <class Intf, class TReq, class TRep, class Transport>
void ClientAsyncImpl<Intf, TReq, TRep, Transport>::runTimeoutChecker() {
    while (state.load() == 1) {
        checkForPendingRequestsTimeout();
        std::unique_lock<std::mutex> lock(checkerMutex);
        const auto deadline = Clock::now() + std::chrono::milliseconds(checkPeriodMs);
        checkerCondition.wait_until(lock, deadline, [this] { return state.load() == 2; });
    }
}

template <class Intf, class TReq, class TRep, class Transport>
void ClientAsyncImpl<Intf, TReq, TRep, Transport>::close() {
    unregister(!closingFromDestructor);
    failCallsInFlight();
    stopTimeoutChecker();
    listeners->clear();
}

template <class Intf, class TReq, class TRep, class Transport>
std::shared_ptr<Transport> ClientAsyncImpl<Intf, TReq, TRep, Transport>::closeForOwner() {
    closingFromDestructor = true;
    unregister(false);
    failCallsInFlight();
    stopTimeoutChecker();
    return std::atomic_exchange(&transport, std::shared_ptr<Transport>());
}

template <class Intf, class TReq, class TRep, class Transport>
void ClientAsyncImpl<Intf, TReq, TRep, Transport>::unregister(bool wait) {
    std::shared_ptr<zmq::socket_t> socket;
    {
        std::lock_guard<std::mutex> lock(registrationMutex);
        socket = replySocket;
    }
    if (!socket || !transport) return;
    // On the core thread the core does the unregistration only after the current event
    // returns: its UNREGISTERED cannot come while this thread waits for it.
    if (!wait || transport->onCoreThread()) {
        transport->unregisterClient(identity, std::weak_ptr<EventsHandler>(), socket);
        return;
    }
    // Answered to a handler of the wait's own: once it has come, the core holds nothing
    // of this engine.
    if (UnregisteredWait::unregisterAndWait(
            [&](std::weak_ptr<EventsHandler>& waiter) { transport->unregisterClient(identity, waiter, socket); },
            std::chrono::milliseconds(registerWaitMs)))
        recordUnregistered();
}

template <class Intf, class TReq, class TRep, class Transport>
void ClientAsyncImpl<Intf, TReq, TRep, Transport>::stopTimeoutChecker() {
    {
        std::lock_guard<std::mutex> lock(checkerMutex);
        state = 2;
    }
    if (timeoutChecker.valid()) {
        checkerCondition.notify_all();
        try {
            timeoutChecker.get();
        } catch (...) {
            // A check that failed only ended the checker early; closing goes on.
        }
    }
}

template <class Intf, class TReq, class TRep, class Transport>
void ClientAsyncImpl<Intf, TReq, TRep, Transport>::recordUnregistered() {
    LOG4CPLUS_TRACE(logger, "UNREGISTERED event received for ClientAsync ");
    // No reply is read after it: what the transport's thread keeps for replies goes, if no
    // other client there needs it.
    recycledReplies.reset();
    {
        std::lock_guard<std::mutex> lock(registrationMutex);
        replySocket.reset();
        lastEvent = UNREGISTERED;
    }
    registrationCondition.notify_one();
}

template <class Intf, class TReq, class TRep, class Transport>
void ClientAsyncImpl<Intf, TReq, TRep, Transport>::failCallsInFlight() {
    ReplyExecutor::DeferWakes deferWakes;
    std::lock_guard<std::mutex> lock(pendingMutex);
    callsRefused = true;
    cancelAllPendingRequests();
}

template <class Intf, class TReq, class TRep, class Transport>
void ClientAsyncImpl<Intf, TReq, TRep, Transport>::checkState() const {
    switch (state.load()) {
        case 2:
            LOG4CPLUS_ERROR(logger, "ClientAsync closed");
            throw qor::tov::IllegalStateException("ClientAsync closed");
        case 0:
            LOG4CPLUS_ERROR(logger, "ClientAsync is not INITIALIZED");
            throw qor::tov::IllegalStateException("ClientAsync is not INITIALIZED");
        default:
            return;
    }
}

// ---- events and connection ------------------------------------------------------

template <class Intf, class TReq, class TRep, class Transport>
bool ClientAsyncImpl<Intf, TReq, TRep, Transport>::events(std::shared_ptr<zmq::socket_t>& socket, WobTovEvent event) {
    switch (event) {
        case POLLER_READABLE:
            LOG4CPLUS_TRACE(logger, "POLLER_READABLE event received for ClientAsync ");
            readData();
            break;
        case REGISTERED: {
            LOG4CPLUS_TRACE(logger, "REGISTERED event received for ClientAsync ");
            {
                std::lock_guard<std::mutex> lock(registrationMutex);
                replySocket = socket;
                lastEvent = REGISTERED;
            }
            // After unlocking: the woken waiter needs the mutex at once.
            registrationCondition.notify_one();
            break;
        }
        case UNREGISTERED:
            recordUnregistered();
            break;
        case REGISTRATION_REFUSED: {
            LOG4CPLUS_TRACE(logger, "REGISTRATION_REFUSED event received for ClientAsync ");
            std::string reason = transport->registrationRefusal();
            {
                std::lock_guard<std::mutex> lock(registrationMutex);
                refusal = reason.empty() ? std::string("registration refused") : std::move(reason);
            }
            registrationCondition.notify_one();
            break;
        }
        case CONNECTED: {
            LOG4CPLUS_TRACE(logger, "CONNECTED event received for ClientAsync ");
            {
                std::lock_guard<std::mutex> lock(pendingMutex);
                connected = true;
                if (connectPromise) {
                    connectPromise->set_value();
                    connectPromise.reset();
                }
            }
            notifyConnectionChange(true);
            break;
        }
        case DISCONNECTED: {
            LOG4CPLUS_TRACE(logger, "DISCONNECTED event received for ClientAsync ");
            {
                ReplyExecutor::DeferWakes deferWakes;
                std::lock_guard<std::mutex> lock(pendingMutex);
                cancelAllPendingRequests();
                connected = false;
            }
            notifyConnectionChange(false);
            break;
        }
        case HEARTBEAT_REQUEST:
            LOG4CPLUS_TRACE(logger, "HEARTBEAT_REQUEST event received for ClientAsync ");
            checkForPendingRequestsTimeout();
            sendHeartbeat();
            break;
        default:
            break;
    }
    return true;
}

template <class Intf, class TReq, class TRep, class Transport>
std::shared_ptr<qor::tov::Tov> ClientAsyncImpl<Intf, TReq, TRep, Transport>::getTov() const {
    // A transport that is no middleware instance has none to hand out.
    if constexpr (std::is_convertible_v<std::shared_ptr<Transport>, std::shared_ptr<qor::tov::Tov>>) {
        return std::atomic_load(&transport);
    } else {
        return {};
    }
}

template <class Intf, class TReq, class TRep, class Transport>
qor::tov::future<void> ClientAsyncImpl<Intf, TReq, TRep, Transport>::asyncConnect() {
    checkState();
    std::lock_guard<std::mutex> lock(pendingMutex);
    if (connectPromise) {
        LOG4CPLUS_WARN(logger, "Connect called with already set promise");
        throw qor::tov::TovException("Connect called with already set promise");
    }
    connectPromise = std::make_unique<boost::promise<void>>();
    auto result = connectPromise->get_future();
    if (connected) {
        connectPromise->set_value();
        connectPromise.reset();
    }
    return result;
}

template <class Intf, class TReq, class TRep, class Transport>
std::function<void()> ClientAsyncImpl<Intf, TReq, TRep, Transport>::registerConnectionListener(Listener listener) {
    return listeners->add(std::move(listener));
}

template <class Intf, class TReq, class TRep, class Transport>
void ClientAsyncImpl<Intf, TReq, TRep, Transport>::notifyConnectionChange(bool isConnected) {
    listeners->visit([isConnected](Listener& listener) { listener(isConnected); });
}

// ---- requests -------------------------------------------------------------------

template <class Intf, class TReq, class TRep, class Transport>
qor::tov::future<TRep> ClientAsyncImpl<Intf, TReq, TRep, Transport>::sendRequest(
    TReq& request, std::shared_ptr<opentelemetry::trace::Span> span, int typeHash) {
    checkState();
    boost::promise<TRep> promise;
    auto result = promise.get_future();
    sendRequest(
        request, span, typeHash,
        ReplyHandler([promise = std::move(promise)](Decoded decoded, const boost::exception_ptr& error) mutable {
            if (decoded) {
                TRep reply;
                reply.CopyFrom(decoded->reply());
                promise.set_value(std::move(reply));
            } else {
                promise.set_exception(error);
            }
        }));
    return result;
}

template <class Intf, class TReq, class TRep, class Transport>
void ClientAsyncImpl<Intf, TReq, TRep, Transport>::sendRequest(TReq& request,
                                                               const std::shared_ptr<opentelemetry::trace::Span>& span,
                                                               int typeHash, ReplyHandler onOutcome) {
    checkState();
    const std::int32_t requestId = requestCounter.fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        // close() may have failed the calls in flight since checkState(); a call
        // entered now would never be completed.
        if (callsRefused) {
            LOG4CPLUS_ERROR(logger, "ClientAsync closed");
            throw qor::tov::IllegalStateException("ClientAsync closed");
        }
        pendingRequests.emplace(requestId, PendingCall(Clock::now(), std::move(onOutcome)));
        countInFlight();
    }
    bool sent = false;
    try {
        sent = sendRequestInternal(request, requestId, span, typeHash);
    } catch (...) {
        // The caller gets no future for this call, so nobody would ever see its entry.
        erasePending(requestId);
        throw;
    }
    if (!sent) {
        erasePending(requestId);
        LOG4CPLUS_ERROR(logger, "Failed to send request, send queue full.");
        throw qor::tov::TovException("Failed to send request, send queue full.");
    }
}

template <class Intf, class TReq, class TRep, class Transport>
void ClientAsyncImpl<Intf, TReq, TRep, Transport>::erasePending(std::int32_t requestId) {
    std::lock_guard<std::mutex> lock(pendingMutex);
    pendingRequests.erase(requestId);
    countInFlight();
}

template <class Intf, class TReq, class TRep, class Transport>
bool ClientAsyncImpl<Intf, TReq, TRep, Transport>::sendRequestInternal(
    TReq& request, std::int32_t requestId, const std::shared_ptr<opentelemetry::trace::Span>& span, int typeHash) {
    request.mutable_header()->Clear();

    qor::tov::wob::rr::WobHeader header;
    header.set_sampleseq(static_cast<std::uint32_t>(requestId));
    header.set_typehash(static_cast<std::uint32_t>(typeHash));
    if (span) {
        auto tracer = opentelemetry::trace::Provider::GetTracerProvider()->GetTracer("WobPublisherCpp", "", "");
        if (tracer) {
            header.set_tracecontext(qor::tov::util::tracing::serializeSpan(span));
        }
    }
    const std::string headerFrame = header.SerializePartialAsString();
    // The encoder caches sizes as int: a larger request would be encoded truncated.
    const std::size_t size = request.ByteSizeLong();
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        LOG4CPLUS_ERROR(logger, "Request too large to encode: " << size << " bytes");
        throw qor::tov::TovException("Request too large to encode");
    }
    // Encoded once, straight into the message that is sent. Required fields are not
    // checked: an incomplete entity still goes out and the server reports it.
    zmq::message_t body(size);
    request.SerializeWithCachedSizesToArray(static_cast<std::uint8_t*>(body.data()));

    std::lock_guard<std::mutex> lock(sendMutex);
    try {
        if (!dealer->send(zmq::buffer(topicIdFrame), zmq::send_flags::sndmore | zmq::send_flags::dontwait)) {
            return false;
        }
    } catch (const zmq::error_t& e) {
        LOG4CPLUS_ERROR(logger, "ClientAsync sending first fragment (topicIdFrame) failed: code:" << e.num() << " msg:"
                                                                                                  << e.what());
        return false;
    }
    try {
        if (!dealer->send(zmq::buffer(headerFrame), zmq::send_flags::sndmore | zmq::send_flags::dontwait) ||
            !dealer->send(body, zmq::send_flags::dontwait)) {
            return false;
        }
    } catch (const zmq::error_t& e) {
        LOG4CPLUS_ERROR(logger, "ClientAsync sending wobHeaderFrame and wobRequest failed: code:" << e.num() << " msg:"
                                                                                                  << e.what());
        return false;
    }
    return true;
}

template <class Intf, class TReq, class TRep, class Transport>
void ClientAsyncImpl<Intf, TReq, TRep, Transport>::readData() {
    // Only this thread writes replySocket, so it is read here without the lock.
    zmq::socket_t* socket = replySocket.get();
    if (socket == nullptr) {
        return;
    }
    try {
        const std::string topicFrame = readFrame(*socket);
        if (topicFrame.size() <= 7) {
            LOG4CPLUS_WARN(logger, "ClientAsync: expecting topic id frame to be at least 8 bytes ");
            discardFrames(*socket);
            return;
        }
        const std::uint32_t topicId = getFrame0TopicId(topicFrame);
        const std::uint32_t frameVersion = getFrame0Version(topicFrame);
        LOG4CPLUS_TRACE(logger, "Wob ClientAsync: Got topicId = " << topicId << " version=" << frameVersion);
        if (frameVersion != static_cast<std::uint32_t>(version)) {
            LOG4CPLUS_ERROR(logger, "Wob ClientAsync: VERSION MISMATCH!!!!!");
            discardFrames(*socket);
            ReplyExecutor::DeferWakes deferWakes;
            std::lock_guard<std::mutex> lock(pendingMutex);
            cancelAllPendingRequests();
            return;
        }
        if (!getSocketHasRcvMore(*socket)) {
            LOG4CPLUS_WARN(logger, "Malformed message received, missing frames.");
            return;
        }
        qor::tov::wob::rr::WobHeader header;
        const zmq::message_t headerFrame = receiveFrame(*socket);
        if (!binding::decode(header, headerFrame.data(), headerFrame.size())) {
            LOG4CPLUS_WARN(logger, "Parsing wobHeader failed for ASyncClient socket");
            discardFrames(*socket);
            return;
        }
        if (!getSocketHasRcvMore(*socket)) {
            LOG4CPLUS_WARN(logger, "Malformed message received, missing frames.");
            return;
        }
        if (!header.has_sampleseq()) {
            LOG4CPLUS_WARN(logger, "Malformed header received (missing sample seq).");
            discardFrames(*socket);
            return;
        }
        const auto requestId = static_cast<std::int32_t>(header.sampleseq());

        zmq::message_t body;
        if (!socket->recv(body, zmq::recv_flags::none)) {
            return;
        }
        // Frames past the third would otherwise be read as the start of the next reply.
        if (body.more()) {
            discardFrames(*socket);
        }
        // Into an object that an earlier reply's holder let go of: nothing of it is
        // allocated here for a reply that fits the object's block.
        Decoded decoded = recycledReplies.take();
        if (!decoded->decode(body)) {
            LOG4CPLUS_WARN(logger, "Reply not recognized for ASyncClient socket. Ignoring reply!");
            return;
        }

        // Completed under the mutex (close() must find every call either in the table
        // or queued on the executor), but its executor is woken after unlocking.
        ReplyExecutor::DeferWakes deferWakes;
        std::lock_guard<std::mutex> lock(pendingMutex);
        auto entry = pendingRequests.find(requestId);
        if (entry != pendingRequests.end()) {
            // Out of the table first: if completing throws, no satisfied promise is
            // left behind for the time-out check to complete a second time.
            auto call = pendingRequests.extract(entry);
            countInFlight();
            std::get<1>(call.mapped())(std::move(decoded), boost::exception_ptr());
        }
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger, "Failed to process reply. msg:" << e.what());
        try {
            discardFrames(*socket);
        } catch (const std::exception&) {
            // The socket itself failed; there is nothing left to drop.
        }
    }
}

template <class Intf, class TReq, class TRep, class Transport>
void ClientAsyncImpl<Intf, TReq, TRep, Transport>::checkForPendingRequestsTimeout() {
    const auto now = Clock::now();
    // A time-out too large for the clock's range never expires.
    const auto timeout =
        callTimeoutMs >=
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max() / 2).count()
            ? std::chrono::nanoseconds::max()
            : std::chrono::nanoseconds(std::chrono::milliseconds(callTimeoutMs));
    ReplyExecutor::DeferWakes deferWakes;
    std::lock_guard<std::mutex> lock(pendingMutex);
    for (auto entry = pendingRequests.begin(); entry != pendingRequests.end();) {
        if (now - std::get<0>(entry->second) > timeout) {
            auto call = pendingRequests.extract(entry++);
            countInFlight();
            try {
                std::get<1>(call.mapped())(nullptr, boost::copy_exception(qor::tov::TimeoutException("timeout")));
            } catch (const boost::concurrent::sync_queue_is_closed&) {
                // The continuation's executor is gone; the call is over all the same.
            }
        } else {
            ++entry;
        }
    }
}

template <class Intf, class TReq, class TRep, class Transport>
void ClientAsyncImpl<Intf, TReq, TRep, Transport>::cancelAllPendingRequests() {
    LOG4CPLUS_INFO(logger, "Cancel " << pendingRequests.size() << " pending requests. ");
    auto calls = std::move(pendingRequests);
    pendingRequests.clear();
    countInFlight();
    for (auto& call : calls) {
        try {
            std::get<1>(call.second)(nullptr, boost::copy_exception(qor::tov::TovException("Client disconnected")));
        } catch (...) {
            // One call that cannot be completed must not keep the others pending.
        }
    }
}

template <class Intf, class TReq, class TRep, class Transport>
void ClientAsyncImpl<Intf, TReq, TRep, Transport>::sendHeartbeat() {
    if (state.load() != 1 || !connected.load()) {
        return;
    }
    std::lock_guard<std::mutex> lock(sendMutex);
    try {
        // A full send queue drops the answer silently; the core asks again.
        if (dealer->send(zmq::buffer(topicIdFrame), zmq::send_flags::sndmore | zmq::send_flags::dontwait) &&
            dealer->send(zmq::buffer(wobHeaderFrameMsg), zmq::send_flags::dontwait)) {
            LOG4CPLUS_TRACE(logger, "ClientAsync sent heartbeat back to TOV");
        }
    } catch (const zmq::error_t& e) {
        LOG4CPLUS_ERROR(logger,
                        "AsyncClient heart beat: sending heartbeat (topicIdFrame, wobHeaderFrameMsg) failed: code:"
                            << e.num() << " msg:" << e.what());
    }
}

}  // namespace qor::tov::wob::detail::rr::detail
