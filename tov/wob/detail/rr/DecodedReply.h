#pragma once
// One reply as the client engine decodes it on the transport's thread: the reply frame's
// envelope on an arena over a block of the object's own, which the next reply decoded
// into the same object reuses (see binding::EntityRecycler), so that a reply allocates
// nothing there however far it travels before its result is made.
#include <google/protobuf/arena.h>

#include <cstddef>
#include <zmq.hpp>

#include "qor/tov/wob/detail/Frames.h"
#include "tov/wob/detail/binding/Decode.h"
#include "wob.pb.h"

namespace qor::tov::wob::detail::rr::detail {

// The reply that a reply frame carries: the TRep it encodes, or else a TRep whose only
// part is the bare ReplyHeader it encodes (how the transport answers for itself); false
// when it is neither.
template <class TRep>
bool decodeReplyFrame(TRep& reply, const zmq::message_t& frame) {
    if (binding::decode(reply, frame.data(), frame.size())) return true;
    qor::tov::wob::rr::ReplyHeader bare;
    if (!binding::decode(bare, frame.data(), frame.size())) return false;
    reply.Clear();
    reply.mutable_header()->CopyFrom(bare);
    return true;
}

template <class TRep>
class DecodedReply {
public:
    DecodedReply() = default;
    DecodedReply(const DecodedReply&) = delete;
    DecodedReply& operator=(const DecodedReply&) = delete;

    // Decodes `frame` in place of the last reply; false when it is no reply.
    bool decode(const zmq::message_t& frame) {
        m_arena.Reset();
        m_reply = google::protobuf::Arena::CreateMessage<TRep>(&m_arena);
        return decodeReplyFrame(*m_reply, frame);
    }
    // The reply of the last decode that succeeded.
    TRep& reply() { return *m_reply; }

private:
    alignas(std::max_align_t) char m_block[4096];
    google::protobuf::Arena m_arena{m_block, sizeof m_block};
    TRep* m_reply = nullptr;
};

}  // namespace qor::tov::wob::detail::rr::detail
