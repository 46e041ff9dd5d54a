// The sample readers of both subscriber kinds, WobSubscriber into its queue engine and
// WobMrvSubscriber into its most-recent-value store, for every entity type: registered
// with a real transport core, then handed (with a REGISTERED of the harness's own) the
// reading end of an inproc PAIR, so that this thread plays the core for that socket, as
// the subscribers' tests do. Byte 0 of the input chooses the entity type (row byte % 13
// of the entity table), bit 0 of byte 1 whether "wob.ps.disableTypeHashCheck" is set;
// the rest is messages (support/FuzzFrames.h), each written to both kinds' sockets and
// followed by one readable event each, which events() turns into a readData().
//
// Properties, per message and kind: the one read takes the whole message, whatever it
// holds; a sample is handed on exactly when the message is three frames, the first the
// subscriber's topic-id frame, the second a header whose type hash is the type's own
// (unless the check is off) and the third an entity that decodes. After each input the
// queue gives back exactly the samples handed on, in order and equal to their frames,
// and the store the newest of them (or, when none came, what it held before).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "icdTypes/ConfigurationControl/wob/ConfigurationControlWobImpl.h"
#include "qor/tov/util/TovUtil.h"
#include "qor/tov/wob/detail/Frames.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "qor/tov/wob/detail/WobTovSettings.h"
#include "support/EntityReader.h"
#include "support/FuzzFrames.h"
#include "support/FuzzSupport.h"
#include "tests/support/ServerPort.h"
#include "tests/tov/wob/detail/rr/support/CaptureAppender.h"
#include "tov/wob/detail/ps/WobMrvSubscriber.h"
#include "tov/wob/detail/ps/WobSubscriber.h"
#include "wob.pb.h"

namespace {

namespace control = qor::config::service::control;
namespace ps = qor::tov::wob::detail::ps;
using fuzzsupport::Message;
using fuzzsupport::require;
using qor::tov::wob::detail::WobTov;

constexpr std::size_t kMaxMessages = 8;
constexpr std::size_t kMaxFrames = 6;
// A topic no publisher of the machine uses: nothing reaches the core's own sockets of
// these subscribers, so the core thread never reads while this one does.
constexpr const char* kTopic = "/fuzz/subscriber-samples";

// One end written by the harness, the other read by the subscribers of one kind (one
// input drives one subscriber of each kind, so they can share it).
class Channel {
public:
    Channel(zmq::context_t& context, const std::string& endpoint)
        : writer(context, zmq::socket_type::pair),
          reader(std::make_shared<zmq::socket_t>(context, zmq::socket_type::pair)) {
        writer.set(zmq::sockopt::linger, 0);
        reader->set(zmq::sockopt::linger, 0);
        // As the core sets up the sockets it hands over: a read past a message's end returns nothing.
        reader->set(zmq::sockopt::rcvtimeo, 0);
        writer.bind(endpoint);
        reader->connect(endpoint);
    }
    bool pending() {
        return (fuzzsupport::uninterrupted([&] { return reader->get(zmq::sockopt::events); }) & ZMQ_POLLIN) != 0;
    }
    // What a reader left; nothing, when the property holds.
    void drain() {
        zmq::message_t frame;
        while (fuzzsupport::uninterrupted([&] { return reader->recv(frame, zmq::recv_flags::dontwait); })) {
        }
    }

    zmq::socket_t writer;
    std::shared_ptr<zmq::socket_t> reader;
};

// The fuzzer's timer signal now and then interrupts a ZeroMQ call of a reader (EINTR),
// which the reader logs and refuses like any transport failure. Such an input shows
// nothing about its frames: its checks are skipped and the expectations start afresh.
class Interruptions {
public:
    Interruptions() {
        appender->setThreshold(log4cplus::ERROR_LOG_LEVEL);
        log4cplus::Logger::getInstance(ps::kSubscriberLoggerName).addAppender(log4cplus::SharedAppenderPtr(appender));
    }
    void reset() { appender->reset(); }
    bool seen() {
        for (const auto& line : appender->lines())
            if (line.text.find(zmq::error_t(EINTR).what()) != std::string::npos) return true;
        return false;
    }

private:
    qor::tov::test::CaptureAppender* appender = new qor::tov::test::CaptureAppender;  // the logger owns it
};

struct Process {
    Interruptions interruptions;
    zmq::context_t context{0};
    Channel queued{context, "inproc://subscriber-sample-fuzz-queued"};
    Channel mrv{context, "inproc://subscriber-sample-fuzz-mrv"};
    std::shared_ptr<WobTov> core = std::make_shared<WobTov>(qor::tov::wob::detail::WobTovSettings{});
    const std::string uri = "wob://127.0.0.1:" + std::to_string(testsupport::serverPort()) + kTopic;
    const std::string topicIdFrame = qor::tov::wob::detail::createFrame0(qor::tov::util::topicNameHash(kTopic));
};

// Made before the subscribers, so torn down after them at exit.
Process& process() {
    static Process instance;
    return instance;
}

template <class Subscriber>
std::shared_ptr<Subscriber> readerOn(Channel& channel, bool disableTypeHashCheck) {
    qor::tov::Tov::Properties properties;
    if (disableTypeHashCheck) properties["wob.ps.disableTypeHashCheck"] = "true";
    auto subscriber =
        std::make_shared<Subscriber>(process().uri, typename Subscriber::QosList{}, properties, process().core);
    subscriber->init();
    require(subscriber->events(channel.reader, qor::tov::wob::detail::REGISTERED), "a subscriber refused its socket");
    return subscriber;
}

template <class ST, class T>
std::string encodingOf(const T& entity) {
    const auto* binding = dynamic_cast<const ST*>(&entity);
    require(binding != nullptr, "a handed-on entity is not the type's binding");
    std::string bytes;
    require(binding->toByteArray(bytes), "a handed-on entity does not encode");
    return bytes;
}

// The encoding of the entity that `message` must hand on, or nothing when it must not.
template <class T, class ST>
bool expectedSample(const Message& message, bool disableTypeHashCheck, std::string& encoding) {
    if (message.size() != 3 || message[0] != process().topicIdFrame) return false;
    qor::tov::wob::rr::WobHeader header;
    if (!header.ParseFromString(message[1])) return false;
    if (!disableTypeHashCheck && header.typehash() != T::typeHash) return false;
    ST entity;
    if (!entity.fromByteArray(message[2].data(), message[2].size())) return false;
    encoding = encodingOf<ST>(static_cast<const T&>(entity));
    return true;
}

// The readers of type T, both kinds, with the type-hash check on and off; made once.
template <class T, class ST>
struct Readers {
    using Queued = ps::WobSubscriber<T, ST>;
    using Mrv = ps::WobMrvSubscriber<T, ST>;
    std::shared_ptr<Queued> queued[2];
    std::shared_ptr<Mrv> mrv[2];
    std::optional<std::string> stored[2];  // the encoding of the store's value, once it has one

