#pragma once
// What both subscriber kinds share on top of the publish/subscribe base: the topic-id
// frame and type hash that samples are tested against, registration with the transport
// core and the wait for the subscription socket, the transport events, a close that
// takes effect once, and the sample reader (one message per readable event). The two
// kinds differ in their texts (a Kind below) and in where a decoded entity goes.
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <atomic>
#include <boost/url/parse.hpp>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <zmq.hpp>

#include "qor/tov/Tov.h"
#include "qor/tov/util/TovUtil.h"
#include "qor/tov/wob/detail/Frames.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "tov/TovException.h"
#include "tov/wob/detail/binding/Decode.h"
#include "tov/wob/detail/binding/EntityRecycler.h"
#include "tov/wob/detail/ps/WobBasePubSub.h"
#include "wob.pb.h"

namespace qor::tov::wob::detail::ps {

inline constexpr const char* kSubscriberLoggerName = "qes.tov.wob.subscriber";

// The texts of the queued subscriber, WobSubscriber.
struct QueuedSubscriberKind {
    static constexpr const char* name = "WobSubscriber";
    static constexpr const char* socket = "WobSubscriber socket";  // in the reader's lines
    static constexpr const char* unregistering = "Unregistering WobSubscriber from TOV: ";
    static constexpr bool logsTopicMismatch = true;
};

// The texts of the most-recent-value subscriber, WobMrvSubscriber.
struct MrvSubscriberKind {
    static constexpr const char* name = "WobMrvSubscriber";
    static constexpr const char* socket = "subscriber socket";
    static constexpr const char* unregistering = "Unregistering subscriber from TOV: ";
    static constexpr bool logsTopicMismatch = false;
};

template <class T, class ST, class Kind>
class WobSubscriberBase : protected WobBasePubSub<T, ST> {
protected:
    using Base = WobBasePubSub<T, ST>;
    using QosList = typename Base::QosList;

    // Checks and parses the URI; registers nothing.
    WobSubscriberBase(const std::string& uri, const QosList& qos, const qor::tov::Tov::Properties& properties,
                      const std::shared_ptr<WobTov>& transportCore);
    ~WobSubscriberBase() override = default;

    // Registers under the topic-id frame and waits at most eventWaitMs for the socket;
    // TovException when it does not come, at once (naming the endpoint and the cause) when
    // the transport core refused the registration.
    void registerAndWait(const std::weak_ptr<EventsHandler>& handler);
    // What events() does; `self` reads a message on POLLER_READABLE. False for a
    // REGISTERED that comes after close() (the transport core undoes that registration)
    // and for a POLLER_READABLE that the reader leaves unread (not INITIALIZED).
    template <class Self>
    bool dispatchEvent(Self& self, std::shared_ptr<zmq::socket_t>& socket, WobTovEvent event);
    // Unregisters (without a handler and without waiting when `destructing`) and marks the
    // object CLOSED; an explicit close returns once the core holds nothing of the object.
    // False, after one WARN line, when an earlier close() has run or runs.
    template <class Self>
    bool closeRegistration(Self& self);
    // What the destructor does: closes, with `destructing` set, an object not closed yet.
    template <class Self>
    void closeOnDestruction(Self& self) noexcept;
    // Reads one sample message from the subscription socket and hands the decoded entity
    // (its own, held by nobody else) with its header to `handOff`. Failures are logged and
    // the rest of the message dropped.
    template <class HandOff>
    void readSample(HandOff&& handOff);

    std::string id() const { return getSubscriberId(topicIdFrame); }

