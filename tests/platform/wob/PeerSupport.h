#pragma once
// Shared by the tests and the peer process: small helpers over the raw frame protocol.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qor/tov/util/TovUtil.h"
#include "qor/tov/wob/UriHelper.h"
#include "qor/tov/wob/detail/Frames.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "qor/tov/wob/detail/WobTovSettings.h"
#include "wob.pb.h"

namespace wobtest {

inline std::string headerWithSeq(uint32_t seq, uint32_t typeHash = 0) {
    qor::tov::wob::rr::WobHeader h;
    h.set_sampleseq(seq);
    if (typeHash) h.set_typehash(typeHash);
    return h.SerializeAsString();
}

// Runs `task` on the core thread of `tov`, inside the REGISTERED of a publisher
// registration of its own at `endpoint` (bound for the purpose). False when the core
// did not get to it within ten seconds.
inline bool runOnCoreThread(qor::tov::wob::detail::WobTov& tov, const std::string& endpoint,
                            std::function<void()> task) {
    using namespace qor::tov::wob::detail;
    class Runner : public EventsHandler {
    public:
        explicit Runner(std::function<void()> t) : task(std::move(t)) {}
        bool events(std::shared_ptr<zmq::socket_t>&, WobTovEvent e) override {
            if (e == REGISTERED) {
                task();
                done.set_value();
            }
            return true;
        }
        std::function<void()> task;
        std::promise<void> done;
    };
    auto runner = std::make_shared<Runner>(std::move(task));
    auto done = runner->done.get_future();
    tov.registerPublisher(endpoint, "core-thread-runner", runner, {});
    const bool ran = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    std::weak_ptr<EventsHandler> none;
    tov.unregisterPublisher(endpoint, "core-thread-runner", none);
    return ran;
}

// Waits until `done()` holds, looking again every millisecond; false when it did not
// within `wait`.
template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // between looks at the kernel's table
    }
    return true;
}

// Makes WobTov instances and tells where the last reference to them went: a WobTov let
// go of on its own core thread is torn down there, by a thread that nobody joins.
class TeardownWatch {
public:
    enum Where { Alive, OffTheCoreThread, OnTheCoreThread };

    std::shared_ptr<qor::tov::wob::detail::WobTov> make(const qor::tov::wob::detail::WobTovSettings& settings) {
        using qor::tov::wob::detail::WobTov;
        return std::shared_ptr<WobTov>(new WobTov(settings), [where = m_where](WobTov* tov) {
            where->store(tov->onCoreThread() ? OnTheCoreThread : OffTheCoreThread);
            delete tov;
        });
    }
    Where where() const { return static_cast<Where>(m_where->load()); }
    // Where it went, once it has gone (Alive if not within ten seconds).
    Where settled() const {
        (void)waitUntil([&] { return where() != Alive; }, std::chrono::seconds(10));
        return where();
    }

private:
    // Shared with the deleters: one may run after the watch is gone.
    std::shared_ptr<std::atomic<int>> m_where = std::make_shared<std::atomic<int>>(Alive);
};

// A handler (any EventsHandler subclass, built from the same arguments) whose delivery
// of UNREGISTERED goes on after the handler has dealt with the event, until `until` is
// ready or ten seconds have passed: the transport core holds the handler meanwhile, as it
// does for any delivery while its thread is put off the CPU there.
template <class Handler>
class LingeringOnUnregistered : public Handler {
public:
    using Handler::Handler;
    bool events(std::shared_ptr<zmq::socket_t>& socket, qor::tov::wob::detail::WobTovEvent event) override {
        const bool answer = Handler::events(socket, event);
        if (event == qor::tov::wob::detail::UNREGISTERED && until.valid())
            (void)until.wait_for(std::chrono::seconds(10));
        return answer;
    }
    std::shared_future<void> until;  // set before the handler registers
};

