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

// Reads the pending monitor events; returns the connection state they leave.
bool WobTov::Core::readMonitorEvents(zmq::socket_t& mon, bool up) {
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

void WobTov::Core::readSubscriberMonitor(const ItemTag& tag) {
    auto it = subscribers.find(tag.subId);
    if (it == subscribers.end()) return;
    const bool up = readMonitorEvents(*it->second.monitor, true);
    if (!up && !it->second.lossPending) connectionLost(it->second, tag.reader);
}

void WobTov::Core::readMonitor(const ItemTag& tag) {
    auto it = clients.find(tag.clientId);
    if (it == clients.end()) return;
    ClientReg& reg = it->second;
    const bool up = readMonitorEvents(*reg.monitor, reg.connected);
    // Until a lost connection is made afresh, what its monitor tells belongs to it.
    if (reg.lossPending || up == reg.connected) return;
    if (!up) {
        connectionLost(reg, tag.reader);
        return;
    }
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
// flight) once the replies that came before it have been delivered.
void WobTov::Core::readerDry(const ItemTag& tag) {
    if (tag.kind == ItemKind::ClientReply) {
        auto it = clients.find(tag.clientId);
        if (it == clients.end() || !it->second.lossPending) return;
        it->second.lossPending = false;
        it->second.connected = false;
        callsInFlight = 0;  // no reply is coming for the calls in flight
        restartConnection(tag.clientId, it->second);
        notifyClient(tag.clientId, DISCONNECTED);
    } else if (tag.kind == ItemKind::Subscriber) {
        auto it = subscribers.find(tag.subId);
        if (it == subscribers.end() || !it->second.lossPending) return;
        it->second.lossPending = false;
        restartConnection("subscriber " + std::to_string(tag.subId), it->second);
    }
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
