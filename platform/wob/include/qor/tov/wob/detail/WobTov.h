#pragma once
// The transport core: one ZeroMQ context and one core thread that deliver socket
// events to registered clients, publishers and subscribers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <zmq.hpp>

#include "qor/tov/Tov.h"
#include "qor/tov/export.h"

namespace qor::tov::wob::detail {

// What `EventsHandler::events` is told. Every handler sees REGISTERED first and
// UNREGISTERED last, or REGISTRATION_REFUSED alone; transport objects start with
// NO_EVENT before any arrives.
enum WobTovEvent : int {
    POLLER_READABLE = 1,      // a message waits on the socket handed over with REGISTERED
    REGISTERED = 100,         // registration done; the socket is the one to read from
    UNREGISTERED = 101,       // no event follows
    CONNECTED = 102,          // clients only: the service is reachable
    DISCONNECTED = 103,       // clients only: the service was lost
    HEARTBEAT_REQUEST = 104,  // clients only: answer on your DEALER while connected
    NO_EVENT = 105,
    // The core could not make the registration (a port taken, an endpoint that ZeroMQ
    // refuses, no descriptor left): nothing is registered and no event follows. The
    // handler reads why from WobTov::registrationRefusal() inside this call and fails
    // whatever waits for REGISTERED, with that text.
    REGISTRATION_REFUSED = 106,
};

class TOV_API EventsHandler {
public:
    virtual ~EventsHandler();
    // Runs on the core thread; the socket may be read only here. The pointer is the
    // handler's own copy for this call: a handler may keep or reset it. A subscriber that
    // answers REGISTERED with false refuses the registration (it was closed meanwhile):
    // the core undoes it and closes its socket. A handler that answers POLLER_READABLE
    // with false took nothing (the message stays on the socket): the socket is offered
    // again only when its descriptor signals or after a short retry time, not at once.
    // Every other answer is ignored.
    virtual bool events(std::shared_ptr<zmq::socket_t>& socket, WobTovEvent event) = 0;
};

struct WobTovSettings;

// A middleware instance: what clients, publishers and server contexts hand out as getTov().
class TOV_API WobTov : public qor::tov::Tov {
public:
    static constexpr uint32_t WOB_VERSION = 1;

    WobTov();
    explicit WobTov(const WobTovSettings& settings);
    ~WobTov();
    WobTov(const WobTov&) = delete;
    WobTov& operator=(const WobTov&) = delete;

    // A new DEALER with a unique routing id, connected so that a non-blocking send succeeds at once.
    std::unique_ptr<zmq::socket_t> createDealer();

    // Registration calls may come from any thread, the core thread included; they never block it.
    // Made on the core thread (inside `events`), a registration and a publisher's or
    // subscriber's unregistration are done before the call returns, their REGISTERED or
    // UNREGISTERED included; a client's unregistration is queued and done between events.
    void registerClient(const std::string& identity, const std::string& serviceUri,
                        const std::weak_ptr<EventsHandler>& handler, const Tov::Properties& properties);
    void unregisterClient(const std::string& identity, const std::weak_ptr<EventsHandler>& handler,
                          const std::shared_ptr<zmq::socket_t>& replySocket);
    void registerPublisher(const std::string& endpoint, const std::string& identity,
                           const std::weak_ptr<EventsHandler>& handler, const Tov::Properties& properties);
    void unregisterPublisher(const std::string& endpoint, const std::string& identity,
                             std::weak_ptr<EventsHandler>& handler);
    void registerSubscriber(const std::string& uri, const std::string& topicFrame,
                            const std::weak_ptr<EventsHandler>& handler);
    // `socket` is the one handed over with REGISTERED; an empty socket unregisters the
    // handler's subscriptions. The socket is closed at the core's next turn, so a handler
    // that unregisters itself inside `events` may finish reading. Never throws.
    void unregisterSubscriber(std::shared_ptr<zmq::socket_t>& socket, std::weak_ptr<EventsHandler>& handler) noexcept;

    // True on this instance's core thread (inside `events`), where nothing may wait for
    // the core: a publisher fails a send that would have to wait for it.
    bool onCoreThread() const;
    // Inside events(REGISTRATION_REFUSED), on the core thread: the refused registration's
    // endpoint and the cause, as "tcp://127.0.0.1:5555: Address already in use". Empty
    // anywhere else.
    std::string registrationRefusal() const;

    // Diagnostics: registrations (clients, publishers, subscribers) the core thread holds now.
    std::size_t registrationCount() const;
    // Diagnostics: how many times the core thread spun before sleeping (settings().spinBudgetUs).
    std::uint64_t spinCount() const;
    // Diagnostics: how many turns the core thread has made; each ends in one poll() of
    // its descriptors, which sleeps unless work was left.
    std::uint64_t turnCount() const;
    const WobTovSettings& settings() const;

    // Fault injection for tests. holdCoreThread() returns once the core thread waits
    // between turns: no command is done, no socket read and no event delivered until
    // releaseCoreThread(); meanwhile a dealer's messages queue up to its high-water mark,
    // after which a non-blocking send would block. Not to be called on the core thread.
    void holdCoreThread();
    void releaseCoreThread();
    // Shuts this instance's ZeroMQ context down as a process exit would: from then on every
    // operation on its sockets, the dealers included, fails with ETERM (a socket notices at
    // its next look at its commands, which a send takes only about once a millisecond and
    // a read of ZMQ_EVENTS at once), and the core thread stops. The instance can only be
    // destroyed afterwards (its dealers first, as always).
    void terminateContext();

private:
    struct Core;
    // Shared with the core thread, so that a WobTov released on its own core thread
    // (inside `events`) is torn down by that thread once the current call returns. Nothing
    // joins that thread: releasing the last reference there is the application's choice,
    // and the process must not end (nor its log4cplus Initializer go) while that teardown
    // runs. Released anywhere else, the destructor joins the thread.
    std::shared_ptr<Core> m_core;
};

}  // namespace qor::tov::wob::detail