    Readers() {
        for (bool off : {false, true}) {
            queued[off] = readerOn<Queued>(process().queued, off);
            mrv[off] = readerOn<Mrv>(process().mrv, off);
        }
    }
    static Readers& instance() {
        static Readers readers;
        return readers;
    }
};

// One message and its readable event on `channel`: the read takes the message whole.
template <class Subscriber>
void readOne(Subscriber& subscriber, Channel& channel, const Message& message) {
    fuzzsupport::sendMessage(channel.writer, message);
    // As the core, which reports a socket readable only once ZeroMQ says so.
    require(channel.pending(), "a message sent inproc is not there to read");
    subscriber.events(channel.reader, qor::tov::wob::detail::POLLER_READABLE);
    // A read interrupted before the first frame leaves the message whole: the core would
    // report the socket readable again.
    if (channel.pending() && process().interruptions.seen())
        subscriber.events(channel.reader, qor::tov::wob::detail::POLLER_READABLE);
    if (channel.pending()) {
        if (process().interruptions.seen()) return channel.drain();
        channel.drain();
        fuzzsupport::propertyBroken("a read left frames of its message on the socket");
    }
}

template <class T, class ST>
void run(bool off, const std::vector<Message>& messages) {
    Readers<T, ST>& readers = Readers<T, ST>::instance();
    Process& p = process();
    p.interruptions.reset();
    std::vector<std::string> expected;
    for (const Message& message : messages) {
        std::string encoding;
        if (expectedSample<T, ST>(message, off, encoding)) expected.push_back(std::move(encoding));
        readOne(*readers.queued[off], p.queued, message);
        readOne(*readers.mrv[off], p.mrv, message);
    }

    if (p.interruptions.seen()) {
        (void)readers.queued[off]->read(0);
        const auto stored = readers.mrv[off]->readMostRecent(std::chrono::milliseconds(0));
        readers.stored[off].reset();
        if (!stored.empty()) readers.stored[off] = encodingOf<ST>(*stored[0]);
        return;
    }
    const auto queued = readers.queued[off]->read(0);
    require(queued.size() == expected.size(), "the queue holds other samples than were handed on");
    for (std::size_t i = 0; i < queued.size(); ++i) {
        require(queued[i] != nullptr, "the queue gave back an empty sample");
        require(encodingOf<ST>(*queued[i]) == expected[i], "a queued sample differs from its frame");
        fuzzsupport::readAll(*queued[i]);
    }
    require(readers.queued[off]->read(0).empty(), "a read left samples in the queue");

    if (!expected.empty()) readers.stored[off] = expected.back();
    const auto stored = readers.mrv[off]->readMostRecent(std::chrono::milliseconds(0));
    require(stored.size() == (readers.stored[off] ? 1u : 0u), "the store holds other than the newest sample");
    if (!stored.empty()) {
        require(encodingOf<ST>(*stored[0]) == *readers.stored[off], "the store's value is not the newest sample");
        fuzzsupport::readAll(*stored[0]);
    }
}

using Run = void (*)(bool, const std::vector<Message>&);
#define FUZZ_RUN_ENTITY(Name, TypeHash) &run<control::Name, control::wob::Name##Impl>,
constexpr Run kRuns[] = {TOV_CC_ENTITIES(FUZZ_RUN_ENTITY)};
#undef FUZZ_RUN_ENTITY
constexpr std::size_t kEntityTypes = sizeof kRuns / sizeof kRuns[0];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::initProcess();
    // Every subscriber up front: registrations made during an input would count as its leaks.
#define FUZZ_MAKE_READERS(Name, TypeHash) (void)Readers<control::Name, control::wob::Name##Impl>::instance();
    TOV_CC_ENTITIES(FUZZ_MAKE_READERS)
#undef FUZZ_MAKE_READERS
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const Run run = kRuns[data[0] % kEntityTypes];
    const bool disableTypeHashCheck = (data[1] & 1) != 0;
    run(disableTypeHashCheck, fuzzsupport::splitMessages(data + 2, size - 2, kMaxMessages, kMaxFrames));
    return 0;
}
