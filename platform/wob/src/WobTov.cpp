// The transport core stand-in: one ZeroMQ context and one core thread per WobTov.
//
// Inside: an inproc ROUTER receives everything that the DEALERs made by createDealer()
// send. Requests of a client go out, unchanged, on that client's own TCP DEALER to the
// service (the socket handed over with REGISTERED, on which replies come back); samples
// of a publisher go out on the PUB socket bound at its endpoint; subscribers get a SUB
// socket. Register/unregister calls only queue a command and wake the core thread
// through an eventfd; the core thread owns every socket it creates.
#include "qor/tov/wob/detail/WobTov.h"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "SocketUtil.h"
#include "qor/tov/util/TovUtil.h"
#include "qor/tov/wob/UriHelper.h"
#include "qor/tov/wob/detail/Frames.h"
#include "qor/tov/wob/detail/SpinWait.h"
#include "qor/tov/wob/detail/WobTovSettings.h"

namespace qor::tov::wob::detail {

namespace {
using Clock = std::chrono::steady_clock;
std::atomic<uint64_t> g_instances{0};

const char* eventName(WobTovEvent e) {
    switch (e) {
        case POLLER_READABLE:
            return "POLLER_READABLE";
        case REGISTERED:
            return "REGISTERED";
        case UNREGISTERED:
            return "UNREGISTERED";
        case CONNECTED:
            return "CONNECTED";
        case DISCONNECTED:
            return "DISCONNECTED";
        case HEARTBEAT_REQUEST:
            return "HEARTBEAT_REQUEST";
        default:
            return "NO_EVENT";
    }
}
}  // namespace

struct WobTov::Core {
    enum class CmdKind { RegClient, UnregClient, RegPub, UnregPub, RegSub, UnregSub };
    struct Command {
        CmdKind kind;
        std::string identity;    // clients, publishers
        std::string endpoint;    // where to connect (clients, subscribers) or bind (publishers)
        std::string uri;         // subscribers
        std::string topicFrame;  // subscribers
        std::weak_ptr<EventsHandler> handler;
        std::shared_ptr<zmq::socket_t> socket;  // unregistration: the socket handed over
    };
    struct ClientReg {
        std::string endpoint;
        std::weak_ptr<EventsHandler> handler;
        std::shared_ptr<zmq::socket_t> socket;   // TCP DEALER to the service
        std::unique_ptr<zmq::socket_t> monitor;  // PAIR receiving the socket's monitor events
        bool connected = false;
    };
    struct PublisherReg {
        std::string endpoint;
        std::weak_ptr<EventsHandler> handler;
    };
    // A publisher that has left: what its dealer sent before it unregistered may reach
    // the ROUTER only afterwards, and still goes out until `until`.
    struct RetiredPublisher {
        std::string endpoint;
        Clock::time_point until;
    };
    struct PubEndpoint {
        std::unique_ptr<zmq::socket_t> socket;
        int refs = 0;
        Clock::time_point closeAt{};
    };
    struct SubscriberReg {
        std::string endpoint;
        std::unique_ptr<zmq::socket_t> monitor;  // DISCONNECTED -> connect afresh
        std::string uri;
        std::string topicFrame;
        std::weak_ptr<EventsHandler> handler;
        std::shared_ptr<zmq::socket_t> socket;
    };
    enum class ItemKind { Wake, Router, ClientReply, ClientMonitor, Subscriber, SubscriberMonitor };
    struct ItemTag {
        ItemKind kind;
        std::string clientId;
        uint64_t subId = 0;
    };

    explicit Core(const WobTovSettings& s)
        : settings(s),
          logger(log4cplus::Logger::getInstance("qes.tov.wob.core")),
          instanceId(++g_instances),
          ctx(1),
          routerEndpoint("inproc://wob-core-" + std::to_string(::getpid()) + "-" + std::to_string(instanceId)),
          router(ctx, zmq::socket_type::router) {
        router.set(zmq::sockopt::linger, 0);
        router.set(zmq::sockopt::rcvhwm, settings.receiveHighWaterMark);
        router.bind(routerEndpoint);
    }

    ~Core() {
        // All core sockets are closed by the core thread (shutdownAll). Dealers made by
        // createDealer() belong to their owners and must be gone before the WobTov.
        router.close();
        ctx.shutdown();
        ctx.close();
    }

    // ---- any thread -------------------------------------------------------------------
    void post(Command c) {
        {
            std::lock_guard<std::mutex> lock(cmdMutex);
            commands.push_back(std::move(c));
            pendingCommands.store(true, std::memory_order_release);
        }
        wake.wake();
    }

    bool onCoreThread() const { return std::this_thread::get_id() == threadId.load(); }

