/*
 * Builds, sends and decodes three-frame messages by hand, so a test controls the bytes of each
 * frame. A request goes from request() and header() through send() to sendRaw(), and an answer
 * comes back through receiveFrames() to receive(), which decodes it. All calls share one ZeroMQ
 * socket, which is not thread-safe, so one thread at a time may use a client.
 */
#pragma once
// A bare DEALER that speaks the request/reply frames of the transport, for driving a
// server without the client engine; `Request` and `Reply` are an interface's envelopes,
// `TypeHash` its type hash.
#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "qor/tov/util/TovUtil.h"
#include "qor/tov/wob/UriHelper.h"
#include "qor/tov/wob/detail/Frames.h"
#include "support/Harness.h"
#include "wob.pb.h"

namespace testsupport {

template <class Reply>
struct RawReply {
    ::qor::tov::wob::rr::WobHeader header;
    Reply reply;
};

template <class Request, class Reply, std::uint32_t TypeHash>
class BasicRawClient {
public:
    using Received = RawReply<Reply>;

    BasicRawClient(const std::string& endpoint, const std::string& serviceName,
                   const std::string& routingId = "raw-client")
        : m_context(1), m_socket(m_context, zmq::socket_type::dealer) {
        // Without this, destroying the context could block on messages that were never delivered.
        m_socket.set(zmq::sockopt::linger, 0);
        // Must precede connect(), since ZeroMQ applies the id only to later connections. Clients
        // connected to one server at the same time need different ids.
        m_socket.set(zmq::sockopt::routing_id, routingId);
        m_socket.connect(endpoint);
        m_frame0 = ::qor::tov::wob::detail::createFrame0(
            ::qor::tov::util::topicNameHash(::qor::tov::wob::UriHelper::serviceTopicName(serviceName)));
    }
    BasicRawClient(const BasicRawClient&) = delete;
    BasicRawClient& operator=(const BasicRawClient&) = delete;

    const std::string& frame0() const { return m_frame0; }

    // Passing std::nullopt leaves the type hash unset, which differs from sending a hash of 0.
    static ::qor::tov::wob::rr::WobHeader header(uint32_t seq, std::optional<uint32_t> typeHash = TypeHash,
                                                 const std::string& traceContext = "") {
        ::qor::tov::wob::rr::WobHeader h;
        h.set_sampleseq(seq);
        if (typeHash) h.set_typehash(*typeHash);
        if (!traceContext.empty()) h.set_tracecontext(traceContext);
        return h;
    }

    // A request envelope with an empty header and the call that `fill` writes.
    template <class Fill>
    static std::string request(Fill&& fill) {
        Request r;
        // Marks the header as present although it has no fields set.
        r.mutable_header();
        fill(*r.mutable_data());
        std::string bytes;
        // The partial form also accepts a message whose required fields are missing.
        r.SerializePartialToString(&bytes);
        return bytes;
    }

    void send(const ::qor::tov::wob::rr::WobHeader& h, const std::string& requestBytes) {
        sendRaw({m_frame0, h.SerializeAsString(), requestBytes});
    }

    // Also the way to make the server's ROUTER know this peer before a direct call.
    void sendRaw(const std::vector<std::string>& frames) {
        // Taken before the send, so what the test wrote earlier is ordered before a handler that
        // then runs under the lock.
        harnessSync();
        std::vector<zmq::const_buffer> buffers;
        // The buffers only point into `frames`, which outlives the send.
        for (const auto& f : frames) buffers.push_back(zmq::buffer(f));
        zmq::send_multipart(m_socket, buffers);
    }

    std::vector<zmq::message_t> receiveFrames(std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
        std::vector<zmq::message_t> frames;
        zmq::pollitem_t item{m_socket.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, wait) == 0) return frames;
        if (!zmq::recv_multipart(m_socket, std::back_inserter(frames))) frames.clear();
        harnessSync();
        return frames;
    }

    // Gives nullopt alike for a timeout, a frame count other than 3 and a failed parse; frame 0 is
    // not compared.
    std::optional<Received> receive(std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
        std::vector<zmq::message_t> frames = receiveFrames(wait);
        if (frames.size() != 3) return std::nullopt;
        Received r;
        if (!r.header.ParseFromArray(frames[1].data(), static_cast<int>(frames[1].size()))) return std::nullopt;
        if (!r.reply.ParsePartialFromArray(frames[2].data(), static_cast<int>(frames[2].size()))) return std::nullopt;
        return r;
    }

    // Returns the next reply to arrive without matching `seq`, so read outstanding replies first.
    std::optional<Received> call(uint32_t seq, const std::string& requestBytes) {
        send(header(seq), requestBytes);
        return receive();
    }

private:
    // Declared before the socket so that it is destroyed after it: ending a context waits for its
    // sockets to close.
    zmq::context_t m_context;
    zmq::socket_t m_socket;
    std::string m_frame0;
};

}  // namespace testsupport
