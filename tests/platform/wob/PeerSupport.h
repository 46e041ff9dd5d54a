#pragma once
// Shared by the tests and the peer process: small helpers over the raw frame protocol.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qor/tov/util/TovUtil.h"
#include "qor/tov/wob/UriHelper.h"
#include "qor/tov/wob/detail/Frames.h"
#include "qor/tov/wob/detail/WobTov.h"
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
