#pragma once
// Wire helpers of the client tests that hold for any interface: the URI and topic-id
// frame of the scripted service, reply-time lists, reply headers, and waits on futures.
#include <boost/thread/future.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qor/tov/rr/qos/QoS.h"
#include "qor/tov/util/TovUtil.h"
#include "qor/tov/wob/detail/Frames.h"
#include "tov/wob/detail/rr/support/ScriptedTransport.h"
#include "wob.pb.h"

namespace qor::tov::test {

using QosList = std::vector<std::shared_ptr<qor::tov::rr::qos::QoS>>;

inline const std::string kUri = "wob://127.0.0.1:5555/config";

inline QosList replyTime(long ms) {
    return {std::make_shared<qor::tov::rr::qos::ReplyTime>(std::chrono::milliseconds(ms))};
}

inline std::string topicFrame() {
    return qor::tov::wob::detail::createFrame0(qor::tov::util::topicNameHash("/config"));
}

// A topic frame that differs from the real one in its transport version only, found
// without assuming the frame's layout.
inline std::string frameWithOtherVersion() {
    const std::string frame = topicFrame();
    for (std::size_t i = 0; i < frame.size(); ++i) {
        std::string changed = frame;
        changed[i] = static_cast<char>(changed[i] ^ 0x5A);
        if (qor::tov::wob::detail::getFrame0Version(changed) != ScriptedTransport::WOB_VERSION &&
            qor::tov::wob::detail::getFrame0TopicId(changed) == qor::tov::wob::detail::getFrame0TopicId(frame))
            return changed;
    }
    return {};
}

inline std::string headerFor(std::uint32_t requestId) {
    qor::tov::wob::rr::WobHeader header;
    header.set_sampleseq(requestId);
    return header.SerializeAsString();
}

template <class F>
bool readyWithin(F& future, std::chrono::milliseconds wait) {
    return future.wait_for(boost::chrono::milliseconds(wait.count())) == boost::future_status::ready;
}

// The text of the exception a ready future holds, or "" when it holds a value.
template <class F>
std::string failureOf(F& future) {
    try {
        future.get();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

}  // namespace qor::tov::test