// Inits `object` (a LingeringOnUnregistered on `tov`, a watched transport), lets go of
// `tov` so that the object holds its last reference, then closes the object and lets go
// of it while the core still lingers in its delivery of UNREGISTERED. Tells where the
// transport had gone right after, and where it went in the end.
struct LetGo {
    TeardownWatch::Where afterClose;
    TeardownWatch::Where atLast;
};
template <class Object>
LetGo closeAndLetGo(const TeardownWatch& watch, std::shared_ptr<qor::tov::wob::detail::WobTov>& tov,
                    std::shared_ptr<Object> object) {
    std::promise<void> lingering;
    object->until = lingering.get_future().share();
    object->init();
    tov.reset();
    object->close();
    object.reset();
    const auto afterClose = watch.where();
    lingering.set_value();
    return {afterClose, watch.settled()};
}

// A TCP connection, as /proc/net/tcp and tcp6 list it.
struct TcpConnection {
    int localPort = 0;
    int remotePort = 0;
    int state = 0;  // 1 ESTABLISHED, 8 CLOSE_WAIT, 10 LISTEN, ...
    unsigned long txQueue = 0;
    unsigned long rxQueue = 0;  // bytes received that no reader has taken yet
};

// `procNet`: "/proc/<pid>/net" lists the connections of that process's namespace.
inline std::vector<TcpConnection> tcpConnections(const std::string& procNet = "/proc/net") {
    std::vector<TcpConnection> out;
    for (const char* table : {"/tcp", "/tcp6"}) {
        std::ifstream in(procNet + table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string slot, local, remote, state, queues;
            words >> slot >> local >> remote >> state >> queues;
            const auto localColon = local.rfind(':'), remoteColon = remote.rfind(':'), queueColon = queues.find(':');
            if (localColon == std::string::npos || remoteColon == std::string::npos || queueColon == std::string::npos)
                continue;
            TcpConnection c;
            c.localPort = std::stoi(local.substr(localColon + 1), nullptr, 16);
            c.remotePort = std::stoi(remote.substr(remoteColon + 1), nullptr, 16);
            c.state = std::stoi(state, nullptr, 16);
            c.txQueue = std::stoul(queues.substr(0, queueColon), nullptr, 16);
            c.rxQueue = std::stoul(queues.substr(queueColon + 1), nullptr, 16);
            out.push_back(c);
        }
    }
    return out;
}

// Open: ESTABLISHED, or CLOSE_WAIT (the peer closed, this side not yet).
inline bool isOpen(const TcpConnection& c) { return c.state == 1 || c.state == 8; }

// Waits until a TCP connection to `port` is open (`open`), or none is any more. After a
// peer on `port` died, none is open once the ZeroMQ engines of this process have read
// the end of its stream: what it sent is queued on their sockets and their monitors hold
// the loss. False when that did not happen within `wait`.
inline bool waitConnectionsTo(int port, bool open, std::chrono::milliseconds wait) {
    return waitUntil(
        [&] {
            bool any = false;
            for (const auto& c : tcpConnections()) any = any || (c.remotePort == port && isOpen(c));
            return any == open;
        },
        wait);
}

// A raw SUB of this process on a publisher endpoint, receiving whole messages.
class RawSub {
public:
    RawSub(const std::string& endpoint, const std::string& prefix) {
        m_sub.set(zmq::sockopt::linger, 0);
        m_sub.set(zmq::sockopt::subscribe, prefix);
        m_sub.connect(endpoint);
    }
    // The frames of the next message; none when no message came within `wait`.
    std::vector<std::string> next(std::chrono::milliseconds wait) {
        std::vector<std::string> frames;
        zmq::pollitem_t item{m_sub.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, wait) <= 0) return frames;
        zmq::message_t m;
        do {
            if (!m_sub.recv(m, zmq::recv_flags::dontwait)) break;
            frames.push_back(m.to_string());
        } while (m.more());
        return frames;
    }

private:
    zmq::context_t m_ctx;
    zmq::socket_t m_sub{m_ctx, zmq::socket_type::sub};
};

}  // namespace wobtest