    // Registrations made on the core thread (inside `events`) are done at once, so that
    // their REGISTERED arrives before the call returns; elsewhere they are queued.
    void postOrRun(Command c) {
        if (onCoreThread())
            execute(c);
        else
            post(std::move(c));
    }

    // ---- fault injection (any thread but the core's) ------------------------------------
    void hold() {
        if (onCoreThread()) throw std::logic_error("holdCoreThread() called on the core thread");
        std::unique_lock<std::mutex> lock(holdMutex);
        holdRequested.store(true);
        wake.wake();
        holdCondition.wait(lock, [this] { return held || stopping.load(); });
    }

    void release() {
        {
            std::lock_guard<std::mutex> lock(holdMutex);
            holdRequested.store(false);
        }
        holdCondition.notify_all();
    }

    // ---- core thread ------------------------------------------------------------------
    void stayHeld() {
        std::unique_lock<std::mutex> lock(holdMutex);
        held = true;
        holdCondition.notify_all();
        holdCondition.wait(lock, [this] { return !holdRequested.load() || stopping.load(); });
        held = false;
    }

    void run() {
        threadId.store(std::this_thread::get_id());
        nextHeartbeat = Clock::now() + std::chrono::milliseconds(settings.heartbeatRequestPeriodMs);
        while (true) {
            if (holdRequested.load()) stayHeld();
            closeRetiredSubscribers();
            processCommands();
            if (stopping.load()) break;
            if (itemsDirty) rebuildItems();
            if (!serviceDueItems()) break;
            housekeeping();
            waitForSignals();
        }
        shutdownAll();
    }

    void processCommands() {
        if (!pendingCommands.load(std::memory_order_acquire)) return;
        std::deque<Command> cmds;
        {
            std::lock_guard<std::mutex> lock(cmdMutex);
            cmds.swap(commands);
            pendingCommands.store(false, std::memory_order_relaxed);
        }
        for (auto& c : cmds) execute(c);
    }

    void execute(Command& c) {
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
            LOG4CPLUS_ERROR(logger, "Registration command failed: " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(logger, "Registration command failed with an unknown exception");
        }
    }

    // Calls the handler with its own copy of the socket pointer; nothing escapes. Returns
    // the handler's answer (true when it threw).
    bool deliver(const std::shared_ptr<EventsHandler>& h, const std::shared_ptr<zmq::socket_t>& socket,
                 WobTovEvent event) {
        LOG4CPLUS_TRACE(logger, "Delivering " << eventName(event));
        try {
            std::shared_ptr<zmq::socket_t> handed = socket;
            return h->events(handed, event);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger, "Exception escaped events(" << eventName(event) << "): " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(logger, "Unknown exception escaped events(" << eventName(event) << ")");
        }
        return true;
    }

    void updateCount() { regCount.store(clients.size() + publishers.size() + subscribers.size()); }

    zmq::socket_t makeNetworkSocket(zmq::socket_type type, const std::string& endpoint) {
        zmq::socket_t s(ctx, type);
        internal::configureNetworkSocket(s, settings, internal::endpointIsIpv6(endpoint));
        return s;
    }

    std::unique_ptr<zmq::socket_t> startMonitor(zmq::socket_t& socket) {
        std::string monEp = "inproc://wob-mon-" + std::to_string(::getpid()) + "-" + std::to_string(instanceId) + "-" +
                            std::to_string(++monitorCounter);
        if (zmq_socket_monitor(socket.handle(), monEp.c_str(),
                               ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED) != 0)
            throw zmq::error_t();
        auto monitor = std::make_unique<zmq::socket_t>(ctx, zmq::socket_type::pair);
        monitor->set(zmq::sockopt::linger, 0);
        monitor->connect(monEp);
        return monitor;
    }

    // Reads the pending monitor events; returns the connection state they leave.
    bool readMonitorEvents(zmq::socket_t& mon, bool up) {
        try {
            for (int n = 0; n < settings.maxMessagesPerTurn; ++n) {
                zmq::message_t ev;
                if (!mon.recv(ev, zmq::recv_flags::dontwait)) break;
                if (ev.more()) {
                    zmq::message_t addr;
                    (void)mon.recv(addr, zmq::recv_flags::dontwait);
                }
                if (ev.size() < 6) continue;
                uint16_t code;
                std::memcpy(&code, ev.data(), sizeof code);
                if (code == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) up = true;
                if (code == ZMQ_EVENT_DISCONNECTED) up = false;
            }
        } catch (const zmq::error_t& e) {
            LOG4CPLUS_WARN(logger, "Reading monitor events failed: " << e.what());
        }
        return up;
    }

