#pragma once
// The client's reply path of any interface: the client engine over a transport double
// that hands it the read end of an inproc PAIR and delivers its events on the calling
// thread, as the core's thread would, and the stub's reply decoding of each operation.
// Each run makes an engine and four calls, whose operations the first four input bytes
// choose (request ids 0 to 3). The rest of the input is reply messages
// (support/FuzzFrames.h), each written to the reply socket and followed by a readable
// event. Closing the engine then fails the calls still in flight, and every call's
// outcome goes through the reply decoding that the stub attaches to it.
//
// Property: every call is complete once the engine is closed; what the decoded result
// must satisfy is the target's.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>
#include <zmq.hpp>

#include "qor/tov/Tov.h"
#include "qor/tov/wob/detail/Frames.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "support/FuzzFrames.h"
#include "support/FuzzSupport.h"
#include "tov/wob/detail/rr/ClientAsyncEngine.h"
#include "tov/wob/detail/rr/ClientStub.h"

namespace fuzzsupport {

constexpr std::size_t kCalls = 4;
constexpr std::size_t kMaxReplyMessages = 8;
constexpr std::size_t kMaxReplyFrames = 8;

// What the client engine needs of a transport core, on one thread.
class InlineTransport {
public:
    static constexpr std::uint32_t WOB_VERSION = qor::tov::wob::detail::WobTov::WOB_VERSION;
    using EventsHandler = qor::tov::wob::detail::EventsHandler;

    InlineTransport() {
        for (zmq::socket_t* socket : {&requests, &replyPeer, replySocket.get()}) socket->set(zmq::sockopt::linger, 0);
        // As the core sets up the sockets it hands over: a read past a message's end returns nothing.
        replySocket->set(zmq::sockopt::rcvtimeo, 0);
        requests.bind("inproc://reply-fuzz-requests");
        replyPeer.bind("inproc://reply-fuzz-replies");
        replySocket->connect("inproc://reply-fuzz-replies");
        dealer.set(zmq::sockopt::linger, 0);
        dealer.connect("inproc://reply-fuzz-requests");
    }
    ~InlineTransport() {
        dealer.close();
        requests.close();
        replyPeer.close();
        replySocket->close();
    }

    // One DEALER serves every engine in turn: a closed ZeroMQ socket is freed later on
    // the context's own thread, which the fuzzer would take for a leak of each run.
    struct Recycle {
        void operator()(zmq::socket_t*) const {}
    };
    std::unique_ptr<zmq::socket_t, Recycle> createDealer() { return std::unique_ptr<zmq::socket_t, Recycle>(&dealer); }
    void registerClient(const std::string&, const std::string&, const std::weak_ptr<EventsHandler>& by,
                        const qor::tov::Tov::Properties&) {
        handler = by;
        deliver(qor::tov::wob::detail::REGISTERED);
    }
    void unregisterClient(const std::string&, const std::weak_ptr<EventsHandler>& by,
                          const std::shared_ptr<zmq::socket_t>&) {
        if (!by.expired()) deliver(qor::tov::wob::detail::UNREGISTERED);
        handler.reset();
    }

    std::string registrationRefusal() const { return {}; }
    // Events are delivered inline on the caller's thread, which never waits for them.
    bool onCoreThread() const { return false; }

    // One reply message, then the readable event; the core drains what the handler left.
    void reply(const Message& frames) {
        sendMessage(replyPeer, frames);
        deliver(qor::tov::wob::detail::POLLER_READABLE);
        drain(*replySocket);
    }
    // The requests are not looked at; they only must not pile up.
    void dropRequests() { drain(requests); }

private:
    void deliver(qor::tov::wob::detail::WobTovEvent event) {
        if (auto live = handler.lock()) live->events(replySocket, event);
    }
    static void drain(zmq::socket_t& socket) {
        zmq::message_t frame;
        while (uninterrupted([&] { return socket.recv(frame, zmq::recv_flags::dontwait); })) {
        }
    }

    zmq::context_t context{0};
    zmq::socket_t requests{context, zmq::socket_type::router};
    zmq::socket_t replyPeer{context, zmq::socket_type::pair};
    std::shared_ptr<zmq::socket_t> replySocket = std::make_shared<zmq::socket_t>(context, zmq::socket_type::pair);
    zmq::socket_t dealer{context, zmq::socket_type::dealer};
    std::weak_ptr<EventsHandler> handler;
};

// The client engine of interface `Interface` (its Request, Reply and typeHash, as the
// client stub's base reads them) over the inline transport; the engine does not look at
// its first argument.
struct AnyClient {};
template <class Interface>
using ReplyEngine = qor::tov::wob::detail::rr::detail::ClientAsyncImpl<AnyClient, typename Interface::Request,
                                                                       typename Interface::Reply, InlineTransport>;

// Sends operation Op's request; the returned step decodes its outcome once the engine is
// closed, when every call must be complete, and hands a decoded result to `check`, a
// failure (completion code, declared exception, cancellation) to `failed`.
struct IgnoreFailure {
    void operator()(const std::exception&) const {}
};
template <class Interface, class Op, class Check, class Failed = IgnoreFailure>
std::function<void()> pendingCall(ReplyEngine<Interface>& engine, Check check, Failed failed = {}) {
    typename Interface::Request request;
    Op::in(request);
    auto reply = std::make_shared<qor::tov::future<typename Interface::Reply>>(
        engine.sendRequest(request, nullptr, static_cast<int>(Interface::typeHash)));
    return [reply, check, failed] {
        require(reply->is_ready(), "a call is still pending after the engine closed");
        try {
            typename Interface::Reply outcome = reply->get();  // a cancellation rethrows here
            if constexpr (std::is_void_v<typename Op::Result>) {
                qor::tov::wob::detail::rr::decodeReply<Op>(outcome);
                check();
            } else {
                check(qor::tov::wob::detail::rr::decodeReply<Op>(outcome));
            }
        } catch (const std::exception& e) {
            failed(e);
        }
    };
}

// One input: `call(engine, byte)` sends the call that an input byte chooses.
template <class Interface>
void runReplies(const std::string& uri, const std::uint8_t* data, std::size_t size,
                const std::function<std::function<void()>(ReplyEngine<Interface>&, std::uint8_t)>& call) {
    static InlineTransport transport;
    static const std::shared_ptr<InlineTransport> shared(&transport, [](InlineTransport*) {});

    std::vector<std::function<void()>> calls;
    {
        auto engine = std::make_shared<ReplyEngine<Interface>>(uri, typename ReplyEngine<Interface>::QosList{},
                                                               qor::tov::Tov::Properties{}, shared);
        engine->init();
        for (std::size_t i = 0; i < kCalls; ++i) calls.push_back(call(*engine, i < size ? data[i] : 0));
        transport.dropRequests();
        const std::size_t skip = size < kCalls ? size : kCalls;
        for (const auto& message : splitMessages(data + skip, size - skip, kMaxReplyMessages, kMaxReplyFrames))
            transport.reply(message);
    }  // closing fails the calls in flight
    for (const auto& decode : calls) decode();
}

}  // namespace fuzzsupport
