#pragma once
// Internal helpers of libtov-wob: socket options for network-facing sockets and a
// thread-safe wake-up (eventfd).
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "qor/tov/wob/detail/WobTovSettings.h"

namespace qor::tov::wob::detail::internal {

// A keepalive setting as the kernel takes it: -1 (its own default) for 0 or less, at most
// `most` (larger values are refused by setsockopt, and the connection with them).
inline int keepaliveValue(int value, int most) { return value <= 0 ? -1 : std::min(value, most); }

// Every socket facing the network: no linger, bounded frames, HWMs, and dead peers found
// by the kernel: TCP keepalive and TCP_USER_TIMEOUT, which work whatever the socket's
// reader does. Never ZMTP heartbeats: libzmq 4.3.4 aborts the process ("!_io_error" at
// stream_engine_base.cpp:331, "_input_stopped" at :417) when a heartbeat falls due on a
// connection whose queue is at its high-water mark: a server whose peers flood it without
// reading their replies and then go, a subscriber whose reader is held back for a few
// seconds under a fast publisher. They are off by default; set off here, and the settings
// have no field for them, so that nobody turns them on by accident.
inline void configureNetworkSocket(zmq::socket_t& s, const WobTovSettings& st, bool ipv6) {
    s.set(zmq::sockopt::linger, 0);
    s.set(zmq::sockopt::maxmsgsize, st.maxMessageSize);
    s.set(zmq::sockopt::sndhwm, st.sendHighWaterMark);
    s.set(zmq::sockopt::rcvhwm, st.receiveHighWaterMark);
    s.set(zmq::sockopt::heartbeat_ivl, 0);
    s.set(zmq::sockopt::tcp_keepalive, 1);
    s.set(zmq::sockopt::tcp_keepalive_idle, keepaliveValue(st.tcpKeepaliveIdleSec, 32767));
    s.set(zmq::sockopt::tcp_keepalive_intvl, keepaliveValue(st.tcpKeepaliveIntervalSec, 32767));
    s.set(zmq::sockopt::tcp_keepalive_cnt, keepaliveValue(st.tcpKeepaliveCount, 127));
    s.set(zmq::sockopt::tcp_maxrt, std::max(st.tcpMaxRetransmitMs, 0));
    s.set(zmq::sockopt::reconnect_ivl, st.reconnectIvlMs);
    s.set(zmq::sockopt::reconnect_ivl_max, st.reconnectIvlMaxMs);
    s.set(zmq::sockopt::connect_timeout, st.connectTimeoutMs);
    if (ipv6) s.set(zmq::sockopt::ipv6, 1);
}

// Receives one whole message from a ROUTER without blocking, keeping its routing
// frame and at most `maxFrames` more; the rest is read and dropped so the next
// message starts clean. `total` counts every frame received. False when none waits.
// `frames` is emptied first: a caller that keeps it across messages allocates it once.
inline bool receiveBounded(zmq::socket_t& router, std::vector<zmq::message_t>& frames, std::size_t maxFrames,
                           std::size_t& total) {
    frames.clear();
    zmq::message_t first;
    if (!router.recv(first, zmq::recv_flags::dontwait)) return false;
    total = 1;
    bool more = first.more();
    frames.push_back(std::move(first));
    while (more) {
        zmq::message_t frame;
        if (!router.recv(frame, zmq::recv_flags::dontwait)) break;
        ++total;
        more = frame.more();
        if (frames.size() < maxFrames + 1) frames.push_back(std::move(frame));
    }
    return true;
}

inline bool endpointIsIpv6(const std::string& endpoint) { return endpoint.find('[') != std::string::npos; }

// Wakes a poll loop from any thread.
class WakeFd {
public:
    WakeFd() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (m_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~WakeFd() { ::close(m_fd); }
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;
    int fd() const { return m_fd; }
    void wake() const noexcept {
        uint64_t one = 1;
        ssize_t r = ::write(m_fd, &one, sizeof one);
        (void)r;  // EAGAIN only when the counter is saturated: already woken
    }
    void clear() const noexcept {
        uint64_t v;
        ssize_t r = ::read(m_fd, &v, sizeof v);
        (void)r;
    }

private:
    int m_fd;
};

// The loop thread of a core or server: it shares ownership of `impl`, so that an
// owner released on that very thread (inside a callback) leaves the teardown to it.
// `Impl` has run(), thread, threadId, stopping and wake.
template <class Impl>
void startLoop(const std::shared_ptr<Impl>& impl) {
    impl->thread = std::thread([owner = impl]() mutable {
        owner->run();
        owner.reset();  // may be the last reference: the loop's state dies here
    });
}

template <class Impl>
void stopLoop(Impl& impl) {
    impl.stopping.store(true);
    impl.wake.wake();
    if (std::this_thread::get_id() == impl.threadId.load())
        impl.thread.detach();  // stops once the current callback returns
    else
        impl.thread.join();
}

}  // namespace qor::tov::wob::detail::internal
