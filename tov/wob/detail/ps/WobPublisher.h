#pragma once
// The publisher of one entity type: the transport object behind every publisher. It
// owns a DEALER from the transport core and sends each sample on it as one three-frame
// message (topic-id frame, WobHeader, entity encoding), retrying refused sends with
// back-off until the call's deadline; on the transport core's thread, where only the
// core could take what the dealer holds, a refused send fails at once. Its instance
// publishers (WobInstancePublisher) send through it; the application holds it through
// WobPublisherDelegator.
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <atomic>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <zmq.hpp>

#include "qor/tov/Tov.h"
#include "qor/tov/ps/Publisher.h"
#include "qor/tov/util/TovUtil.h"
#include "qor/tov/wob/detail/Frames.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "tov/TovException.h"
#include "tov/ps/queue/detail/SaturatingTime.h"
#include "tov/wob/detail/ps/WobBasePubSub.h"
#include "wob.pb.h"

namespace qor::tov::wob::detail::ps {

template <class T, class ST>
class WobInstancePublisher;
template <class T, class ST>
class WobPublisherDelegator;

// The binding behind `value`; IllegalStateException (logged on `logger`) for any other
// implementation of T, which has none of the binding's operations.
template <class T, class ST>
const ST& obtainImpl(const T& value, log4cplus::Logger& logger);

// A new, empty entity: the binding with a new wire message of its own.
template <class T, class ST>
std::shared_ptr<T> createDataEntityInternal() {
    return std::make_shared<ST>();
}

template <class T, class ST>
class WobPublisher : private WobBasePubSub<T, ST>,
                     public qor::tov::ps::Publisher<T>,
                     public qor::tov::wob::detail::EventsHandler,
                     public std::enable_shared_from_this<WobPublisher<T, ST>> {
    using Base = WobBasePubSub<T, ST>;

public:
    using QosList = typename Base::QosList;

    // Checks and parses the URI and takes a DEALER; registers nothing. Must be owned by
    // a shared pointer before init() runs.
    WobPublisher(const std::string& uri, const QosList& qos, const qor::tov::Tov::Properties& properties,
                 const std::shared_ptr<WobTov>& middleware);
    // Closes a publisher that is not closed yet, without waiting for UNREGISTERED.
    ~WobPublisher() override;

    // Registers, waits at most 5000 ms for REGISTERED, then sleeps the slow-joiner delay.
    // A registration that the core refuses (the port taken) fails at once, naming the
    // endpoint and the cause.
    void init();
    // The transport core's callback: records REGISTERED, UNREGISTERED and a refusal. Always true.
    bool events(std::shared_ptr<zmq::socket_t>& socket, WobTovEvent event) override;

    std::shared_ptr<qor::tov::Tov> getTov() const override;
    // Instance publishers are made only by the delegator: always IllegalStateException.
    std::unique_ptr<qor::tov::ps::InstancePublisher<T>> createInstancePublisher(const T& value) override;
    void publish(const T& value, const std::chrono::milliseconds& timeout) override;
    void publish(double timestamp, const T& value, const std::chrono::milliseconds& timeout) override;
    std::shared_ptr<T> createDataEntity() override;
    // Unregisters, closes the instance publishers, then waits at most 5000 ms for
    // UNREGISTERED without the publish lock (on the core thread it has come already).
    // Publishing is refused from the unregistration on; later calls return at once.
    void close() override;

    // The whole publish operation; with a null `timestamp` the call's start instant is
    // the sample's source time. Returns once the three frames are with the socket. An
    // entity lacking required fields is refused (TovException naming them), nothing sent.
    void internalPublish(const double* timestamp, const T& value, const std::chrono::milliseconds& timeout);

protected:
    // Protected, not private, so that a test can look in (start the sequence near its
    // wrap, read its dealer's state).
    std::int32_t topicIdHash = 0;
    const std::uint32_t typeHash = T::typeHash;
    std::string topicIdFrame;
    std::string endpoint;
    log4cplus::Logger publisherLogger;
    std::atomic<bool> closingFromDtor{false};
    std::unique_ptr<zmq::socket_t> dealer;
    std::uint32_t sequence = 0;  // under publishMutex
    // Held for a whole publish call (back-off included) and for close()'s unregistration,
    // never while a thread waits for an event of the core.
    std::mutex publishMutex;
    // A back-off waits on backOffCondition, and gives up as soon as the core thread waits
    // for publishMutex or an instance publisher's lock (coreThreadWaiting, under
    // backOffMutex): the dealer it waits to drain is drained by that very thread.
    std::mutex backOffMutex;
    std::condition_variable backOffCondition;
    int coreThreadWaiting = 0;
    std::list<WobInstancePublisher<T, ST>*> instancePublishers;  // not owned
    std::mutex instancesMutex;

private:
    friend class WobInstancePublisher<T, ST>;
    friend class WobPublisherDelegator<T, ST>;

    // Where the next attempt of a sample starts. Header or Entity: the socket holds the
    // first frames of the message, so the next attempt finishes it rather than start one.
    enum class Next { TopicIdFrame, Header, Entity, Done };
    Next sendFrames(Next next, const std::string& headerBytes, zmq::message_t& entityFrame);
    // Ends a message that the call gives up on with frames that make it one malformed
    // message (two or four frames), which every reader drops.
    void abandonMessage(Next next) noexcept;
    // Throws TovException naming the entity type and the required fields it lacks.
    template <class Message>
    [[noreturn]] void refuseIncomplete(const Message& message);
    // Locks publishMutex, or an instance publisher's lock, which a publish in back-off
    // holds too; on the core thread such a back-off gives up first.
    void lockPublishing(std::unique_lock<std::mutex>& lock, bool onCoreThread);
    // Sleeps `ms`; false when cut short because the core thread waits for a lock it holds.
    bool backOff(std::int64_t ms);
};

// ---- construction and registration --------------------------------------------------

template <class T, class ST>
WobPublisher<T, ST>::WobPublisher(const std::string& uri_, const QosList& qos_,
                                  const qor::tov::Tov::Properties& properties_,
                                  const std::shared_ptr<WobTov>& middleware_)
    : Base(uri_, qos_, properties_, middleware_),
      publisherLogger(log4cplus::Logger::getInstance("qes.tov.wob.publisher")) {
    checkWobUri(this->uri, true, true);
    const auto parsed = boost::urls::parse_uri(this->uri).value();
    const std::string topicName(parsed.encoded_path());
    topicIdHash = static_cast<std::int32_t>(qor::tov::util::topicNameHash(topicName));
    topicIdFrame = createFrame0(static_cast<std::uint32_t>(topicIdHash));
    endpoint = "tcp://" + std::string(parsed.encoded_authority());
    this->entityState = Base::INITIALIZING;
    // Made last, after every check of the URI, so that a rejected URI leaves no socket.
    dealer = this->middleware->createDealer();
    LOG4CPLUS_TRACE(publisherLogger,
                    "WobPublisher topicName:" << topicName << " topicIdHash:" << topicIdHash
                                              << " topicIdFrame:" << qor::tov::util::hexStr(topicIdFrame));
}

template <class T, class ST>
void WobPublisher<T, ST>::init() {
    LOG4CPLUS_TRACE(publisherLogger, "Register WobPublisher with TOV ");
    std::weak_ptr<EventsHandler> handler = this->shared_from_this();
    const std::string identity = getSocketIdentity(*dealer);
    this->middleware->registerPublisher(endpoint, identity, handler, this->properties);
    if (!this->waitForEvent(REGISTERED)) {
        this->failRegistration("WobPublisher did not receive registered event", publisherLogger,
                               [&](std::weak_ptr<EventsHandler>& waiter) {
                                   this->middleware->unregisterPublisher(endpoint, identity, waiter);
                               });
    }
    const long delayMs = qor::tov::util::getLongProperty(this->properties, "wob.ps.slowJoinerDelayMs", 0);
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    this->entityState = Base::INITIALIZED;
}

template <class T, class ST>
bool WobPublisher<T, ST>::events(std::shared_ptr<zmq::socket_t>&, WobTovEvent event) {
    switch (event) {
        case REGISTERED:
            LOG4CPLUS_TRACE(publisherLogger, "REGISTERED event received for WobPublisher ");
            this->recordEvent(REGISTERED);
            break;
        case UNREGISTERED:
            LOG4CPLUS_TRACE(publisherLogger, "UNREGISTERED event received for WobPublisher ");
            this->recordEvent(UNREGISTERED);
            break;
        case REGISTRATION_REFUSED:
            LOG4CPLUS_TRACE(publisherLogger, "REGISTRATION_REFUSED event received for WobPublisher ");
            this->recordRefusal();
            break;
        default:
            break;
    }
    return true;
}

template <class T, class ST>
std::shared_ptr<qor::tov::Tov> WobPublisher<T, ST>::getTov() const {
    return this->middleware;
}

template <class T, class ST>
std::shared_ptr<T> WobPublisher<T, ST>::createDataEntity() {
    this->checkState();
    return createDataEntityInternal<T, ST>();
}

template <class T, class ST>
std::unique_ptr<qor::tov::ps::InstancePublisher<T>> WobPublisher<T, ST>::createInstancePublisher(const T&) {
    throw qor::tov::IllegalStateException("Not implemented");
}

// ---- publishing ------------------------------------------------------------------------

template <class T, class ST>
const ST& obtainImpl(const T& value, log4cplus::Logger& logger) {
    if (const auto* impl = dynamic_cast<const ST*>(&value)) return *impl;
    LOG4CPLUS_ERROR(logger, "data type for instance or value is incorrect. Not a Wob supported type");
    throw qor::tov::IllegalStateException("data type for instance or value is incorrect. Not a Wob supported type");
}

template <class T, class ST>
void WobPublisher<T, ST>::publish(const T& value, const std::chrono::milliseconds& timeout) {
    internalPublish(nullptr, value, timeout);
}

template <class T, class ST>
void WobPublisher<T, ST>::publish(double timestamp, const T& value, const std::chrono::milliseconds& timeout) {
    internalPublish(&timestamp, value, timeout);
}

template <class T, class ST>
void WobPublisher<T, ST>::internalPublish(const double* timestamp, const T& value,
                                          const std::chrono::milliseconds& timeout) {
    using Clock = std::chrono::system_clock;
    this->checkState();
    if (timeout.count() < 0) {
        LOG4CPLUS_ERROR(publisherLogger, "negative timeout given to publish");
        throw qor::tov::TovException("negative timeout given to publish");
    }
    // Where nothing but the core thread could take what the dealer holds, no attempt may
    // wait for it: that thread is this one.
    const bool onCoreThread = this->middleware->onCoreThread();
    std::unique_lock<std::mutex> lock(publishMutex, std::defer_lock);
    lockPublishing(lock, onCoreThread);
    // A close() that got the lock first has unregistered the dealer: nothing sent now
    // would reach a subscriber.
    this->checkState();
    const auto start = Clock::now();
    // Saturated: "wait for ever" must not wrap round to a deadline in the past.
    const auto deadline = qor::tov::ps::queue::detail::saturatingDeadline<Clock>(start, timeout);

    const auto startNs = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
    qor::tov::wob::rr::WobHeader header;
    header.set_topicidhash(static_cast<std::uint32_t>(topicIdHash));
    header.set_typehash(typeHash);
    header.set_sourcetimestamp(timestamp ? *timestamp : static_cast<double>(startNs) / 1e9);
    header.set_sampleseq(sequence++);
    std::string headerBytes;
    header.SerializeToString(&headerBytes);
    const ST& impl = obtainImpl<T, ST>(value, publisherLogger);
    // No subscriber could decode an entity without all its required fields: refused
    // before anything is sent (the encoding itself does not check them).
    if (!impl.m_message->IsInitialized()) refuseIncomplete(*impl.m_message);

    Next next = Next::TopicIdFrame;
    // Whatever way the call leaves, no half-sent message stays open on the socket.
    struct OpenMessage {
        WobPublisher& publisher;
        const Next& next;
        ~OpenMessage() {
            if (next != Next::TopicIdFrame && next != Next::Done) publisher.abandonMessage(next);
        }
    } openMessage{*this, next};

    std::int64_t backOffMs = 1;
    auto lastReading = start;
    for (;;) {
        zmq::message_t entityFrame;
        if (!impl.toByteArray(entityFrame)) {
            LOG4CPLUS_ERROR(publisherLogger, "Wob data entity failed to serialize");
            throw qor::tov::TovException("Wob data entity failed to serialize");
        }
        next = sendFrames(next, headerBytes, entityFrame);
        if (next == Next::Done) return;
        const std::int64_t leftMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - lastReading).count();
        if (leftMs <= 0 || onCoreThread || !backOff(std::min(leftMs, backOffMs)))
            throw qor::tov::TimeoutException("timeout");
        if (backOffMs < leftMs) backOffMs *= 2;
        lastReading = Clock::now();
        if (lastReading > deadline) throw qor::tov::TimeoutException("timeout");
    }
}