    void doRegisterClient(Command& c) {
        auto h = c.handler.lock();
        if (!h) {
            LOG4CPLUS_WARN(logger, "Client registration with an expired handler dropped");
            return;
        }
        if (clients.count(c.identity)) {
            LOG4CPLUS_ERROR(logger, "Client " << c.identity << " is already registered; registration dropped");
            return;
        }
        ClientReg reg;
        reg.endpoint = c.endpoint;
        reg.handler = c.handler;
        reg.socket = std::make_shared<zmq::socket_t>(makeNetworkSocket(zmq::socket_type::dealer, c.endpoint));
        reg.socket->set(zmq::sockopt::rcvtimeo, settings.handedSocketReceiveTimeoutMs);
        reg.monitor = startMonitor(*reg.socket);
        reg.socket->connect(c.endpoint);
        auto socket = reg.socket;
        clients.emplace(c.identity, std::move(reg));
        updateCount();
        itemsDirty = true;
        LOG4CPLUS_TRACE(logger, "Client " << c.identity << " registered for " << c.endpoint);
        deliver(h, socket, REGISTERED);
    }

    void drain(zmq::socket_t& s) {
        try {
            for (int i = 0; i < 100000; ++i) {
                zmq::message_t m;
                if (!s.recv(m, zmq::recv_flags::dontwait)) break;
            }
        } catch (const zmq::error_t&) {
        }
    }

