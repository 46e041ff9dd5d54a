// The client's reply path: the client engine over a transport double that hands it
// the read end of an inproc PAIR and delivers its events on the calling thread, as
// the core's thread would, and the stub's reply decoding of each operation. Each run
// makes an engine and four calls, whose operations the first four input bytes choose
// (operation 1 + byte % 27; request ids 0 to 3). The rest of the input is reply
// messages (support/FuzzFrames.h), each written to the reply socket and followed by
// a readable event. Closing the engine then fails the calls still in flight, and
// every call's outcome goes through the reply decoding that the stub attaches to it.
//
// Properties: every call is complete once the engine is closed, and a result that
// decoded reads whole.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>
#include <zmq.hpp>

#include "icdTypes/ConfigurationControl/wob/ConfigurationControlWobImpl.h"
#include "qor/tov/Tov.h"
#include "qor/tov/wob/detail/Frames.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "support/EntityReader.h"
#include "support/FuzzFrames.h"
#include "support/FuzzSupport.h"

namespace {

namespace control = qor::config::service::control;
namespace cc = control::cc;
using fuzzsupport::require;
using qor::tov::wob::detail::EventsHandler;
using qor::tov::wob::detail::WobTovEvent;

constexpr std::size_t kCalls = 4;
constexpr std::size_t kMaxMessages = 8;
constexpr std::size_t kMaxFrames = 8;

// What the client engine needs of a transport core, on one thread.
class InlineTransport {
public:
    static constexpr std::uint32_t WOB_VERSION = qor::tov::wob::detail::WobTov::WOB_VERSION;

    InlineTransport() {
        for (zmq::socket_t* socket : {&requests, &replyPeer, replySocket.get()}) socket->set(zmq::sockopt::linger, 0);
        // As the core sets up the sockets it hands over: a read past a message's end returns nothing.
        replySocket->set(zmq::sockopt::rcvtimeo, 0);
        requests.bind("inproc://client-reply-fuzz-requests");
        replyPeer.bind("inproc://client-reply-fuzz-replies");
        replySocket->connect("inproc://client-reply-fuzz-replies");
        dealer.set(zmq::sockopt::linger, 0);
        dealer.connect("inproc://client-reply-fuzz-requests");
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

    // One reply message, then the readable event; the core drains what the handler left.
    void reply(const fuzzsupport::Message& frames) {
        fuzzsupport::sendMessage(replyPeer, frames);
        deliver(qor::tov::wob::detail::POLLER_READABLE);
        drain(*replySocket);
    }
    // The requests are not looked at; they only must not pile up.
    void dropRequests() { drain(requests); }

private:
    void deliver(WobTovEvent event) {
        if (auto live = handler.lock()) live->events(replySocket, event);
    }
    static void drain(zmq::socket_t& socket) {
        zmq::message_t frame;
        while (fuzzsupport::uninterrupted([&] { return socket.recv(frame, zmq::recv_flags::dontwait); })) {
        }
    }

    zmq::context_t context{0};
    zmq::socket_t requests{context, zmq::socket_type::router};
    zmq::socket_t replyPeer{context, zmq::socket_type::pair};
    std::shared_ptr<zmq::socket_t> replySocket = std::make_shared<zmq::socket_t>(context, zmq::socket_type::pair);
    zmq::socket_t dealer{context, zmq::socket_type::dealer};
    std::weak_ptr<EventsHandler> handler;
};

namespace client = control::wob::client;
using Engine = qor::tov::wob::detail::rr::detail::ClientAsyncImpl<control::ConfigurationServiceControlAsync,
                                                                  client::Request, client::Reply, InlineTransport>;

template <class R>
void readResult(const R& value) {
    if constexpr (!std::is_same_v<R, bool> && !std::is_same_v<R, unsigned int>) {
        require(value != nullptr, "a call decoded to an empty entity");
        fuzzsupport::readAll(*value);
    }
}

// Sends operation Op's request; the returned step decodes its outcome once the
// engine is closed, when every call must be complete.
template <class Op>
std::function<void()> call(Engine& engine) {
    client::Request request;
    Op::in(request);
    auto reply = std::make_shared<boost::future<client::Reply>>(
        engine.sendRequest(request, nullptr, static_cast<int>(TOV_CC_INTERFACE_TYPE_HASH)));
    return [reply] {
        require(reply->is_ready(), "a call is still pending after the engine closed");
        try {
            readResult(qor::tov::wob::detail::rr::decodeReply<Op>(std::move(*reply)));
        } catch (const std::exception&) {
            // Completion codes, declared exceptions and cancellations all fail the call.
        }
    };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::initProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static InlineTransport transport;
    static const std::shared_ptr<InlineTransport> shared(&transport, [](InlineTransport*) {});

    std::vector<std::function<void()>> calls;
    {
        auto engine = std::make_shared<Engine>("wob://127.0.0.1:5555/config", Engine::QosList{},
                                               qor::tov::Tov::Properties{}, shared);
        engine->init();
        for (std::size_t i = 0; i < kCalls; ++i) {
            switch (1 + (i < size ? data[i] : 0) % 27) {
#define FUZZ_CALL(n, op, ...)                            \
    case n:                                              \
        calls.push_back(call<client::Op_##op>(*engine)); \
        break;
                TOV_CC_OPERATIONS(FUZZ_CALL, FUZZ_CALL, FUZZ_CALL)
#undef FUZZ_CALL
            }
        }
        transport.dropRequests();
        const std::size_t skip = size < kCalls ? size : kCalls;
        for (const auto& message : fuzzsupport::splitMessages(data + skip, size - skip, kMaxMessages, kMaxFrames))
            transport.reply(message);
    }  // closing fails the calls in flight
    for (const auto& decode : calls) decode();
    return 0;
}
