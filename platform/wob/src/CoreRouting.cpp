// The transport core's routing: what the dealers of clients and publishers send goes out
// on the client's connection or on the publisher's PUB socket.
#include <log4cplus/loggingmacros.h>

#include <algorithm>

#include "Core.h"

namespace qor::tov::wob::detail {

// This thread sent on the client's socket, which may have taken in the notice of
// arrived input with it: look at its ZMQ_EVENTS again before sleeping. Client items
// come after the router's, so that look is made later in this very turn.
void WobTov::Core::markClientDue(const std::string& id) {
    if (itemsDirty) return;
    if (auto it = clientItems.find(id); it != clientItems.end()) due[it->second] = 1;
}

// True when the router was read until no message was left.
bool WobTov::Core::readRouter() {
    const std::size_t maxFrames = static_cast<std::size_t>(std::max(settings.maxFramesPerMessage, 4));
    std::vector<zmq::message_t> frames;
    for (int n = 0; n < settings.maxMessagesPerTurn; ++n) {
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

void WobTov::Core::routeFromDealer(std::vector<zmq::message_t>& frames, std::size_t payload) {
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
            LOG4CPLUS_WARN(logger, "Malformed message of " << payload << " frames from client " << id << " dropped");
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
            LOG4CPLUS_WARN(logger, "Malformed sample of " << payload << " frames from publisher " << id << " dropped");
        } else if (ep != pubEndpoints.end() && ep->second.socket) {
            keepPubCurrent(ep->second);
            if (!sendFrames(*ep->second.socket, frames))
                LOG4CPLUS_WARN(logger, "Sample of publisher " << id << " dropped");
        }
        return;
    }
    LOG4CPLUS_WARN(logger, "Message from unregistered dealer " << id << " dropped");
}

// A PUB socket that only sends learns how far its peers have read only when it handles
// its commands, which a send does at most about once a millisecond. Meanwhile its view of
// a peer's queue only grows, and once that view reaches the high-water mark the socket
// drops every sample, though the queue itself may hold a few. Looking at its ZMQ_EVENTS
// handles them at once: done every sendHighWaterMark / 16 samples (at most 32), the view
// is never more than that behind what ZeroMQ's own notices (every half high-water mark
// read) leave it.
void WobTov::Core::keepPubCurrent(PubEndpoint& ep) {
    if (settings.sendHighWaterMark <= 0) return;  // no high-water mark: nothing is dropped
    const int every = std::clamp(settings.sendHighWaterMark / 16, 1, 32);
    if (++ep.sentSinceLook < every) return;
    ep.sentSinceLook = 0;
    try {
        (void)ep.socket->get(zmq::sockopt::events);
    } catch (const zmq::error_t&) {
        // The socket failed; the send that follows reports it.
    }
}

// Sends frames[1..] as one message; false when refused (queue full).
bool WobTov::Core::sendFrames(zmq::socket_t& s, std::vector<zmq::message_t>& frames) {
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
}  // namespace qor::tov::wob::detail