    std::string topicIdFrame;
    const std::uint32_t typeHash = T::typeHash;
    // Written by REGISTERED under socketMutex. The reader reads it without the lock: the
    // transport core delivers one event at a time, so no REGISTERED overlaps a read.
    std::shared_ptr<zmq::socket_t> subscriptionSocket;
    log4cplus::Logger subscriberLogger;
    // Set by the destructor before it closes: no owner is left to make a handler from.
    std::atomic<bool> destructing{false};
    // This subscriber's share in the core thread's recycler of decoded samples: taken at
    // the first sample, on the core thread, and given up once the core holds nothing of
    // this subscriber (at its UNREGISTERED, or when close() has waited for it).
    typename binding::EntityRecycler<ST>::User recycled;
    bool disableTypeHashCheck = false;

private:
    // A leaf lock: guards subscriptionSocket's writes and closeRequested, so that a close()
    // either sees the socket of a REGISTERED or makes that REGISTERED refused.
    std::mutex socketMutex;
    bool closeRequested = false;
};

// ---- construction and registration --------------------------------------------------

template <class T, class ST, class Kind>
WobSubscriberBase<T, ST, Kind>::WobSubscriberBase(const std::string& uri_, const QosList& qos_,
                                                  const qor::tov::Tov::Properties& properties_,
                                                  const std::shared_ptr<WobTov>& transportCore_)
    : Base(uri_, qos_, properties_, transportCore_),
      subscriberLogger(log4cplus::Logger::getInstance(kSubscriberLoggerName)),
      disableTypeHashCheck(getTovBoolProperty(properties_, "wob.ps.disableTypeHashCheck", false)) {
    this->entityState = Base::INITIALIZING;
    checkWobUri(this->uri, false, true);
    const std::string topicName(boost::urls::parse_uri(this->uri).value().encoded_path());
    const std::uint32_t topicIdHash = qor::tov::util::topicNameHash(topicName);
    topicIdFrame = createFrame0(topicIdHash);
    LOG4CPLUS_TRACE(subscriberLogger, Kind::name << " topicName:" << topicName << " topicIdHash:" << topicIdHash
                                                 << " topicIdFrame:" << id());
}

template <class T, class ST, class Kind>
void WobSubscriberBase<T, ST, Kind>::registerAndWait(const std::weak_ptr<EventsHandler>& handler) {
    LOG4CPLUS_TRACE(subscriberLogger, "Register " << Kind::name << ": " << id());
    this->middleware->registerSubscriber(this->uri, topicIdFrame, handler);
    if (!this->waitForEvent(REGISTERED)) {
        this->failRegistration(std::string(Kind::name) + " did not receive it's subscription socket", subscriberLogger,
                               [&](std::weak_ptr<EventsHandler>& waiter) {
                                   std::shared_ptr<zmq::socket_t> none;
                                   this->middleware->unregisterSubscriber(none, waiter);
                               });
    }
    // A close() that came meanwhile stays in force.
    std::int32_t expected = Base::INITIALIZING;
    this->entityState.compare_exchange_strong(expected, Base::INITIALIZED);
}

template <class T, class ST, class Kind>
template <class Self>
bool WobSubscriberBase<T, ST, Kind>::dispatchEvent(Self& self, std::shared_ptr<zmq::socket_t>& socket,
                                                   WobTovEvent event) {
    switch (event) {
        case REGISTERED: {
            bool refused;
            {
                std::lock_guard<std::mutex> lock(socketMutex);
                refused = closeRequested;
                if (!refused) subscriptionSocket = socket;
            }
            LOG4CPLUS_TRACE(subscriberLogger, "REGISTERED event received for " << Kind::name << ": " << id());
            this->recordEvent(REGISTERED);
            return !refused;
        }
        case UNREGISTERED:
            LOG4CPLUS_TRACE(subscriberLogger, "UNREGISTERED event received for " << Kind::name << ": " << id());
            // No sample comes after it: what the core thread keeps for this subscriber's
            // samples goes, if no other subscriber or client there needs it.
            recycled.reset();
            this->recordEvent(UNREGISTERED);
            return true;
        case REGISTRATION_REFUSED:
            LOG4CPLUS_TRACE(subscriberLogger, "REGISTRATION_REFUSED event received for " << Kind::name << ": " << id());
            this->recordRefusal();
            return true;
        case POLLER_READABLE: {
            LOG4CPLUS_TRACE(subscriberLogger, "POLLER_READABLE event received for " << Kind::name << ": " << id());
            // Before init() is done or after close() the reader leaves the message where it
            // is; false tells the transport core not to offer it again at once.
            const bool reads = this->entityState.load() == Base::INITIALIZED;
            self.readData();
            return reads;
        }
        default:
            return true;
    }
}

// ---- closing ------------------------------------------------------------------------------

template <class T, class ST, class Kind>
template <class Self>
bool WobSubscriberBase<T, ST, Kind>::closeRegistration(Self& self) {
    std::shared_ptr<zmq::socket_t> socket;
    bool repeated;
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        repeated = closeRequested;
        closeRequested = true;
        socket = subscriptionSocket;
    }
    if (repeated) {
        LOG4CPLUS_WARN(subscriberLogger, Kind::name << " already closed: " << id());
        return false;
    }
    try {
        LOG4CPLUS_TRACE(subscriberLogger, "Closing " << Kind::name << ": " << id());
        if (socket) {
            LOG4CPLUS_TRACE(subscriberLogger, Kind::unregistering << id());
            if (destructing) {
                std::weak_ptr<EventsHandler> none;
                this->middleware->unregisterSubscriber(socket, none);
            } else {
                (void)self.shared_from_this();  // an explicit close needs a shared owner, as init() did
                // Answered to a handler of the wait's own: once it has come, the core holds
                // nothing of this subscriber, and its owner's reference is the last.
                if (this->unregisterAndWait([&](std::weak_ptr<EventsHandler>& waiter) {
                        this->middleware->unregisterSubscriber(socket, waiter);
                    })) {
                    LOG4CPLUS_TRACE(subscriberLogger, "UNREGISTERED event received for " << Kind::name << ": " << id());
                    // No sample is read after it (see the UNREGISTERED event).
                    recycled.reset();
                }
            }
        }
    } catch (...) {
        // Nothing was closed (an object without a shared owner): a later close() or the
        // destructor does it.
        std::lock_guard<std::mutex> lock(socketMutex);
        closeRequested = false;
        throw;
    }
    this->entityState = Base::CLOSED;
    return true;
}

