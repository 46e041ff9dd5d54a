// The transport core's commands and registrations: what register and unregister calls
// do on the core thread, and how registrations are dropped and their sockets closed.
#include <log4cplus/loggingmacros.h>

#include <stdexcept>

#include "Core.h"
#include "qor/tov/wob/detail/Frames.h"

namespace qor::tov::wob::detail {

namespace {
// Compares ownership, not pointers, so it needs no lock() and still tells two expired handlers
// apart. Two empty weak_ptrs also compare equal, so the caller must rule those out first.
bool sameHandler(const std::weak_ptr<EventsHandler>& a, const std::weak_ptr<EventsHandler>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}
}  // namespace

// ---- any thread -------------------------------------------------------------------
void WobTov::Core::post(Command c) {
    {
        std::lock_guard<std::mutex> lock(cmdMutex);
        commands.push_back(std::move(c));
        // Set under the same mutex as the push. processCommands swaps the queue and clears the
        // flag under it too, so a command pushed just after the swap leaves the flag true and
        // cannot be stranded.
        pendingCommands.store(true, std::memory_order_release);
    }
    wake.wake();
}

// Registrations made on the core thread (inside `events`) are done at once, so that
// their REGISTERED arrives before the call returns; elsewhere they are queued.
void WobTov::Core::postOrRun(Command c) {
    // Running at once also overtakes commands that other threads have already queued. The maps may
    // change while serviceDueItems is walking the items; it stops there because itemsDirty is set.
    if (onCoreThread())
        execute(c);
    else
        post(std::move(c));
}

void WobTov::Core::processCommands() {
    if (!pendingCommands.load(std::memory_order_acquire)) return;
    std::deque<Command> cmds;
    {
        std::lock_guard<std::mutex> lock(cmdMutex);
        // The batch is taken out so that handlers run by execute() do not hold up other threads in
        // post(). A command posted meanwhile waits for the next turn, which comes without sleeping
        // because the flag is true again.
        cmds.swap(commands);
        pendingCommands.store(false, std::memory_order_relaxed);
    }
    for (auto& c : cmds) execute(c);
}

void WobTov::Core::execute(Command& c) {
    // Each command fails alone: the rest of the batch still runs, and nothing escapes into the
    // poll loop or into a handler that called through postOrRun.
    try {
        switch (c.kind) {
            case CmdKind::RegClient:
                doRegisterClient(c);
                break;
            case CmdKind::UnregClient:
                doUnregisterClient(c);
                break;
            case CmdKind::RegPub:
                doRegisterPublisher(c);
                break;
            case CmdKind::UnregPub:
                doUnregisterPublisher(c);
                break;
            case CmdKind::RegSub:
                doRegisterSubscriber(c);
                break;
            case CmdKind::UnregSub:
                doUnregisterSubscriber(c);
                break;
        }
    } catch (const std::exception& e) {
        commandFailed(c, e.what());
    } catch (...) {
        commandFailed(c, "unknown exception");
    }
}

// A registration that the core cannot make is refused at once: its handler learns the
// endpoint and the cause instead of waiting for a REGISTERED that will never come.
void WobTov::Core::commandFailed(Command& c, const char* cause) {
    const char* kind = nullptr;
    switch (c.kind) {
        case CmdKind::RegClient:
            kind = "Client";
            break;
        case CmdKind::RegPub:
            kind = "Publisher";
            break;
        case CmdKind::RegSub:
            kind = "Subscriber";
            break;
        // A failed unregistration is only logged; its handler gets no event for it.
        default:
            LOG4CPLUS_ERROR(logger, "Unregistration command failed: " << cause);
            return;
    }
    // Filled only while the handler is being told: deliver() swallows exceptions, so the clear()
    // below is always reached. For endpoint E and cause "Address already in use" the text is "E:
    // Address already in use".
    refusal = c.endpoint + ": " + cause;
    LOG4CPLUS_ERROR(logger, kind << " registration refused: " << refusal);
    if (auto h = c.handler.lock()) deliver(h, std::shared_ptr<zmq::socket_t>(), REGISTRATION_REFUSED);
    refusal.clear();
}

zmq::socket_t WobTov::Core::makeNetworkSocket(zmq::socket_type type, const std::string& endpoint) {
    zmq::socket_t s(ctx, type);
    // Configured before the caller binds or connects, since most ZeroMQ options affect only
    // connections made afterwards.
    internal::configureNetworkSocket(s, settings, internal::endpointIsIpv6(endpoint));
    return s;
}

void WobTov::Core::doRegisterClient(Command& c) {
    // The locked pointer keeps the handler alive until REGISTERED has been delivered; the
    // registration itself holds only a weak one.
    auto h = c.handler.lock();
    if (!h) {
        LOG4CPLUS_WARN(logger, "Client registration with an expired handler dropped");
        return;
    }
    // The throw ends in commandFailed, so the newcomer gets REGISTRATION_REFUSED and the existing
    // registration stays untouched.
    if (clients.count(c.identity)) throw std::runtime_error("client " + c.identity + " is already registered");
    ClientReg reg;
    reg.endpoint = c.endpoint;
    reg.handler = c.handler;
    reg.socket = std::make_shared<zmq::socket_t>(makeNetworkSocket(zmq::socket_type::dealer, c.endpoint));
    reg.socket->set(zmq::sockopt::rcvtimeo, settings.handedSocketReceiveTimeoutMs);
    // The monitor starts before connect(), otherwise the handshake event could be missed and
    // readMonitor would not report CONNECTED.
    reg.monitor = startMonitor(*reg.socket);
    reg.socket->connect(c.endpoint);
    // Copied because reg is moved into the map next, and because the handler may unregister itself
    // during REGISTERED, which erases the entry.
    auto socket = reg.socket;
    clients.emplace(c.identity, std::move(reg));
    updateCount();
    itemsDirty = true;
    LOG4CPLUS_TRACE(logger, "Client " << c.identity << " registered for " << c.endpoint);
    deliver(h, socket, REGISTERED);
}

void WobTov::Core::drain(zmq::socket_t& s) {
    try {
        // Counts frames, not messages: 100000 single-frame messages or 50000 of two frames. The
        // bound ends the loop even if a peer keeps sending; normally it stops at the first empty
        // receive.
        for (int i = 0; i < 100000; ++i) {
            zmq::message_t m;
            if (!s.recv(m, zmq::recv_flags::dontwait)) break;
        }
    } catch (const zmq::error_t&) {
    }
}

// Its monitor stopped and both sockets drained and closed.
void WobTov::Core::closeConnection(ConnectionReg& reg) {
    // A handler shares this socket and may have closed it already; the monitor is then still
    // closed below. Monitoring is stopped first because that call needs the open handle.
    if (reg.socket && reg.socket->handle()) {
        zmq_socket_monitor(reg.socket->handle(), nullptr, 0);
        drain(*reg.socket);
        reg.socket->close();
    }
    if (reg.monitor) {
        drain(*reg.monitor);
        reg.monitor->close();
    }
}

void WobTov::Core::dropClient(const std::string& id) {
    auto it = clients.find(id);
    if (it == clients.end()) return;
    LOG4CPLUS_TRACE(logger, "Client " << id << " dropped");
    closeConnection(it->second);
    clients.erase(it);
    updateCount();
    // The poll items still hold the raw handles of the closed sockets, so they must be rebuilt
    // before another one is looked at.
    itemsDirty = true;
}

void WobTov::Core::doUnregisterClient(Command& c) {
    std::shared_ptr<zmq::socket_t> socket = c.socket;
    auto it = clients.find(c.identity);
    if (it != clients.end()) {
        // Keeps the socket object alive past dropClient, which closes it: a known client's
        // UNREGISTERED therefore carries an already closed socket.
        socket = it->second.socket;
        dropClient(c.identity);
    } else {
        LOG4CPLUS_TRACE(logger, "Unregistering unknown client " << c.identity);
    }
    if (auto h = c.handler.lock()) deliver(h, socket, UNREGISTERED);
}

void WobTov::Core::doRegisterPublisher(Command& c) {
    auto h = c.handler.lock();
    if (!h) {
        LOG4CPLUS_WARN(logger, "Publisher registration with an expired handler dropped");
        return;
    }
    if (publishers.count(c.identity)) throw std::runtime_error("publisher " + c.identity + " is already registered");
    // Publishers on the same endpoint share one bound socket. The lookup creates an empty entry on
    // first use, which the catch below removes, so that a later registration tries the bind again.
    auto& ep = pubEndpoints[c.endpoint];
    if (!ep.socket) {
        try {
            auto s = std::make_unique<zmq::socket_t>(makeNetworkSocket(zmq::socket_type::pub, c.endpoint));
            s->bind(c.endpoint);
            ep.socket = std::move(s);
        } catch (...) {
            pubEndpoints.erase(c.endpoint);
            throw;
        }
    }
    // Coming back before closeAt revives the socket without a new bind: refs goes from 0 to 1, and
    // housekeeping closes only endpoints with no refs.
    ++ep.refs;
    retiredPublishers.erase(c.identity);
    publishers[c.identity] = PublisherReg{c.endpoint, c.handler};
    updateCount();
    LOG4CPLUS_TRACE(logger, "Publisher " << c.identity << " registered at " << c.endpoint);
    deliver(h, std::shared_ptr<zmq::socket_t>(), REGISTERED);
}

void WobTov::Core::dropPublisher(const std::string& id) {
    auto it = publishers.find(id);
    if (it == publishers.end()) return;
    auto ep = pubEndpoints.find(it->second.endpoint);
    const auto until = Clock::now() + std::chrono::milliseconds(settings.publisherUnbindDelayMs);
    // With two publishers on an endpoint, the first drop leaves refs at 1 and the socket open. The
    // second reaches 0 and sets closeAt; housekeeping closes the socket once that time has passed.
    if (ep != pubEndpoints.end() && --ep->second.refs <= 0) {
        ep->second.refs = 0;
        ep->second.closeAt = until;
    }
    retiredPublishers[id] = RetiredPublisher{it->second.endpoint, until};
    publishers.erase(it);
    updateCount();
}

void WobTov::Core::doUnregisterPublisher(Command& c) {
    // Looked up before dropPublisher, which erases the entry and is harmless for an unknown
    // identity.
    const bool known = publishers.count(c.identity) != 0;
    dropPublisher(c.identity);
    // Written once the registration is gone: whoever reads the line finds it gone.
    if (known)
        LOG4CPLUS_TRACE(logger, "Publisher " << c.identity << " unregistered");
    else
        LOG4CPLUS_TRACE(logger, "Unregistering unknown publisher " << c.identity);
    if (auto h = c.handler.lock()) deliver(h, std::shared_ptr<zmq::socket_t>(), UNREGISTERED);
}

void WobTov::Core::doRegisterSubscriber(Command& c) {
    auto h = c.handler.lock();
    if (!h) {
        LOG4CPLUS_WARN(logger, "Subscriber registration with an expired handler dropped");
        return;
    }
    SubscriberReg reg;
    reg.uri = c.uri;
    reg.topicFrame = c.topicFrame;
    reg.handler = c.handler;
    reg.socket = std::make_shared<zmq::socket_t>(makeNetworkSocket(zmq::socket_type::sub, c.endpoint));
    reg.socket->set(zmq::sockopt::rcvtimeo, settings.handedSocketReceiveTimeoutMs);
    // Subscribed before connecting, so the filter is in place from the first message. ZeroMQ
    // matches by prefix: "ab" also lets "abc" through.
    reg.socket->set(zmq::sockopt::subscribe, c.topicFrame);
    reg.endpoint = c.endpoint;
    reg.monitor = startMonitor(*reg.socket);
    reg.socket->connect(c.endpoint);
    auto socket = reg.socket;
    // Subscribers are keyed by a fresh number, so the same uri and topic can be registered
    // repeatedly, each with its own socket.
    uint64_t id = nextSubId++;
    subscribers.emplace(id, std::move(reg));
    updateCount();
    itemsDirty = true;
    LOG4CPLUS_TRACE(logger, "Subscriber " << getSubscriberId(c.uri, c.topicFrame) << " registered");
    // A handler that was closed before its REGISTERED came answers false: nobody would
    // ever unregister it, so the registration is undone here.
    if (!deliver(h, socket, REGISTERED)) {
        // Only an answer of false leads here; a handler that threw counts as true and stays
        // registered. If it already unregistered itself during the call, the drop finds nothing
        // and does nothing.
        LOG4CPLUS_TRACE(logger,
                        "Subscriber " << getSubscriberId(c.uri, c.topicFrame) << " refused its registration; undone");
        dropSubscriber(id);
    }
}

// No event reaches a dropped subscriber. Its sockets are closed at the start of the
// next turn, when no handler runs: the handler that unregistered itself inside
// `events` may still be reading its socket.
void WobTov::Core::dropSubscriber(uint64_t id) {
    auto it = subscribers.find(id);
    if (it == subscribers.end()) return;
    retiredSubscribers.push_back(std::move(it->second));
    subscribers.erase(it);
    updateCount();
    itemsDirty = true;
}

void WobTov::Core::closeRetiredSubscribers() {
    for (auto& reg : retiredSubscribers) closeConnection(reg);
    retiredSubscribers.clear();
}

void WobTov::Core::doUnregisterSubscriber(Command& c) {
    std::shared_ptr<zmq::socket_t> socket = c.socket;
    // Zero stands for "not found", which relies on no subscriber having the id 0.
    uint64_t found = 0;
    for (auto& [id, reg] : subscribers) {
        // A given socket decides alone. Without one, the first registration of the same handler is
        // taken, so a handler with two subscriptions loses one per command. The expired() test
        // keeps empty handlers from matching each other.
        if (c.socket ? reg.socket == c.socket : (!c.handler.expired() && sameHandler(reg.handler, c.handler))) {
            found = id;
            break;
        }
    }
    if (found) {
        const SubscriberReg& reg = subscribers[found];
        // The socket and the log name are taken before dropSubscriber, which leaves reg dangling.
        // Unlike a client's, this socket is still open during UNREGISTERED, because closing waits
        // for the next turn.
        socket = reg.socket;
        std::string subscriberId;
        if (logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) subscriberId = getSubscriberId(reg.uri, reg.topicFrame);
        dropSubscriber(found);
        // Written once the registration is gone: whoever reads the line finds it gone.
        LOG4CPLUS_TRACE(logger, "Subscriber " << subscriberId << " unregistered");
    } else {
        LOG4CPLUS_TRACE(logger, "Unregistering unknown subscriber");
    }
    if (auto h = c.handler.lock()) deliver(h, socket, UNREGISTERED);
}

// Runs on the core thread after the loop has ended. Connections are closed directly, without the
// drop methods, which would erase from the maps being walked; handlers get no UNREGISTERED.
void WobTov::Core::shutdownAll() {
    for (auto& [id, reg] : clients) closeConnection(reg);
    clients.clear();
    for (auto& [id, reg] : subscribers) closeConnection(reg);
    subscribers.clear();
    closeRetiredSubscribers();
    for (auto& [ep, e] : pubEndpoints)
        if (e.socket) e.socket->close();
    pubEndpoints.clear();
    publishers.clear();
    retiredPublishers.clear();
    updateCount();
    router.close();
}
}  // namespace qor::tov::wob::detail
