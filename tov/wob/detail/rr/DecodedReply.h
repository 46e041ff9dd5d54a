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
        m_frameBytes = frame.size();
        return decodeReplyFrame(*m_reply, frame);
    }
    // The reply of the last decode that succeeded.
    TRep& reply() { return *m_reply; }

    // What the reply holds beyond the object's own block, bounded without a walk over it:
    // the arena's further blocks, and at most the frame's size in the text of its strings
    // (which lies outside the arena, and only the next decode or trim() frees).
    std::size_t heldBytes() const {
        return static_cast<std::size_t>(m_arena.SpaceAllocated()) - sizeof m_block + m_frameBytes;
    }
    // Frees all that; nothing is decoded until the next decode.
    void trim() {
        m_arena.Reset();
        m_reply = nullptr;
        m_frameBytes = 0;
    }

private:
    alignas(std::max_align_t) char m_block[4096];
    google::protobuf::Arena m_arena{m_block, sizeof m_block};
    TRep* m_reply = nullptr;
    std::size_t m_frameBytes = 0;  // of the last decode
};

}  // namespace qor::tov::wob::detail::rr::detail