    void closeClient(ClientReg& reg) {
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

    void dropClient(const std::string& id) {
        auto it = clients.find(id);
        if (it == clients.end()) return;
        LOG4CPLUS_TRACE(logger, "Client " << id << " dropped");
        closeClient(it->second);
        clients.erase(it);
        updateCount();
        itemsDirty = true;
    }

    void doUnregisterClient(Command& c) {
        std::shared_ptr<zmq::socket_t> socket = c.socket;
        auto it = clients.find(c.identity);
        if (it != clients.end()) {
            socket = it->second.socket;
            dropClient(c.identity);
        } else {
            LOG4CPLUS_TRACE(logger, "Unregistering unknown client " << c.identity);
        }
        if (auto h = c.handler.lock()) deliver(h, socket, UNREGISTERED);
    }

    void doRegisterPublisher(Command& c) {
        auto h = c.handler.lock();
        if (!h) {
            LOG4CPLUS_WARN(logger, "Publisher registration with an expired handler dropped");
            return;
        }
        if (publishers.count(c.identity)) {
            LOG4CPLUS_ERROR(logger, "Publisher " << c.identity << " is already registered; registration dropped");
            return;
        }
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
        ++ep.refs;
        retiredPublishers.erase(c.identity);
        publishers[c.identity] = PublisherReg{c.endpoint, c.handler};
        updateCount();
        LOG4CPLUS_TRACE(logger, "Publisher " << c.identity << " registered at " << c.endpoint);
        deliver(h, std::shared_ptr<zmq::socket_t>(), REGISTERED);
    }

    void dropPublisher(const std::string& id) {
        auto it = publishers.find(id);
        if (it == publishers.end()) return;
        auto ep = pubEndpoints.find(it->second.endpoint);
        const auto until = Clock::now() + std::chrono::milliseconds(settings.publisherUnbindDelayMs);
        if (ep != pubEndpoints.end() && --ep->second.refs <= 0) {
            ep->second.refs = 0;
            ep->second.closeAt = until;
        }
        retiredPublishers[id] = RetiredPublisher{it->second.endpoint, until};
        publishers.erase(it);
        updateCount();
    }

    void doUnregisterPublisher(Command& c) {
        if (publishers.count(c.identity))
            LOG4CPLUS_TRACE(logger, "Publisher " << c.identity << " unregistered");
        else
            LOG4CPLUS_TRACE(logger, "Unregistering unknown publisher " << c.identity);
        dropPublisher(c.identity);
        if (auto h = c.handler.lock()) deliver(h, std::shared_ptr<zmq::socket_t>(), UNREGISTERED);
    }

    void doRegisterSubscriber(Command& c) {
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
        reg.socket->set(zmq::sockopt::subscribe, c.topicFrame);
        reg.endpoint = c.endpoint;
        reg.monitor = startMonitor(*reg.socket);
        reg.socket->connect(c.endpoint);
        auto socket = reg.socket;
        uint64_t id = nextSubId++;
        subscribers.emplace(id, std::move(reg));
        updateCount();
        itemsDirty = true;
        LOG4CPLUS_TRACE(logger, "Subscriber " << getSubscriberId(c.uri, c.topicFrame) << " registered");
        // A handler that was closed before its REGISTERED came answers false: nobody would
        // ever unregister it, so the registration is undone here.
        if (!deliver(h, socket, REGISTERED)) {
            LOG4CPLUS_TRACE(
                logger, "Subscriber " << getSubscriberId(c.uri, c.topicFrame) << " refused its registration; undone");
            dropSubscriber(id);
        }
    }

    void closeSubscriber(SubscriberReg& reg) {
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

    // No event reaches a dropped subscriber. Its sockets are closed at the start of the
    // next turn, when no handler runs: the handler that unregistered itself inside
    // `events` may still be reading its socket.
    void dropSubscriber(uint64_t id) {
        auto it = subscribers.find(id);
        if (it == subscribers.end()) return;
        retiredSubscribers.push_back(std::move(it->second));
        subscribers.erase(it);
        updateCount();
        itemsDirty = true;
    }

    void closeRetiredSubscribers() {
        for (auto& reg : retiredSubscribers) closeSubscriber(reg);
        retiredSubscribers.clear();
    }

    static bool sameHandler(const std::weak_ptr<EventsHandler>& a, const std::weak_ptr<EventsHandler>& b) {
        return !a.owner_before(b) && !b.owner_before(a);
    }

    void doUnregisterSubscriber(Command& c) {
        std::shared_ptr<zmq::socket_t> socket = c.socket;
        uint64_t found = 0;
        for (auto& [id, reg] : subscribers) {
            if (c.socket ? reg.socket == c.socket : (!c.handler.expired() && sameHandler(reg.handler, c.handler))) {
                found = id;
                break;
            }
        }
        if (found) {
            socket = subscribers[found].socket;
            LOG4CPLUS_TRACE(logger, "Subscriber "
                                        << getSubscriberId(subscribers[found].uri, subscribers[found].topicFrame)
                                        << " unregistered");
            dropSubscriber(found);
        } else {
            LOG4CPLUS_TRACE(logger, "Unregistering unknown subscriber");
        }
        if (auto h = c.handler.lock()) deliver(h, socket, UNREGISTERED);
    }

    void rebuildItems() {
        items.clear();
        tags.clear();
        items.push_back(zmq_pollitem_t{nullptr, wake.fd(), ZMQ_POLLIN, 0});
        tags.push_back(ItemTag{ItemKind::Wake, {}, 0});
        items.push_back(zmq_pollitem_t{router.handle(), 0, ZMQ_POLLIN, 0});
        tags.push_back(ItemTag{ItemKind::Router, {}, 0});
        for (auto& [id, reg] : clients) {
            items.push_back(zmq_pollitem_t{reg.monitor->handle(), 0, ZMQ_POLLIN, 0});
            tags.push_back(ItemTag{ItemKind::ClientMonitor, id, 0});
            items.push_back(zmq_pollitem_t{reg.socket->handle(), 0, ZMQ_POLLIN, 0});
            tags.push_back(ItemTag{ItemKind::ClientReply, id, 0});
        }
        for (auto& [id, reg] : subscribers) {
            items.push_back(zmq_pollitem_t{reg.monitor->handle(), 0, ZMQ_POLLIN, 0});
            tags.push_back(ItemTag{ItemKind::SubscriberMonitor, {}, id});
            items.push_back(zmq_pollitem_t{reg.socket->handle(), 0, ZMQ_POLLIN, 0});
            tags.push_back(ItemTag{ItemKind::Subscriber, {}, id});
        }
        // A socket's ZMQ_FD signals only what arrives after its last look at ZMQ_EVENTS:
        // every socket is looked at once before the first sleep.
        due.assign(items.size(), 1);
        sentTo.assign(items.size(), 0);
        pollfds.clear();
        clientItems.clear();
        for (std::size_t n = 0; n < items.size(); ++n) {
            int fd = items[n].fd;
            if (items[n].socket) {
                std::size_t size = sizeof fd;
                if (zmq_getsockopt(items[n].socket, ZMQ_FD, &fd, &size) != 0) fd = -1;
            }
            pollfds.push_back(pollfd{fd, POLLIN, 0});
            if (tags[n].kind == ItemKind::ClientReply) clientItems[tags[n].clientId] = n;
        }
        due[0] = 0;  // the wake-up eventfd is a plain descriptor: poll() tells
        itemsDirty = false;
    }

    long pollTimeoutMs() {
        auto now = Clock::now();
        auto until = nextHeartbeat;
        for (auto& [ep, e] : pubEndpoints)
            if (e.refs == 0 && e.closeAt < until) until = e.closeAt;
        if (until <= now) return 0;
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1;
    }

    // ---- the poll loop ------------------------------------------------------------------
    // ZeroMQ sockets are edge-triggered through their ZMQ_FD: once ZMQ_EVENTS shows no
    // input, the descriptor signals when input comes. So a turn looks only at the sockets
    // that are due (their descriptor signalled, or this thread sent on them, or input was
    // left for the next turn), reads what waits there, and sleeps in one poll() on the
    // descriptors when none is due; zmq_poll would look at every socket twice per turn.

    // Serves the due items; false when the context is terminated.
    bool serviceDueItems() {
        for (std::size_t i = 0; i < items.size() && !itemsDirty; ++i) {
            if (!due[i]) continue;
            int events = 0;
            std::size_t size = sizeof events;
            if (zmq_getsockopt(items[i].socket, ZMQ_EVENTS, &events, &size) != 0) {
                if (zmq_errno() == ETERM) return false;
                due[i] = 0;
                continue;
            }
            if (!(events & ZMQ_POLLIN)) {
                due[i] = 0;  // its descriptor signals from now on
                continue;
            }
            // Still due afterwards (looked at again next turn) unless it was read until
            // it had no input left, which re-arms its descriptor.
            const ItemTag tag = tags[i];
            bool drained = false;
            switch (tag.kind) {
                case ItemKind::Wake:
                    break;
                case ItemKind::Router:
                    drained = readRouter();
                    break;
                case ItemKind::ClientMonitor:
                    readMonitor(tag.clientId);
                    break;
                case ItemKind::ClientReply:
                    drained = readClient(tag.clientId);
                    break;
                case ItemKind::Subscriber:
                    drained = readSubscriber(tag.subId);
                    break;
                case ItemKind::SubscriberMonitor:
                    readSubscriberMonitor(tag.subId);
                    break;
            }
            // A send on this socket during the reads marked it due again.
            if (drained && !itemsDirty && !sentTo[i]) due[i] = 0;
            if (!itemsDirty) sentTo[i] = 0;
        }
        return true;
    }

    // Sleeps until a descriptor signals, a timer is due or, with work left, not at all;
    // then marks the items whose descriptor signalled as due.
    void waitForSignals() {
        if (itemsDirty) return;
        bool anyDue = false;
        for (char d : due) anyDue = anyDue || d;
        int rc = 0;
        if (anyDue || pendingCommands.load(std::memory_order_acquire) || stopping.load() || holdRequested.load()) {
            rc = ::poll(pollfds.data(), pollfds.size(), 0);
        } else {
            if (spinWorthIt()) {
                spin.spin([&] {
                    rc = ::poll(pollfds.data(), pollfds.size(), 0);
                    return rc != 0;
                });
            }
            if (rc == 0) rc = ::poll(pollfds.data(), pollfds.size(), static_cast<int>(pollTimeoutMs()));
        }
        if (rc < 0) {
            if (errno != EINTR) LOG4CPLUS_ERROR(logger, "poll failed: " << std::strerror(errno));
            return;
        }
        if (rc == 0) return;
        for (std::size_t i = 0; i < pollfds.size(); ++i) {
            if (!(pollfds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
            if (i == 0)
                wake.clear();  // commands and flags are read at the top of the turn
            else
                due[i] = 1;
        }
    }

    // This thread sent on the client's socket, which may have taken in the notice of
    // arrived input with it: look at its ZMQ_EVENTS again before sleeping.
    void markClientDue(const std::string& id) {
        if (itemsDirty) return;
        if (auto it = clientItems.find(id); it != clientItems.end()) due[it->second] = sentTo[it->second] = 1;
    }

    // Spinning pays only while a reply is expected: some request forwarded to a client's
    // connection has had no reply yet, and that not for longer than a heartbeat period
    // (a call that slow gains nothing from it), and the CPU rule of SpinWait allows it.
    bool spinWorthIt() {
        if (callsInFlight <= 0 || !spin.enabled()) return false;
        if (Clock::now() - lastTraffic > std::chrono::milliseconds(settings.heartbeatRequestPeriodMs)) {
            callsInFlight = 0;
            return false;
        }
        return true;
    }
    void requestForwarded() {
        ++callsInFlight;
        lastTraffic = Clock::now();
    }
    void replyDelivered() {
        if (callsInFlight > 0) --callsInFlight;
        lastTraffic = Clock::now();
    }

    // Leaves the socket at a message boundary whatever the handler did.
    void afterRead(const std::shared_ptr<zmq::socket_t>& s) {
        if (s && s->handle()) discardFrames(*s);
    }

    // One POLLER_READABLE per message already waiting, not one per poll turn (bounded for
    // fairness), for as long as `registered()` says the handler still is; `delivered()`
    // after each. True when the socket was read until ZMQ_EVENTS showed no more input.
    template <class Registered, class Delivered>
    bool deliverWaiting(const std::shared_ptr<EventsHandler>& h, const std::shared_ptr<zmq::socket_t>& socket,
                        Registered registered, Delivered delivered) {
        for (int n = 0; n < settings.maxMessagesPerTurn; ++n) {
            deliver(h, socket, POLLER_READABLE);
            afterRead(socket);
            delivered();
            // A registration change or a stop queued meanwhile goes first, as before.
            if (stopping.load() || pendingCommands.load(std::memory_order_acquire)) return false;
            if (!registered() || !socket->handle()) return true;
            if (!(socket->get(zmq::sockopt::events) & ZMQ_POLLIN)) return true;
        }
        return false;
    }

    bool readClient(const std::string& id) {
        auto it = clients.find(id);
        if (it == clients.end()) return true;
        auto h = it->second.handler.lock();
        auto socket = it->second.socket;
        if (!h) {
            dropClient(id);
            return true;
        }
        return deliverWaiting(
            h, socket, [] { return true; }, [this] { replyDelivered(); });
    }

    bool readSubscriber(uint64_t id) {
        auto it = subscribers.find(id);
        if (it == subscribers.end()) return true;
        auto h = it->second.handler.lock();
        auto socket = it->second.socket;
        if (!h) {
            dropSubscriber(id);
            return true;
        }
        return deliverWaiting(
            h, socket, [&] { return subscribers.count(id) != 0; }, [] {});
    }

    void readSubscriberMonitor(uint64_t id) {
        auto it = subscribers.find(id);
        if (it == subscribers.end()) return;
        if (!readMonitorEvents(*it->second.monitor, true))
            restartConnection("subscriber " + std::to_string(id), *it->second.socket, it->second.endpoint);
    }

    void readMonitor(const std::string& id) {
        auto it = clients.find(id);
        if (it == clients.end()) return;
        bool up = readMonitorEvents(*it->second.monitor, it->second.connected);
        if (up == it->second.connected) return;
        if (!up) {
            // Replies that arrived before the peer went away are delivered before the
            // loss (which fails the calls still in flight) and before the reconnect,
            // which would drop them with the old connection.
            auto socket = it->second.socket;
            if (socket && socket->handle() && (socket->get(zmq::sockopt::events) & ZMQ_POLLIN)) {
                readClient(id);
                it = clients.find(id);
                if (it == clients.end()) return;
            }
        }
        it->second.connected = up;
        if (!up) {
            callsInFlight = 0;  // the client fails its calls in flight: no reply is coming
            restartConnection(id, *it->second.socket, it->second.endpoint);
        }
        auto h = it->second.handler.lock();
        auto socket = it->second.socket;
        if (!h) {
            dropClient(id);
            return;
        }
        LOG4CPLUS_TRACE(logger, "Client " << id << (up ? " connected" : " disconnected"));
        deliver(h, socket, up ? CONNECTED : DISCONNECTED);
    }

    // ZeroMQ gives up on a connection that broke the protocol (an oversized frame, say)
    // instead of reconnecting; connect afresh after every loss. Requests still queued for
    // the lost connection are dropped with it (the client has failed them already).
    void restartConnection(const std::string& id, zmq::socket_t& socket, const std::string& endpoint) {
        try {
            try {
                socket.disconnect(endpoint);
            } catch (const zmq::error_t&) {
            }
            socket.connect(endpoint);
        } catch (const zmq::error_t& e) {
            LOG4CPLUS_ERROR(logger, "Reconnecting " << id << " failed: " << e.what());
        }
    }

    // True when the router was read until no message was left.
    bool readRouter() {
        const std::size_t maxFrames = static_cast<std::size_t>(std::max(settings.maxFramesPerMessage, 4));
        for (int n = 0; n < settings.maxMessagesPerTurn; ++n) {
            std::vector<zmq::message_t> frames;
            std::size_t total = 0;
            try {
                if (!internal::receiveBounded(router, frames, maxFrames, total)) return true;
            } catch (const zmq::error_t& e) {
                LOG4CPLUS_ERROR(logger, "Receiving from a dealer failed: " << e.what());
                return false;
            }
            routeFromDealer(frames, total - 1);
        }
        return false;
    }

    void routeFromDealer(std::vector<zmq::message_t>& frames, std::size_t payload) {
        std::string id = frames[0].to_string();
        if (auto it = clients.find(id); it != clients.end()) {
            if (payload == 3 && frames.size() == 4) {
                if (sendFrames(*it->second.socket, frames))
                    requestForwarded();
                else
                    LOG4CPLUS_WARN(logger, "Request of client " << id << " dropped: send queue full");
                markClientDue(id);
            } else if (payload == 2 && frames.size() == 3 && frames[2].size() == 0) {
                LOG4CPLUS_TRACE(logger, "Heartbeat answer of client " << id);
            } else {
                LOG4CPLUS_WARN(logger,
                               "Malformed message of " << payload << " frames from client " << id << " dropped");
            }
            return;
        }
        const std::string* endpoint = nullptr;
        if (auto it = publishers.find(id); it != publishers.end()) endpoint = &it->second.endpoint;
        if (auto it = retiredPublishers.find(id); !endpoint && it != retiredPublishers.end())
            endpoint = &it->second.endpoint;
        if (endpoint) {
            auto ep = pubEndpoints.find(*endpoint);
            if (payload != 3 || frames.size() != 4) {
                LOG4CPLUS_WARN(logger,
                               "Malformed sample of " << payload << " frames from publisher " << id << " dropped");
            } else if (ep != pubEndpoints.end() && ep->second.socket) {
                if (!sendFrames(*ep->second.socket, frames))
                    LOG4CPLUS_WARN(logger, "Sample of publisher " << id << " dropped");
            }
            return;
        }
        LOG4CPLUS_WARN(logger, "Message from unregistered dealer " << id << " dropped");
    }

    // Sends frames[1..] as one message; false when refused (queue full).
    bool sendFrames(zmq::socket_t& s, std::vector<zmq::message_t>& frames) {
        try {
            for (std::size_t i = 1; i < frames.size(); ++i) {
                auto flags = zmq::send_flags::dontwait;
                if (i + 1 < frames.size()) flags = flags | zmq::send_flags::sndmore;
                if (!s.send(frames[i], flags)) return false;  // only the first frame can be refused
            }
            return true;
        } catch (const zmq::error_t& e) {
            LOG4CPLUS_ERROR(logger, "Forwarding failed: " << e.what());
            return false;
        }
    }

    void housekeeping() {
        auto now = Clock::now();
        for (auto it = retiredPublishers.begin(); it != retiredPublishers.end();)
            it = it->second.until <= now ? retiredPublishers.erase(it) : std::next(it);
        for (auto it = pubEndpoints.begin(); it != pubEndpoints.end();) {
            if (it->second.refs == 0 && it->second.closeAt <= now) {
                LOG4CPLUS_TRACE(logger, "PUB endpoint " << it->first << " closed");
                it->second.socket->close();
                it = pubEndpoints.erase(it);
            } else {
                ++it;
            }
        }
        if (now < nextHeartbeat) return;
        nextHeartbeat = now + std::chrono::milliseconds(settings.heartbeatRequestPeriodMs);
        std::vector<std::string> ids;
        for (auto& [id, reg] : clients) ids.push_back(id);
        for (auto& id : ids) {
            auto it = clients.find(id);
            if (it == clients.end()) continue;
            auto h = it->second.handler.lock();
            auto socket = it->second.socket;
            if (!h) {
                dropClient(id);
                continue;
            }
            deliver(h, socket, HEARTBEAT_REQUEST);
        }
        std::vector<std::string> deadPubs;
        for (auto& [id, reg] : publishers)
            if (reg.handler.expired()) deadPubs.push_back(id);
        for (auto& id : deadPubs) dropPublisher(id);
        std::vector<uint64_t> deadSubs;
        for (auto& [id, reg] : subscribers)
            if (reg.handler.expired()) deadSubs.push_back(id);
        for (auto id : deadSubs) dropSubscriber(id);
    }

    void shutdownAll() {
        for (auto& [id, reg] : clients) closeClient(reg);
        clients.clear();
        for (auto& [id, reg] : subscribers) closeSubscriber(reg);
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

    WobTovSettings settings;
    log4cplus::Logger logger;
    uint64_t instanceId;
    zmq::context_t ctx;
    std::string routerEndpoint;
    zmq::socket_t router;
    internal::WakeFd wake;
    std::mutex cmdMutex;
    std::deque<Command> commands;
    std::atomic<bool> pendingCommands{false};  // set with cmdMutex held; lets a turn skip the swap
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> dealerCounter{0};
    std::atomic<std::size_t> regCount{0};
    std::thread thread;
    std::atomic<std::thread::id> threadId{std::thread::id()};
    // holdCoreThread(): the core thread waits between turns while holdRequested.
    std::mutex holdMutex;
    std::condition_variable holdCondition;
    std::atomic<bool> holdRequested{false};
    bool held = false;  // under holdMutex

    // Core thread only.
    std::map<std::string, ClientReg> clients;
    std::map<std::string, PublisherReg> publishers;
    std::map<std::string, PubEndpoint> pubEndpoints;
    std::map<std::string, RetiredPublisher> retiredPublishers;
    std::map<uint64_t, SubscriberReg> subscribers;
    std::vector<SubscriberReg> retiredSubscribers;  // sockets to close at the next turn
    uint64_t nextSubId = 1;
    uint64_t monitorCounter = 0;
    bool itemsDirty = true;
    std::vector<zmq_pollitem_t> items;
    std::vector<ItemTag> tags;
    std::vector<pollfd> pollfds;                     // one per item: eventfd or ZMQ_FD
    std::vector<char> due;                           // per item: look at its ZMQ_EVENTS
    std::vector<char> sentTo;                        // per item: sent on during this turn
    std::map<std::string, std::size_t> clientItems;  // client id -> its reply item
    int callsInFlight = 0;                           // requests forwarded minus replies read
    Clock::time_point lastTraffic;
    SpinWait spin{settings.spinBudgetUs, kClientRoadThreads};
    Clock::time_point nextHeartbeat;
};

WobTov::WobTov() : WobTov(WobTovSettings()) {}

WobTov::WobTov(const WobTovSettings& settings) : m_core(std::make_shared<Core>(settings)) {
    internal::startLoop(m_core);
}

// Released inside `events` (on the core thread), the loop stops after the current call returns.
WobTov::~WobTov() {
    m_core->release();
    internal::stopLoop(*m_core);
}

std::unique_ptr<zmq::socket_t> WobTov::createDealer() {
    auto s = std::make_unique<zmq::socket_t>(m_core->ctx, zmq::socket_type::dealer);
    s->set(zmq::sockopt::linger, 0);
    s->set(zmq::sockopt::sndhwm, m_core->settings.dealerSendHighWaterMark);
    std::string id = "wob-" + std::to_string(::getpid()) + "-" + std::to_string(m_core->instanceId) + "-" +
                     std::to_string(++m_core->dealerCounter);
    s->set(zmq::sockopt::routing_id, id);
    s->connect(m_core->routerEndpoint);
    return s;
}

void WobTov::registerClient(const std::string& identity, const std::string& serviceUri,
                            const std::weak_ptr<EventsHandler>& handler, const Tov::Properties&) {
    Core::Command c{Core::CmdKind::RegClient, identity, UriHelper::endpointOf(serviceUri), serviceUri, {}, handler, {}};
    m_core->postOrRun(std::move(c));
}

void WobTov::unregisterClient(const std::string& identity, const std::weak_ptr<EventsHandler>& handler,
                              const std::shared_ptr<zmq::socket_t>& replySocket) {
    try {
        m_core->post(Core::Command{Core::CmdKind::UnregClient, identity, {}, {}, {}, handler, replySocket});
    } catch (...) {
    }
}

void WobTov::registerPublisher(const std::string& endpoint, const std::string& identity,
                               const std::weak_ptr<EventsHandler>& handler, const Tov::Properties&) {
    if (endpoint.rfind("tcp://", 0) != 0 || endpoint.size() <= 6)
        throw std::invalid_argument("Invalid publisher endpoint '" + endpoint + "': must be tcp://host:port");
    m_core->postOrRun(Core::Command{Core::CmdKind::RegPub, identity, endpoint, {}, {}, handler, {}});
}

void WobTov::unregisterPublisher(const std::string& endpoint, const std::string& identity,
                                 std::weak_ptr<EventsHandler>& handler) {
    try {
        // Done at once on the core thread: it touches no socket that a handler may be reading.
        m_core->postOrRun(Core::Command{Core::CmdKind::UnregPub, identity, endpoint, {}, {}, handler, {}});
    } catch (...) {
    }
}

void WobTov::registerSubscriber(const std::string& uri, const std::string& topicFrame,
                                const std::weak_ptr<EventsHandler>& handler) {
    m_core->postOrRun(
        Core::Command{Core::CmdKind::RegSub, {}, UriHelper::endpointOf(uri), uri, topicFrame, handler, {}});
}

void WobTov::unregisterSubscriber(std::shared_ptr<zmq::socket_t>& socket,
                                  std::weak_ptr<EventsHandler>& handler) noexcept {
    try {
        // Done at once on the core thread: the sockets are closed only at the next turn.
        m_core->postOrRun(Core::Command{Core::CmdKind::UnregSub, {}, {}, {}, {}, handler, socket});
    } catch (...) {
    }
}

std::size_t WobTov::registrationCount() const { return m_core->regCount.load(); }

std::uint64_t WobTov::spinCount() const { return m_core->spin.spins(); }

void WobTov::holdCoreThread() { m_core->hold(); }

void WobTov::releaseCoreThread() { m_core->release(); }

void WobTov::terminateContext() { m_core->ctx.shutdown(); }

const WobTovSettings& WobTov::settings() const { return m_core->settings; }

}  // namespace qor::tov::wob::detail