// One attempt: sends from `next` on, stopping at the first frame that the socket
// refuses (would block) or fails (ZeroMQ error); returns where the next attempt resumes.
template <class T, class ST>
typename WobPublisher<T, ST>::Next WobPublisher<T, ST>::sendFrames(Next next, const std::string& headerBytes,
                                                                   zmq::message_t& entityFrame) {
    constexpr auto more = zmq::send_flags::sndmore | zmq::send_flags::dontwait;
    if (next == Next::TopicIdFrame) {
        LOG4CPLUS_TRACE(publisherLogger,
                        "Publisher's dealer socket sending topicIdFrame:" << qor::tov::util::hexStr(topicIdFrame));
        try {
            // Refused, nothing of the sample is on the socket: the attempt failed whole.
            if (!dealer->send(zmq::buffer(topicIdFrame), more)) {
                LOG4CPLUS_ERROR(publisherLogger, "Sending first fragment (topicIdFrame) failed: code:"
                                                     << EAGAIN << " msg:" << zmq_strerror(EAGAIN));
                return next;
            }
        } catch (const zmq::error_t& e) {
            LOG4CPLUS_ERROR(publisherLogger,
                            "Sending first fragment (topicIdFrame) failed: code:" << e.num() << " msg:" << e.what());
            return next;
        }
        next = Next::Header;
    }
    try {
        if (next == Next::Header) {
            LOG4CPLUS_TRACE(publisherLogger, "Publisher's dealer socket sending wobHeaderFrameMsg:"
                                                 << qor::tov::util::hexStr(headerBytes));
            if (!dealer->send(zmq::buffer(headerBytes), more)) {
                LOG4CPLUS_ERROR(publisherLogger, "Sending wobHeaderFrame and wobDataEntity failed: code:"
                                                     << EAGAIN << " msg:" << zmq_strerror(EAGAIN));
                return next;
            }
            next = Next::Entity;
        }
        LOG4CPLUS_TRACE(publisherLogger, "Publisher's dealer socket sending wobDataEntityMsg:"
                                             << qor::tov::util::hexStr(entityFrame.data(), entityFrame.size()));
        if (!dealer->send(entityFrame, zmq::send_flags::dontwait)) {
            LOG4CPLUS_ERROR(publisherLogger, "Sending wobHeaderFrame and wobDataEntity failed: code:"
                                                 << EAGAIN << " msg:" << zmq_strerror(EAGAIN));
            return next;
        }
        return Next::Done;
    } catch (const zmq::error_t& e) {
        LOG4CPLUS_ERROR(publisherLogger,
                        "Sending wobHeaderFrame and wobDataEntity failed: code:" << e.num() << " msg:" << e.what());
        return next;
    }
}

