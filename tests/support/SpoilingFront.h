#pragma once
// A server entity for end-to-end tests that stands in front of an interface's dispatcher
// and spoils every request before the dispatcher sees it, so that a real client meets the
// dispatcher's refusals:
//   "hash"      the request's type hash becomes `foreignHash`
//   "garbage"   the request frame becomes bytes that do not decode
//   "unset"     the request frame becomes a header and a call with no operation
#include <memory>
#include <string>
#include <utility>
#include <zmq.hpp>

#include "qor/tov/wob/detail/rr/WobRrEntity.h"
#include "wob.pb.h"

namespace testsupport {

class SpoilingFront : public ::qor::tov::wob::detail::rr::WobRrEntity {
public:
    SpoilingFront(std::shared_ptr<::qor::tov::wob::detail::rr::WobRrEntity> inner, std::string mode,
                  uint32_t foreignHash)
        : m_inner(std::move(inner)),
          m_mode(std::move(mode)),
          m_foreignHash(foreignHash),
          m_context(1),
          m_in(m_context, zmq::socket_type::pair),
          m_out(m_context, zmq::socket_type::pair) {
        m_in.bind("inproc://spoiler-" + m_mode);
        m_out.connect("inproc://spoiler-" + m_mode);
    }
    void processRequest(zmq::socket_t& socket, const std::string& a, const std::string& b, const std::string& c,
                        const ::qor::tov::wob::rr::WobHeader& header) override {
        if (m_mode == "hash") {
            auto foreign = header;
            foreign.set_typehash(m_foreignHash);
            m_inner->processRequest(socket, a, b, c, foreign);
            return;
        }
        zmq::message_t original;
        (void)socket.recv(original, zmq::recv_flags::dontwait);
        // Every interface's request envelope has its header at 1 and its call at 2.
        std::string replacement("\x0a\x00\x12\x00", 4);
        if (m_mode == "garbage") replacement = "\xff\x01garbage";
        // Position the dispatcher's socket as the transport does: after a header frame.
        m_in.send(zmq::buffer(c), zmq::send_flags::sndmore);
        m_in.send(zmq::buffer(replacement), zmq::send_flags::none);
        zmq::message_t headerFrame;
        (void)m_out.recv(headerFrame, zmq::recv_flags::none);
        m_inner->processRequest(m_out, a, b, c, header);
    }

private:
    std::shared_ptr<::qor::tov::wob::detail::rr::WobRrEntity> m_inner;
    std::string m_mode;
    uint32_t m_foreignHash;
    zmq::context_t m_context;
    zmq::socket_t m_in;
    zmq::socket_t m_out;
};

}  // namespace testsupport
