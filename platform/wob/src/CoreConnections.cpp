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

void WobTov::Core::readSubscriberMonitor(uint64_t id) {
    auto it = subscribers.find(id);
    if (it == subscribers.end()) return;
    if (!readMonitorEvents(*it->second.monitor, true))
        restartConnection("subscriber " + std::to_string(id), *it->second.socket, it->second.endpoint);
}

void WobTov::Core::readMonitor(const std::string& id) {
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
void WobTov::Core::restartConnection(const std::string& id, zmq::socket_t& socket, const std::string& endpoint) {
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
}  // namespace qor::tov::wob::detail