template <class T, class ST, class Kind>
template <class Self>
void WobSubscriberBase<T, ST, Kind>::closeOnDestruction(Self& self) noexcept {
    if (this->entityState == Base::CLOSED) return;
    destructing = true;
    try {
        self.Self::close();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(subscriberLogger, "Closing " << Kind::name << " on destruction failed: " << e.what());
    } catch (...) {
    }
}

// ---- the sample reader --------------------------------------------------------------------

// What the drop line of an entity frame that did not decode says: its type, and the
// required fields it lacks when the bytes are otherwise a whole encoding (parsed again
// without the check, on this failure path only).
template <class Message>
std::string whyUndecodable(Message& message, const zmq::message_t& frame) {
    const std::string& type = message.GetDescriptor()->name();
    message.Clear();
    if (frame.size() <= static_cast<std::size_t>(INT_MAX) &&
        message.ParsePartialFromArray(frame.data(), static_cast<int>(frame.size())) && !message.IsInitialized()) {
        return type + " is missing required fields: " + message.InitializationErrorString();
    }
    return "not an encoding of " + type;
}

template <class T, class ST, class Kind>
template <class HandOff>
void WobSubscriberBase<T, ST, Kind>::readSample(HandOff&& handOff) {
    if (this->entityState.load() != Base::INITIALIZED) {
        LOG4CPLUS_WARN(subscriberLogger, "Read data was called in INITIALIZING or CLOSED state. Ignoring...");
        return;
    }
    // The transport core passes its own share of this socket to events(), so the socket
    // outlives the call even when the hand-off destroys this subscriber.
    zmq::socket_t& socket = *subscriptionSocket;
    qor::tov::wob::rr::WobHeader header;
    std::shared_ptr<ST> entity;
    try {
        LOG4CPLUS_TRACE(subscriberLogger, "Read topicIdFrame from " << Kind::socket << ": " << id());
        const std::string topicFrame = readFrame(socket);
        LOG4CPLUS_TRACE(subscriberLogger, "Subscriber Topic frame:" << qor::tov::util::hexStr(topicFrame));
        if (topicFrame != topicIdFrame) {
            if constexpr (Kind::logsTopicMismatch) {
                LOG4CPLUS_ERROR(subscriberLogger, "Topic Id mismatch on received frame, expected: "
                                                      << qor::tov::util::hexStr(topicIdFrame)
                                                      << " received: " << qor::tov::util::hexStr(topicFrame));
            }
            discardFrames(socket);
            return;
        }
        requireMoreFrames(socket);
        LOG4CPLUS_TRACE(subscriberLogger, "Read wobHeaderFrame from " << Kind::socket << ": " << id());
        const zmq::message_t headerFrame = receiveFrame(socket);
        if (!binding::decode(header, headerFrame.data(), headerFrame.size())) {
            throw std::runtime_error(std::string("Parsing wobHeader failed for ") + Kind::socket + ":" + id());
        }
        if (!disableTypeHashCheck && header.typehash() != typeHash) {
            throw std::runtime_error("Remote data entity type hash does not match (" +
                                     std::to_string(static_cast<std::int32_t>(typeHash)) +
                                     " != " + std::to_string(static_cast<std::int32_t>(header.typehash())) + ").");
        }
        requireMoreFrames(socket);
        LOG4CPLUS_TRACE(subscriberLogger, "Read wobDataEntityFrame from " << Kind::socket << ": " << id());
        zmq::message_t entityFrame;
        if (!socket.recv(entityFrame, zmq::recv_flags::none)) return;
        // A sample is exactly three frames; what follows must not be taken for the topic-id
        // frame of a next message, nor frames four to six for a second sample.
        if (entityFrame.more()) {
            throw std::runtime_error(std::string("Message of more than three frames on ") + Kind::socket + ":" + id());
        }
        // One that the application let go of is decoded into again (see EntityRecycler).
        entity = recycled.take();
        // The size goes on whole: the binding refuses one that protocol buffers cannot take.
        if (!entity->fromByteArray(entityFrame.data(), entityFrame.size())) {
            throw std::runtime_error(std::string("Parsing wobDataEntity failed for ") + Kind::socket + ":" + id() +
                                     ": " + whyUndecodable(*entity->m_message, entityFrame));
        }
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(subscriberLogger, "Failed to process message. msg:" << e.what());
        discardFrames(socket);
        return;
    }
    // The hand-off may run application callbacks, and one of them may delete this
    // subscriber: from here on no member is touched.
    try {
        handOff(std::move(entity), header);
    } catch (const std::exception& e) {
        log4cplus::Logger logger = log4cplus::Logger::getInstance(kSubscriberLoggerName);
        LOG4CPLUS_ERROR(logger, "Failed to process message. msg:" << e.what());
        discardFrames(socket);
    }
}

}  // namespace qor::tov::wob::detail::ps
