// The transport core's poll loop: which sockets a turn looks at, how it sleeps, how it
// delivers the messages waiting on a handed-over socket, and its timers.
#include <log4cplus/loggingmacros.h>

#include <cstring>
#include <iterator>

#include "Core.h"
#include "qor/tov/wob/detail/Frames.h"

namespace qor::tov::wob::detail {

// ---- fault injection (any thread but the core's) ------------------------------------
void WobTov::Core::hold() {
    if (onCoreThread()) throw std::logic_error("holdCoreThread() called on the core thread");
    std::unique_lock<std::mutex> lock(holdMutex);
    holdRequested.store(true);
    wake.wake();
    holdCondition.wait(lock, [this] { return held || stopping.load(); });
}

void WobTov::Core::release() {
    {
        std::lock_guard<std::mutex> lock(holdMutex);
        holdRequested.store(false);
    }
    holdCondition.notify_all();
}

// ---- core thread ------------------------------------------------------------------
void WobTov::Core::stayHeld() {
    std::unique_lock<std::mutex> lock(holdMutex);
    held = true;
    holdCondition.notify_all();
    holdCondition.wait(lock, [this] { return !holdRequested.load() || stopping.load(); });
    held = false;
}

void WobTov::Core::run() {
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
        turns.store(turns.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    shutdownAll();
}

// Calls the handler with its own copy of the socket pointer; nothing escapes. Returns
// the handler's answer (true when it threw).
bool WobTov::Core::deliver(const std::shared_ptr<EventsHandler>& h, const std::shared_ptr<zmq::socket_t>& socket,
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

void WobTov::Core::rebuildItems() {
    items.clear();
    tags.clear();
    items.push_back(zmq_pollitem_t{nullptr, wake.fd(), ZMQ_POLLIN, 0});
    tags.push_back(ItemTag{ItemKind::Wake, {}, 0});
    items.push_back(zmq_pollitem_t{router.handle(), 0, ZMQ_POLLIN, 0});
    tags.push_back(ItemTag{ItemKind::Router, {}, 0});
    for (auto& [id, reg] : clients) {
        items.push_back(zmq_pollitem_t{reg.monitor->handle(), 0, ZMQ_POLLIN, 0});
        tags.push_back(ItemTag{ItemKind::ClientMonitor, id, 0, items.size()});
        items.push_back(zmq_pollitem_t{reg.socket->handle(), 0, ZMQ_POLLIN, 0});
        tags.push_back(ItemTag{ItemKind::ClientReply, id, 0});
    }
    for (auto& [id, reg] : subscribers) {
        items.push_back(zmq_pollitem_t{reg.monitor->handle(), 0, ZMQ_POLLIN, 0});
        tags.push_back(ItemTag{ItemKind::SubscriberMonitor, {}, id, items.size()});
        items.push_back(zmq_pollitem_t{reg.socket->handle(), 0, ZMQ_POLLIN, 0});
        tags.push_back(ItemTag{ItemKind::Subscriber, {}, id});
    }
    // A socket's ZMQ_FD signals only what arrives after its last look at ZMQ_EVENTS:
    // every socket is looked at once before the first sleep.
    due.assign(items.size(), 1);
    retryAt.assign(items.size(), Clock::time_point{});
    unreadItems = 0;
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

long WobTov::Core::pollTimeoutMs() {
    auto now = Clock::now();
    auto until = nextHeartbeat;
    for (auto& [ep, e] : pubEndpoints)
        if (e.refs == 0 && e.closeAt < until) until = e.closeAt;
    if (unreadItems)
        for (auto at : retryAt)
            if (at != Clock::time_point{} && at < until) until = at;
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
bool WobTov::Core::serviceDueItems() {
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
            readerDry(tags[i]);
            continue;
        }
        const ItemTag tag = tags[i];
        // Still due afterwards (looked at again next turn) unless it was read until
        // it had no input left, which re-arms its descriptor.
        ReadOutcome outcome = ReadOutcome::Left;
        switch (tag.kind) {
            case ItemKind::Wake:
                break;
            case ItemKind::Router:
                if (readRouter()) outcome = ReadOutcome::Dry;
                break;
            case ItemKind::ClientMonitor:
                readMonitor(tag);
                break;
            case ItemKind::ClientReply:
                outcome = readClient(tag.clientId);
                break;
            case ItemKind::Subscriber:
                outcome = readSubscriber(tag.subId);
                break;
            case ItemKind::SubscriberMonitor:
                readSubscriberMonitor(tag);
                break;
        }
        if (itemsDirty) break;
        if (outcome == ReadOutcome::Unread) {
            // Not offered again before its descriptor signals or the retry time comes.
            due[i] = 0;
            if (retryAt[i] == Clock::time_point{}) ++unreadItems;
            retryAt[i] = Clock::now() + kUnreadRetry;
        } else if (outcome == ReadOutcome::Dry) {
            // That look came after every send on this socket in this turn (the core sends
            // on a client's socket only while it reads the router, and nothing reads the
            // router while a handler runs): its descriptor signals from now on.
            due[i] = 0;
            readerDry(tag);
        }
    }
    return true;
}

// A socket whose handler took nothing is offered again once its retry time has come.
void WobTov::Core::retryUnread(Clock::time_point now) {
    for (std::size_t i = 0; i < retryAt.size() && unreadItems; ++i) {
        if (retryAt[i] == Clock::time_point{} || (retryAt[i] > now && !due[i])) continue;
        retryAt[i] = Clock::time_point{};
        --unreadItems;
        due[i] = 1;
    }
}

// Sleeps until a descriptor signals, a timer is due or, with work left, not at all;
// then marks the items whose descriptor signalled as due.
void WobTov::Core::waitForSignals() {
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
    if (rc > 0) {
        for (std::size_t i = 0; i < pollfds.size(); ++i) {
            if (!(pollfds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
            if (i == 0)
                wake.clear();  // commands and flags are read at the top of the turn
            else
                due[i] = 1;
        }
    }
    if (unreadItems) retryUnread(Clock::now());
}

// Spinning pays only while a reply is expected: some request forwarded to a client's
// connection has had no reply yet, and that not for longer than a heartbeat period
// (a call that slow gains nothing from it), and the CPU rule of SpinWait allows it.
bool WobTov::Core::spinWorthIt() {
    if (callsInFlight <= 0 || !spin.enabled()) return false;
    if (Clock::now() - lastTraffic > std::chrono::milliseconds(settings.heartbeatRequestPeriodMs)) {
        callsInFlight = 0;
        return false;
    }
    return true;
}

void WobTov::Core::requestForwarded() {
    ++callsInFlight;
    lastTraffic = Clock::now();
}

void WobTov::Core::replyDelivered() {
    if (callsInFlight > 0) --callsInFlight;
    lastTraffic = Clock::now();
}

// Leaves the socket at a message boundary whatever the handler did.
void WobTov::Core::afterRead(const std::shared_ptr<zmq::socket_t>& s) {
    if (s && s->handle()) discardFrames(*s);
}

// One POLLER_READABLE per message already waiting, not one per poll turn (bounded for
// fairness), for as long as `registered()` says the handler still is; `delivered()`
// after each. A handler that answers false took nothing: offering the message again at
// once would only spin.
template <class Registered, class Delivered>
WobTov::Core::ReadOutcome WobTov::Core::deliverWaiting(const std::shared_ptr<EventsHandler>& h,
                                                       const std::shared_ptr<zmq::socket_t>& socket,
                                                       Registered registered, Delivered delivered) {
    for (int n = 0; n < settings.maxMessagesPerTurn; ++n) {
        const bool took = deliver(h, socket, POLLER_READABLE);
        afterRead(socket);
        delivered();
        // A registration change or a stop queued meanwhile goes first, as before.
        if (stopping.load() || pendingCommands.load(std::memory_order_acquire)) return ReadOutcome::Left;
        if (!registered() || !socket->handle()) return ReadOutcome::Dry;
        if (!(socket->get(zmq::sockopt::events) & ZMQ_POLLIN)) return ReadOutcome::Dry;
        if (!took) return ReadOutcome::Unread;
    }
    return ReadOutcome::Left;
}

WobTov::Core::ReadOutcome WobTov::Core::readClient(const std::string& id) {
    std::shared_ptr<zmq::socket_t> socket;
    auto h = liveHandler(clients, id, socket, &Core::dropClient);
    if (!h) return ReadOutcome::Dry;
    return deliverWaiting(
        h, socket, [] { return true; }, [this] { replyDelivered(); });
}

WobTov::Core::ReadOutcome WobTov::Core::readSubscriber(uint64_t id) {
    std::shared_ptr<zmq::socket_t> socket;
    auto h = liveHandler(subscribers, id, socket, &Core::dropSubscriber);
    if (!h) return ReadOutcome::Dry;
    return deliverWaiting(
        h, socket, [&] { return subscribers.count(id) != 0; }, [] {});
}

void WobTov::Core::housekeeping() {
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
        std::shared_ptr<zmq::socket_t> socket;
        if (auto h = liveHandler(clients, id, socket, &Core::dropClient)) deliver(h, socket, HEARTBEAT_REQUEST);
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
}  // namespace qor::tov::wob::detail
