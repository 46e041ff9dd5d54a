#pragma once
// A message on an arena over a block of the current stack frame: the message and its
// parts take no allocation of their own (a larger one spills onto the heap, and that is
// freed with it, on the same thread). Gone with the frame.
#include <google/protobuf/arena.h>

#include <cstddef>

namespace qor::tov::wob::detail::rr {

template <class M, std::size_t Bytes = 1024>
class StackMessage {
public:
    StackMessage() = default;
    StackMessage(const StackMessage&) = delete;
    StackMessage& operator=(const StackMessage&) = delete;

    M& operator*() { return *m_message; }
    M* operator->() { return m_message; }

private:
    alignas(std::max_align_t) char m_block[Bytes];
    google::protobuf::Arena m_arena{m_block, sizeof m_block};
    M* m_message = google::protobuf::Arena::CreateMessage<M>(&m_arena);
};

}  // namespace qor::tov::wob::detail::rr
