// The transport core's connections: socket monitors of client and subscriber
// connections, the loss of a connection and connecting afresh.
#include <log4cplus/loggingmacros.h>

#include <cstring>

#include "Core.h"

namespace qor::tov::wob::detail {

std::unique_ptr<zmq::socket_t> WobTov::Core::startMonitor(zmq::socket_t& socket) {
    std::string monEp = "inproc://wob-mon-" + std::to_string(::getpid()) + "-" + std::to_string(instanceId) + "-" +
                        std::to_string(++monitorCounter);
    if (zmq_socket_monitor(socket.handle(), monEp.c_str(), ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED) != 0)
        throw zmq::error_t();
    auto monitor = std::make_unique<zmq::socket_t>(ctx, zmq::socket_type::pair);
    monitor->set(zmq::sockopt::linger, 0);
    monitor->connect(monEp);
    return monitor;
}

// Reads the pending monitor events, in order, from the connection state `up`.
WobTov::Core::MonitorNews WobTov::Core::readMonitorEvents(zmq::socket_t& mon, bool up) {
    MonitorNews news{false, up};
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
            if (code == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) news.up = true;
            if (code == ZMQ_EVENT_DISCONNECTED) news.lost = true, news.up = false;
        }
    } catch (const zmq::error_t& e) {
        LOG4CPLUS_WARN(logger, "Reading monitor events failed: " << e.what());
    }
    return news;
}

// What the monitor of `reg` tells: a loss is noted, to be acted on once the reader is dry;
// while one is pending, whether ZeroMQ has made the connection again is kept up to date,
// so that a loss is acted on only if the connection has not come back since. Returns the
// connection state the events leave (`up` before them).
bool WobTov::Core::readConnectionMonitor(ConnectionReg& reg, std::size_t reader, bool up) {
    const MonitorNews news = readMonitorEvents(*reg.monitor, reg.lossPending ? reg.back : up);
    if (reg.lossPending) {
        reg.back = news.up;
    } else if (news.lost) {
        reg.back = news.up;
        connectionLost(reg, reader);
    }
    return news.up;
}

void WobTov::Core::readSubscriberMonitor(const ItemTag& tag) {
    auto it = subscribers.find(tag.subId);
    if (it == subscribers.end()) return;
    readConnectionMonitor(it->second, tag.reader, true);
}

void WobTov::Core::readMonitor(const ItemTag& tag) {
    auto it = clients.find(tag.clientId);
    if (it == clients.end()) return;
    ClientReg& reg = it->second;
    // A connection lost before its handshake loses nothing of the client's; ZeroMQ tries
    // again by itself.
    const bool up = reg.connected || reg.lossPending ? readConnectionMonitor(reg, tag.reader, reg.connected)
                                                     : readMonitorEvents(*reg.monitor, false).up;
    // A loss is told once the replies that came before it have been delivered.
    if (reg.lossPending || !up || reg.connected) return;
    reg.connected = true;
    notifyClient(tag.clientId, CONNECTED);
}

// Messages that arrived before the loss are still delivered, and only then is the loss
// acted on (readerDry): the reader is looked at in this very turn, since it comes after
// its monitor among the items.
void WobTov::Core::connectionLost(ConnectionReg& reg, std::size_t reader) {
    reg.lossPending = true;
    if (!itemsDirty) due[reader] = 1;
}

// The reader's socket shows no input, so it holds no part of a message: a loss waiting
// for that is acted on now. A client learns of it (DISCONNECTED fails its calls in
// flight: their replies went with the lost connection) once the replies that came before
// it have been delivered. The connection is made afresh only if ZeroMQ has not made it
// again meanwhile: one that came back may already be delivering (a restarted publisher's
// samples), and would lose what is on its way.
void WobTov::Core::readerDry(const ItemTag& tag) {
    ConnectionReg* reg = nullptr;
    if (tag.kind == ItemKind::ClientReply) {
        auto it = clients.find(tag.clientId);
        if (it != clients.end()) reg = &it->second;
    } else if (tag.kind == ItemKind::Subscriber) {
        auto it = subscribers.find(tag.subId);
        if (it != subscribers.end()) reg = &it->second;
    }
    if (reg == nullptr || !reg->lossPending) return;
    readConnectionMonitor(*reg, 0, reg->back);  // a reconnection told only just now counts
    reg->lossPending = false;
    const bool back = reg->back;
    reg->back = false;
    const bool client = tag.kind == ItemKind::ClientReply;
    if (!back) restartConnection(client ? tag.clientId : "subscriber " + std::to_string(tag.subId), *reg);
    if (!client) return;
    static_cast<ClientReg&>(*reg).connected = back;
    callsInFlight = 0;  // no reply is coming for the calls in flight
    notifyClient(tag.clientId, DISCONNECTED);
    if (back) notifyClient(tag.clientId, CONNECTED);
}

void WobTov::Core::notifyClient(const std::string& id, WobTovEvent event) {
    std::shared_ptr<zmq::socket_t> socket;
    auto h = liveHandler(clients, id, socket, &Core::dropClient);
    if (!h) return;
    LOG4CPLUS_TRACE(logger, "Client " << id << (event == CONNECTED ? " connected" : " disconnected"));
    deliver(h, socket, event);
}

// ZeroMQ gives up on a connection that broke the protocol (an oversized frame, say)
// instead of reconnecting; connect afresh after every loss. Requests still queued for
// the lost connection are dropped with it (the client has failed them already), and so
// are the monitor events of the connection dropped: ZeroMQ may have been reconnecting it.
void WobTov::Core::restartConnection(const std::string& id, ConnectionReg& reg) {
    try {
        try {
            reg.socket->disconnect(reg.endpoint);
        } catch (const zmq::error_t&) {
        }
        drain(*reg.monitor);
        reg.socket->connect(reg.endpoint);
    } catch (const zmq::error_t& e) {
        LOG4CPLUS_ERROR(logger, "Reconnecting " << id << " failed: " << e.what());
    }
}
}  // namespace qor::tov::wob::detail
