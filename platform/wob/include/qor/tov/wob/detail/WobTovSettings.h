#pragma once
// Periods, time-outs and limits of the transport core stand-in (WobTov) and of the
// request/reply server (WobServer). Every field has a default; nothing is read from
// the environment. See docs/transport.md, section "Transport".
#include <cstdint>

namespace qor::tov::wob::detail {

struct WobTovSettings {
    // Period of HEARTBEAT_REQUEST to every registered client.
    int heartbeatRequestPeriodMs = 1000;

    // A dead peer or a vanished host is found by the kernel, whatever the readers do: TCP
    // keepalive on every TCP connection probes a connection that has received nothing
    // for tcpKeepaliveIdleSec, every tcpKeepaliveIntervalSec, and drops it after
    // tcpKeepaliveCount unanswered probes; tcpMaxRetransmitMs (TCP_USER_TIMEOUT) drops a
    // connection whose data has gone unacknowledged that long, or whose peer has kept its
    // window closed that long (a reader stopped), and bounds the probing as well. So a
    // vanished host is noticed within about 5 s by default. A value of 0 or less leaves
    // the kernel's own default (tcpMaxRetransmitMs: no limit). There are deliberately no
    // ZMTP heartbeats: see configureNetworkSocket.
    int tcpKeepaliveIdleSec = 2;
    int tcpKeepaliveIntervalSec = 1;
    int tcpKeepaliveCount = 3;
    int tcpMaxRetransmitMs = 5000;

    // Reconnection of client and subscriber connections (exponential back-off up to max).
    int reconnectIvlMs = 100;
    int reconnectIvlMaxMs = 1000;
    // TCP connect time-out of one attempt.
    int connectTimeoutMs = 2000;

    // ZMQ_MAXMSGSIZE of every socket that faces the network: a peer that sends a larger
    // frame is disconnected by ZeroMQ before the frame is ever delivered.
    int64_t maxMessageSize = 16 * 1024 * 1024;

    // High-water marks (messages) of every socket the stand-in creates.
    int sendHighWaterMark = 1000;
    int receiveHighWaterMark = 1000;
    // Send high-water mark of the DEALERs made by createDealer(): how many messages a
    // client or publisher can queue for the core (plus receiveHighWaterMark on the core's
    // side) before a non-blocking send would block.
    int dealerSendHighWaterMark = 1000;

    // ZMQ_RCVTIMEO of the sockets handed to handlers with REGISTERED and of the request
    // socket given to processRequest: a "blocking" read past the end of the available
    // data returns (no frame) after this many milliseconds instead of stalling the
    // core or server thread.
    int handedSocketReceiveTimeoutMs = 0;

    // The most frames the core or the server reads of one message; a longer message is
    // drained and refused.
    int maxFramesPerMessage = 16;
    // The most messages read from one socket per loop turn (fairness between sockets).
    int maxMessagesPerTurn = 256;

    // Spin budget (microseconds, 0: none): how long a thread of a client's road (the
    // caller of a synchronous call, the reply executor, the core thread) or a server
    // thread polls for its next event before it sleeps. Spent only while the client has
    // calls in flight or the server has just served a request, and never when the
    // threads of the road outnumber the CPUs they may run on (SpinWait.h). Off by
    // default: measured, a short budget bought nothing, and a long one (1000) brought a
    // lone call to the bare exchange's latency for 2.5x to 3x the client's CPU, and
    // slowed it down where other work shared the CPUs.
    int spinBudgetUs = 0;

    // How long a PUB endpoint stays bound after its last publisher unregistered, so that
    // samples published just before close still leave.
    int publisherUnbindDelayMs = 500;
};

}  // namespace qor::tov::wob::detail