template <class T, class ST>
template <class Message>
void WobPublisher<T, ST>::refuseIncomplete(const Message& message) {
    const std::string text = "Wob data entity failed to serialize: " + message.GetDescriptor()->name() +
                             " published on " + this->uri +
                             " is missing required fields: " + message.InitializationErrorString();
    LOG4CPLUS_ERROR(publisherLogger, text);
    throw qor::tov::TovException(text);
}

template <class T, class ST>
void WobPublisher<T, ST>::lockPublishing(std::unique_lock<std::mutex>& lock, bool onCoreThread) {
    if (!onCoreThread) {
        lock.lock();
        return;
    }
    {
        std::lock_guard<std::mutex> waiting(backOffMutex);
        ++coreThreadWaiting;
    }
    backOffCondition.notify_all();
    lock.lock();
    std::lock_guard<std::mutex> waiting(backOffMutex);
    --coreThreadWaiting;
}

template <class T, class ST>
bool WobPublisher<T, ST>::backOff(std::int64_t ms) {
    std::unique_lock<std::mutex> waiting(backOffMutex);
    return !backOffCondition.wait_for(waiting, std::chrono::milliseconds(ms), [this] { return coreThreadWaiting > 0; });
}

template <class T, class ST>
void WobPublisher<T, ST>::abandonMessage(Next next) noexcept {
    try {
        LOG4CPLUS_TRACE(publisherLogger, "Closing a partly sent sample");
        if (next == Next::Entity)
            dealer->send(zmq::const_buffer(), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
        dealer->send(zmq::const_buffer(), zmq::send_flags::dontwait);
    } catch (...) {
        // A socket that failed mid-message takes nothing more; ZeroMQ drops what it holds.
    }
}

// ---- shutdown --------------------------------------------------------------------------

template <class T, class ST>
void WobPublisher<T, ST>::close() {
    if (this->entityState == Base::CLOSED) return;
    std::unique_lock<std::mutex> lock(publishMutex, std::defer_lock);
    lockPublishing(lock, this->middleware->onCoreThread());
    if (this->entityState == Base::CLOSED) return;  // an overlapping close() finished first
    std::optional<typename Base::PendingUnregister> unregistering;
    if (closingFromDtor) {
        // No owner is left, so there is no handler to pass and nothing to wait for.
        std::weak_ptr<EventsHandler> none;
        this->middleware->unregisterPublisher(endpoint, getSocketIdentity(*dealer), none);
    } else {
        (void)this->shared_from_this();  // an explicit close needs a shared owner, as init() did
        const std::string identity = getSocketIdentity(*dealer);
        // Answered to a handler of the wait's own: once it has come, the core holds nothing
        // of this publisher, and its owner's reference is the last.
        unregistering = this->startUnregister([&](std::weak_ptr<EventsHandler>& waiter) {
            this->middleware->unregisterPublisher(endpoint, identity, waiter);
        });
    }
    {
        std::lock_guard<std::mutex> instances(instancesMutex);
        for (auto* instance : instancePublishers) instance->close();
    }
    // Under the lock: every publish from the unregistration on is refused.
    this->entityState = Base::CLOSED;
    // UNREGISTERED is waited for without the publish lock: a listener on the core thread
    // that publishes here takes that lock, and the core delivers UNREGISTERED only once
    // the listener has returned. On the core thread it came before the unregistration
    // returned.
    lock.unlock();
    if (unregistering && this->awaitUnregistered(*unregistering))
        LOG4CPLUS_TRACE(publisherLogger, "UNREGISTERED event received for WobPublisher ");
}

template <class T, class ST>
WobPublisher<T, ST>::~WobPublisher() {
    if (this->entityState == Base::CLOSED) return;
    closingFromDtor = true;
    try {
        WobPublisher::close();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(publisherLogger, "Closing WobPublisher on destruction failed: " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(publisherLogger, "Closing WobPublisher on destruction failed");
    }
}

// ---- instance publishers ----------------------------------------------------------------

// A caller-owned publisher of one stored value: it publishes through its publisher (same
// socket, topic, sequence and lock) and makes entities that start as copies of the value.
template <class T, class ST>
class WobInstancePublisher : public qor::tov::ps::InstancePublisher<T> {
public:
    explicit WobInstancePublisher(const std::shared_ptr<WobPublisher<T, ST>>& publisher);
    // Leaves its publisher's list; may release the publisher, which then closes itself.
    ~WobInstancePublisher() override;

    std::shared_ptr<T> createDataEntity() override;
    std::shared_ptr<qor::tov::Tov> getTov() const override;
    void publish(const T& value, const std::chrono::milliseconds& timeout) override;
    void publish(double sourceTimestamp, const T& value, const std::chrono::milliseconds& timeout) override;
    // Marks it closed; takes no lock and may come from any thread.
    void close() override;
    void checkState();

private:
    friend class WobPublisherDelegator<T, ST>;

    std::unique_lock<std::mutex> lockInstance();

    const std::shared_ptr<WobPublisher<T, ST>> publisher;
    log4cplus::Logger logger;
    std::atomic<bool> closed{false};
    // Held by publish and createDataEntity for their whole call; a publish in back-off
    // holds it while it waits for the core, so the core thread takes it as publishMutex.
    std::mutex instanceMutex;
    ST instanceValue;  // set once, at creation
};

template <class T, class ST>
WobInstancePublisher<T, ST>::WobInstancePublisher(const std::shared_ptr<WobPublisher<T, ST>>& publisher_)
    : publisher(publisher_), logger(log4cplus::Logger::getInstance("qes.tov.wob.publisher")) {}

template <class T, class ST>
WobInstancePublisher<T, ST>::~WobInstancePublisher() {
    closed = true;
    std::lock_guard<std::mutex> lock(publisher->instancesMutex);
    publisher->instancePublishers.remove(this);
}

template <class T, class ST>
void WobInstancePublisher<T, ST>::checkState() {
    if (closed) {
        LOG4CPLUS_ERROR(logger, "InstanceWobPublisher closed");
        throw qor::tov::IllegalStateException("InstanceWobPublisher closed");
    }
}

template <class T, class ST>
std::unique_lock<std::mutex> WobInstancePublisher<T, ST>::lockInstance() {
    std::unique_lock<std::mutex> lock(instanceMutex, std::defer_lock);
    publisher->lockPublishing(lock, publisher->middleware->onCoreThread());
    return lock;
}

template <class T, class ST>
std::shared_ptr<T> WobInstancePublisher<T, ST>::createDataEntity() {
    const auto lock = lockInstance();
    checkState();
    return std::shared_ptr<T>(instanceValue.clone());
}

template <class T, class ST>
std::shared_ptr<qor::tov::Tov> WobInstancePublisher<T, ST>::getTov() const {
    return publisher->getTov();
}

template <class T, class ST>
void WobInstancePublisher<T, ST>::publish(const T& value, const std::chrono::milliseconds& timeout) {
    const auto lock = lockInstance();
    checkState();
    publisher->internalPublish(nullptr, value, timeout);
}

template <class T, class ST>
void WobInstancePublisher<T, ST>::publish(double sourceTimestamp, const T& value,
                                          const std::chrono::milliseconds& timeout) {
    const auto lock = lockInstance();
    checkState();
    publisher->internalPublish(&sourceTimestamp, value, timeout);
}

template <class T, class ST>
void WobInstancePublisher<T, ST>::close() {
    closed = true;
}

}  // namespace qor::tov::wob::detail::ps
