// The dispatcher behind a real transport server, driven with raw request frames.
#include <gtest/gtest.h>
#include <log4cplus/logger.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "FakeServices.h"
#include "RawClient.h"
#include "qor/tov/rr/ServerContext.h"
#include "qor/tov/util/tracing/Tracing.h"
#include "qor/tov/wob/detail/rr/WobServer.h"
#include "tov/wob/detail/rr/ServerContextWob.h"
#include "tov/wob/detail/rr/support/CaptureAppender.h"

namespace {

using namespace servertest;
using ::qor::tov::wob::detail::rr::WobServer;
namespace tracing = ::qor::tov::util::tracing;

constexpr const char* kService = "ConfigurationService";
// Sent in a request header to have the request traced. The server span must report this same text
// as its parent context.
constexpr const char* kTraceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

// Tracing on for one test: every span it makes is recorded.
struct TracingOn {
    // The switch is shared by the whole process. Resetting it in the destructor also covers a test
    // that an ASSERT leaves early, so later tests do not start with tracing on.
    TracingOn() { tracing::setTracingEnabled(true); }
    ~TracingOn() { tracing::setTracingEnabled(false); }
};

// Every test gets a real server with the fake service registered on it and one raw client
// connected. The client is declared last, so it is gone before the server it talks to.
struct DispatcherTest : ::testing::Test {
    std::shared_ptr<::qor::tov::Tov> tov = std::make_shared<::qor::tov::Tov>("server-test");
    // The wildcard lets the system choose a free port, so test runs do not collide; endpoint()
    // then tells which one was bound.
    WobServer server{"tcp://127.0.0.1:*"};
    std::shared_ptr<FakeAsyncService> service = std::make_shared<FakeAsyncService>();
    std::unique_ptr<RawClient> client;

    // The service is registered before the client exists, so no request can arrive under a name
    // the server does not know yet.
    void SetUp() override {
        generated_wob_Server_registerService_qor_config_service_control_AsyncConfigurationServiceControl(
            server, service, kService, "", tov);
        client = std::make_unique<RawClient>(server.endpoint(), kService);
    }

    // Static, so that the lifetime tests, which do not use the fixture, can build the same
    // request.
    static std::string getMetadataClass(const std::string& name) {
        return RawClient::request([&](wire::ConfigurationServiceControl_Call& c) {
            c.mutable_getmetadataclass()->set_metadataclassname(name);
        });
    }

    // Sends one request and waits for its reply. A function with a return value cannot use ASSERT,
    // so a missing reply is recorded as a failure and an empty reply is returned, which the caller
    // can still read without touching an empty optional.
    RawReply callOrFail(uint32_t seq, const std::string& bytes) {
        auto reply = client->call(seq, bytes);
        EXPECT_TRUE(reply.has_value()) << "no reply to " << seq;
        if (!reply) return {};
        EXPECT_EQ(reply->header.sampleseq(), seq);
        return *reply;
    }
};

// ---- every operation ----------------------------------------------------------------

template <class K, class In, class Set, class Mutable>
void setArg(In* in, Set set, Mutable mut) {
    // Only the branch chosen for K is instantiated, so a text or number field is never asked for a
    // mutable_ accessor, which protobuf generates for message fields and not for numbers.
    if constexpr (std::is_same_v<K, cc::String>) {
        set(in, std::string("text-arg"));
    } else if constexpr (std::is_same_v<K, cc::UInt>) {
        set(in, 7u);
    } else {
        auto entity = std::make_shared<typename samples::BindingOf<K>::type>();
        // The entity is filled through its interface with seed 3, and its message is then copied
        // into the request.
        samples::fill<K>(*entity, 3);
        mut(in)->CopyFrom(*entity->m_message);
    }
}
// A generated accessor's name cannot be a template argument, so the macro wraps both accessors in
// generic lambdas. Their bodies are compiled only when setArg really calls them.
#define TEST_SET_ARG(K, in, w) \
    setArg<cc::K>(             \
        in, [](auto* m, auto v) { m->set_##w(v); }, [](auto* m) { return m->mutable_##w(); });

template <class R, class Out>
void expectDefault(int n, const Out& out) {
    // This ASSERT leaves just the helper and not the calling test, so the caller's later checks
    // still run.
    ASSERT_TRUE(out.has_retval()) << n;
    if constexpr (std::is_same_v<R, bool>) {
        EXPECT_TRUE(out.retval());
    } else if constexpr (std::is_same_v<R, unsigned int>) {
        // The fake answers a number with the operation's own number, so a reply taken from another
        // operation would show a different value.
        EXPECT_EQ(out.retval(), static_cast<unsigned>(n));
    } else {
        using T = typename R::element_type;
        // The expected entity is made from the same number n as the fake's. The received message
        // is loaded into a binding object so that both can be compared field by field.
        auto expected = Defaults<R>::make(n, "");
        typename samples::BindingOf<T>::type got;
        got.m_message->CopyFrom(out.retval());
        EXPECT_TRUE(samples::sameFields<T>(*expected, got)) << n;
    }
}

TEST_F(DispatcherTest, EveryOperationIsAnsweredWithItsResult) {
    int answered = 0;
// The operation number n serves three times: as sequence number, as the expected case of the reply
// union, and as the seed of the expected result. The case is asserted before the result is read,
// because reading an unset member of the union would yield an empty default.
#define TEST_OP_BODY(n, name, wireName, R, ARGS)                                         \
    {                                                                                    \
        auto bytes = RawClient::request([](wire::ConfigurationServiceControl_Call& c) {  \
            auto* in = c.mutable_##wireName();                                           \
            (void)in;                                                                    \
            ARGS                                                                         \
        });                                                                              \
        auto reply = callOrFail(n, bytes);                                               \
        EXPECT_EQ(reply.reply.header().code(), ::qor::tov::wob::rr::COMPLETED) << #name; \
        EXPECT_FALSE(reply.reply.header().has_message());                                \
        ASSERT_EQ(static_cast<int>(reply.reply.data().reply_case()), n) << #name;        \
        expectDefault<cc::Result<cc::R>>(n, reply.reply.data().wireName());              \
        ++answered;                                                                      \
    }
// An operation without arguments passes an empty ARGS; the other two forms expand to one or two
// setArg calls on the same request member.
#define TEST_OP0(n, name, wireName, R, Ex) TEST_OP_BODY(n, name, wireName, R, )
#define TEST_OP1(n, name, wireName, R, Ex, K1, a1, w1) TEST_OP_BODY(n, name, wireName, R, TEST_SET_ARG(K1, in, w1))
#define TEST_OP2(n, name, wireName, R, Ex, K1, a1, w1, K2, a2, w2) \
    TEST_OP_BODY(n, name, wireName, R, TEST_SET_ARG(K1, in, w1) TEST_SET_ARG(K2, in, w2))
    // The list expands to one block per operation. The count checked at the end catches an
    // operation dropped from the list, which would otherwise shorten the test without a failure.
    TOV_CC_OPERATIONS(TEST_OP0, TEST_OP1, TEST_OP2)
#undef TEST_OP0
#undef TEST_OP1
#undef TEST_OP2
#undef TEST_OP_BODY
    EXPECT_EQ(answered, 27);
}

TEST_F(DispatcherTest, ArgumentsReachTheImplementationAsViews) {
    std::string seenName;
    unsigned int seenVersion = 0;
    bool sameEntity = false;
    service->on_getMetadataInstanceByVersion = [&](const std::string& name, unsigned int version) {
        seenName = name;
        seenVersion = version;
        // The operation's result does not matter in this half of the test; it just has to be a
        // valid entity so that a reply comes.
        return boost::make_ready_future(Defaults<std::shared_ptr<control::MetadataInstance>>::make(1, ""));
    };
    auto sent = std::make_shared<control::wob::ConfigurationInstanceImpl>();
    samples::fill<control::ConfigurationInstance>(*sent, 5);
    service->on_updateConfigurationInstance = [&](const std::shared_ptr<control::ConfigurationInstance>& arg) {
        // The comparison is made inside the call, so the test does not depend on the argument
        // staying valid afterwards. The cast proves that the implementation receives the binding's
        // own class.
        sameEntity = dynamic_cast<control::wob::ConfigurationInstanceImpl*>(arg.get()) != nullptr &&
                     samples::sameFields<control::ConfigurationInstance>(*arg, *sent);
        return boost::make_ready_future(false);
    };
    callOrFail(1, RawClient::request([](wire::ConfigurationServiceControl_Call& c) {
                   c.mutable_getmetadatainstancebyversion()->set_metadatainstancename("mi");
                   // The largest 32-bit unsigned value, so any narrower step between request and
                   // implementation would change it.
                   c.mutable_getmetadatainstancebyversion()->set_version(4294967295u);
               }));
    EXPECT_EQ(seenName, "mi");
    EXPECT_EQ(seenVersion, 4294967295u);
    auto reply =
        callOrFail(2, RawClient::request([&](wire::ConfigurationServiceControl_Call& c) {
                       c.mutable_updateconfigurationinstance()->mutable_newinstance()->CopyFrom(*sent->m_message);
                   }));
    EXPECT_TRUE(sameEntity);
    // A false result travels as a present false.
    ASSERT_TRUE(reply.reply.data().updateconfigurationinstance().has_retval());
    EXPECT_FALSE(reply.reply.data().updateconfigurationinstance().retval());
}

// ---- malformed and foreign requests ------------------------------------------------------

TEST_F(DispatcherTest, RefusedRequestsGetTheirCompletionCodes) {
    // One request and the answer it must get. The header is kept with the case because its
    // sequence number must come back even when the body could not be read.
    struct Case {
        const char* what;
        ::qor::tov::wob::rr::WobHeader header;
        std::string bytes;
        ::qor::tov::wob::rr::CompletionCode code;
        const char* message;  // nullptr: no message field at all
    };
    // A request with a required field missing fails at parsing, while one with no operation chosen
    // parses and is refused later as unknown, without a message. The foreign hash comes with bytes
    // that do not parse either, so its code shows that the hash is checked first. The garbage is
    // given its length, 4 bytes plus 7 letters, to fix the frame at 11 bytes.
    const std::vector<Case> cases = {
        {"empty frame", RawClient::header(1), "", ::qor::tov::wob::rr::INVALID_REQUEST,
         "Invalid Request: Request parsing failed"},
        {"garbage", RawClient::header(2), std::string("\xff\xff\xff\x07garbage", 11),
         ::qor::tov::wob::rr::INVALID_REQUEST, "Invalid Request: Request parsing failed"},
        {"required field missing", RawClient::header(3),
         RawClient::request([](wire::ConfigurationServiceControl_Call& c) { c.mutable_getmetadataclass(); }),
         ::qor::tov::wob::rr::INVALID_REQUEST, "Invalid Request: Request parsing failed"},
        {"union unset", RawClient::header(4), RawClient::request([](wire::ConfigurationServiceControl_Call&) {}),
         ::qor::tov::wob::rr::UNKNOWN_REQUEST, nullptr},
        {"foreign type hash, unparseable frame", RawClient::header(5, 0x60B3194Cu), "junk",
         ::qor::tov::wob::rr::TYPE_HASH_MISMATCH, "type hash mismatch"},
    };
    // All cases go through the same client and server one after the other, so a refusal that
    // disturbed the connection would also break the case after it.
    for (const auto& c : cases) {
        client->send(c.header, c.bytes);
        auto reply = client->receive();
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->header.sampleseq(), c.header.sampleseq()) << c.what;
        EXPECT_EQ(reply->reply.header().code(), c.code) << c.what;
        // Presence is checked apart from the text, because an unset protobuf string reads as empty
        // and would look like an empty message.
        EXPECT_EQ(reply->reply.header().has_message(), c.message != nullptr) << c.what;
        if (c.message) {
            EXPECT_EQ(reply->reply.header().message(), c.message) << c.what;
        }
        EXPECT_FALSE(reply->reply.has_data()) << c.what;
    }
    // The refused requests left nothing behind: the next one is served.
    auto reply = callOrFail(6, getMetadataClass("after"));
    EXPECT_EQ(reply.reply.header().code(), ::qor::tov::wob::rr::COMPLETED);
}

TEST_F(DispatcherTest, AbsentOrZeroTypeHashIsServed) {
    // A header without a hash and one with hash 0 both count as making no claim about the type, so
    // neither is a mismatch.
    for (std::optional<uint32_t> hash : {std::optional<uint32_t>(), std::optional<uint32_t>(0u)}) {
        // Both rounds can use sequence number 9, since the first reply is taken before the second
        // request goes out.
        client->send(RawClient::header(9, hash), getMetadataClass("x"));
        auto reply = client->receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->reply.header().code(), ::qor::tov::wob::rr::COMPLETED);
    }
}

TEST_F(DispatcherTest, DirectCallWithoutRequestFrameAnswersCode4) {
    // The transport refuses such messages itself, so drive processRequest directly with a
    // socket that holds nothing more; the reply goes to this peer through the server.
    client->sendRaw({client->frame0(), ""});  // a heartbeat answer: makes the ROUTER know the peer
    // Nothing is sent back for that message, so there is no event to wait for; the pause gives the
    // server time to read it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // This dispatcher is not registered under any name. It gets the server's address so that its
    // reply leaves through the server's socket.
    control::wob::AsyncConfigurationServiceControlImpl dispatcher(&server, service, "direct", &tov);
    EXPECT_EQ(dispatcher.serviceName(), "direct");
    EXPECT_EQ(dispatcher.serviceDescription(), control::AsyncConfigurationServiceControl::serviceDescription());
    zmq::context_t context(1);
    // The socket is bound but has no peer, so no further message part is waiting on it. That is
    // the state the dispatcher must notice before it tries to read a request frame.
    zmq::socket_t empty(context, zmq::socket_type::pair);
    empty.bind("inproc://empty");
    const auto header = RawClient::header(77);
    // The peer name and first frame are those of the fixture's client, which is why the reply
    // arrives there.
    dispatcher.processRequest(empty, "raw-client", client->frame0(), header.SerializeAsString(), header);
    auto reply = client->receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.sampleseq(), 77u);
    EXPECT_EQ(reply->reply.header().code(), ::qor::tov::wob::rr::INVALID_REQUEST);
    EXPECT_EQ(reply->reply.header().message(), "missing request frame");
}

// ---- outcomes of the implementation --------------------------------------------------------

using MetadataClassPtr = std::shared_ptr<control::MetadataClass>;

TEST_F(DispatcherTest, FailuresBecomeCompletionCodes) {
    struct Case {
        const char* what;
        std::function<::qor::tov::future<MetadataClassPtr>()> behave;
        ::qor::tov::wob::rr::CompletionCode code;
        std::string message;  // for code 0: the declared exception's description
    };
    auto failed = [](auto e) { return boost::make_exceptional_future<MetadataClassPtr>(boost::copy_exception(e)); };
    const std::vector<Case> cases = {
        {"declared", [&] { return failed(withDescription<control::wob::RetrieveFailedExceptionImpl>("gone")); },
         ::qor::tov::wob::rr::COMPLETED, "gone"},
        {"undeclared service exception", [&] { return failed(control::NotCreatedException()); },
         ::qor::tov::wob::rr::UNHANDLED_EXCEPTION, "::qor::config::service::control::NotCreatedException"},
        {"middleware exception", [&] { return failed(::qor::tov::TimeoutException("late")); },
         ::qor::tov::wob::rr::UNHANDLED_EXCEPTION, "late"},
        {"runtime_error", [&] { return failed(std::runtime_error("disk full")); },
         ::qor::tov::wob::rr::UNHANDLED_EXCEPTION, "disk full"},
        {"not an exception",
         [] {
             // Boost wraps std::current_exception(), not its argument: only valid inside a handler.
             try {
                 throw 5;
             } catch (...) {
                 return boost::make_exceptional_future<MetadataClassPtr>(
                     boost::exception_ptr(std::current_exception()));
             }
         },
         ::qor::tov::wob::rr::UNHANDLED_EXCEPTION, "Unknown"},
        {"thrown declared",
         []() -> ::qor::tov::future<MetadataClassPtr> {
             throw withDescription<control::wob::RetrieveFailedExceptionImpl>("thrown");
         },
         ::qor::tov::wob::rr::COMPLETED, "thrown"},
        {"thrown runtime_error", []() -> ::qor::tov::future<MetadataClassPtr> { throw std::runtime_error("sync"); },
         ::qor::tov::wob::rr::UNHANDLED_EXCEPTION, "sync"},
        {"thrown middleware exception",
         []() -> ::qor::tov::future<MetadataClassPtr> { throw ::qor::tov::IllegalStateException("sync state"); },
         ::qor::tov::wob::rr::UNHANDLED_EXCEPTION, "sync state"},
        {"thrown int", []() -> ::qor::tov::future<MetadataClassPtr> { throw 3; },
         ::qor::tov::wob::rr::UNHANDLED_EXCEPTION, "Unknown"},
        {"null entity", [] { return boost::make_ready_future(MetadataClassPtr()); },
         ::qor::tov::wob::rr::NO_DATA_ENTITY, "Server did not return data entity value"},
        // The future library keeps what a continuation throws only as a reduced copy: a
        // declared exception thrown there cannot be answered as declared, but is named.
        {"declared thrown in a continuation",
         [] {
             return boost::make_ready_future().then(
                 boost::launch::sync,
                 [](::qor::tov::future<void>) -> MetadataClassPtr { throw control::RetrieveFailedException("lost"); });
         },
         ::qor::tov::wob::rr::UNHANDLED_EXCEPTION,
         "::qor::config::service::control::RetrieveFailedException, thrown in a future continuation, which keeps only "
         "a reduced copy of it"},
        {"runtime_error thrown in a continuation",
         [] {
             return boost::make_ready_future().then(
                 boost::launch::sync,
                 [](::qor::tov::future<void>) -> MetadataClassPtr { throw std::runtime_error("cut but told"); });
         },
         ::qor::tov::wob::rr::UNHANDLED_EXCEPTION, "cut but told"},
    };
    // Traced requests: every outcome, a synchronous throw included, ends the request's
    // server span before its reply leaves. (A throw that escaped the dispatcher would be
    // answered by the transport itself, with the same code and text, but leave the span open.)
    TracingOn tracingOn;
    uint32_t seq = 100;
    for (const auto& c : cases) {
        std::shared_ptr<tracing::Span> span;
        service->on_getMetadataClass = [&](const std::string&) {
            span = tracing::ThreadLocalScopeManager::m_activeSpan;
            return c.behave();
        };
        client->send(RawClient::header(++seq, TOV_CC_INTERFACE_TYPE_HASH, kTraceparent), getMetadataClass("x"));
        auto received = client->receive();
        ASSERT_TRUE(received) << c.what;
        EXPECT_EQ(received->header.sampleseq(), seq) << c.what;
        const RawReply& reply = *received;
        const auto* record = tracing::recordOf(span);
        ASSERT_NE(record, nullptr) << c.what;
        EXPECT_TRUE(record->ended) << c.what;
        EXPECT_EQ(reply.reply.header().code(), c.code) << c.what;
        if (c.code == ::qor::tov::wob::rr::COMPLETED) {
            EXPECT_FALSE(reply.reply.header().has_message()) << c.what;
            const auto& out = reply.reply.data().getmetadataclass();
            EXPECT_FALSE(out.has_retval()) << c.what;
            ASSERT_TRUE(out.has_exretrievefailedexception()) << c.what;
            EXPECT_EQ(out.exretrievefailedexception().description(), c.message) << c.what;
        } else {
            EXPECT_EQ(reply.reply.header().message(), c.message) << c.what;
            EXPECT_FALSE(reply.reply.has_data()) << c.what;
        }
    }
}

TEST_F(DispatcherTest, HeartbeatFailureIsCode7) {
    // Heartbeat has no exception field to fill, so its failure goes into the header with the
    // exception's text.
    service->on_heartbeat = [] {
        return boost::make_exceptional_future<bool>(boost::copy_exception(::qor::tov::TovException("down")));
    };
    auto reply =
        callOrFail(1, RawClient::request([](wire::ConfigurationServiceControl_Call& c) { c.mutable_heartbeat(); }));
    EXPECT_EQ(reply.reply.header().code(), ::qor::tov::wob::rr::UNHANDLED_EXCEPTION);
    EXPECT_EQ(reply.reply.header().message(), "down");
}

TEST_F(DispatcherTest, ForeignEntityImplementationTravelsLikeABinding) {
    // The result is a samples::PlainMetadataClass and not the binding's MetadataClassImpl. What
    // arrives is loaded into the binding class and compared field by field with the original.
    auto plain = std::make_shared<samples::PlainMetadataClass>();
    samples::fill<control::MetadataClass>(*plain, 8);
    service->on_getMetadataClass = [&](const std::string&) {
        return boost::make_ready_future(MetadataClassPtr(plain));
    };
    auto reply = callOrFail(1, getMetadataClass("x"));
    ASSERT_EQ(reply.reply.header().code(), ::qor::tov::wob::rr::COMPLETED);
    control::wob::MetadataClassImpl got;
    got.m_message->CopyFrom(reply.reply.data().getmetadataclass().retval());
    EXPECT_TRUE(samples::sameFields<control::MetadataClass>(*plain, got));
}

// A binding result is encoded in place for each reply and stays the implementation's:
// the same object answers twice and is whole afterwards.
TEST_F(DispatcherTest, ABindingResultAnswersEveryCallAndStaysWithTheImplementation) {
    auto binding = std::make_shared<control::wob::MetadataClassImpl>();
    samples::fill<control::MetadataClass>(*binding, 8);
    // Taken before the first call, as the reference for both replies and for the object itself.
    // The partial form also accepts a message whose required fields are not all set.
    const std::string expected = binding->m_message->SerializePartialAsString();
    service->on_getMetadataClass = [&](const std::string&) {
        return boost::make_ready_future(MetadataClassPtr(binding));
    };
    // The second round would fail if the first reply had moved the content out of the object
    // instead of copying it.
    for (uint32_t seq : {1u, 2u}) {
        auto reply = callOrFail(seq, getMetadataClass("x"));
        ASSERT_EQ(reply.reply.header().code(), ::qor::tov::wob::rr::COMPLETED);
        EXPECT_EQ(reply.reply.data().getmetadataclass().retval().SerializePartialAsString(), expected);
    }
    EXPECT_EQ(binding->m_message->SerializePartialAsString(), expected);
    // The implementation must still be able to change its object once the replies are out, so
    // nothing may have replaced or frozen its message.
    binding->setName("changed afterwards");
    EXPECT_EQ(binding->getName(), "changed afterwards");
}

TEST_F(DispatcherTest, BrokenPromiseIsLoggedAndAnswered) {
    // The capture is in place before the request is sent, because the error is logged on the
    // server's side while this thread waits.
    qor::tov::test::CapturedLogger log("qes.tov.wob.server", log4cplus::ERROR_LOG_LEVEL);
    TracingOn tracingOn;
    std::shared_ptr<tracing::Span> span;
    // The promise is local to this function and is destroyed on return without a value, so the
    // returned future ends with boost::broken_promise.
    service->on_getMetadataClass = [&](const std::string&) {
        span = tracing::ThreadLocalScopeManager::m_activeSpan;
        ::qor::tov::promise<MetadataClassPtr> dropped;
        return dropped.get_future();
    };
    client->send(RawClient::header(1, TOV_CC_INTERFACE_TYPE_HASH, kTraceparent), getMetadataClass("x"));
    auto received = client->receive();
    ASSERT_TRUE(received);
    const RawReply& reply = *received;
    ASSERT_NE(tracing::recordOf(span), nullptr);
    EXPECT_TRUE(tracing::recordOf(span)->ended);
    EXPECT_EQ(reply.reply.header().code(), ::qor::tov::wob::rr::UNHANDLED_EXCEPTION);
    // The expected text is asked of Boost itself, so the test does not depend on its wording.
    // Reply and log must both carry it.
    const std::string text = boost::broken_promise().what();
    EXPECT_EQ(reply.reply.header().message(), text);
    auto lines = log->lines();
    // Exactly one line: the failure must not be reported again on its way from the continuation to
    // the reply.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log4cplus::ERROR_LOG_LEVEL);
    EXPECT_EQ(lines[0].text, text);
}

// A failure while the reply is built (here the declared exception's getter throws) is
// logged; the span ends, nothing is sent for that call and the server goes on serving.
TEST_F(DispatcherTest, FailureWhileReplyingIsLoggedAndTheServerGoesOn) {
    // The class is a declared one, so the dispatcher starts on a normal exception reply and fails
    // only when it asks for the description.
    class UnreadableFailure : public control::RetrieveFailedException {
    public:
        std::string getDescription() const override { throw std::runtime_error("description unavailable"); }
    };
    qor::tov::test::CapturedLogger log("qes.tov.wob.server", log4cplus::ERROR_LOG_LEVEL);
    TracingOn tracingOn;
    std::shared_ptr<tracing::Span> span;
    service->on_getMetadataClass = [&](const std::string&) {
        span = tracing::ThreadLocalScopeManager::m_activeSpan;
        return boost::make_exceptional_future<MetadataClassPtr>(boost::copy_exception(UnreadableFailure()));
    };
    client->send(RawClient::header(1, TOV_CC_INTERFACE_TYPE_HASH, kTraceparent), getMetadataClass("x"));
    // No reply will come to wait for, so the log is polled instead: at most 1000 times 5 ms, about
    // 5 seconds, ending at the first line.
    for (int i = 0; i < 1000 && log->lines().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(log->count(log4cplus::ERROR_LOG_LEVEL, "Reply not sent: description unavailable"), 1);
    ASSERT_NE(tracing::recordOf(span), nullptr);
    EXPECT_TRUE(tracing::recordOf(span)->ended);
    // The wait is short because silence is the expected result and its full length is spent on
    // every run.
    EXPECT_FALSE(client->receive(std::chrono::milliseconds(100)));
    // Emptying the function puts the fake back to its default answer, so the next call shows
    // whether the server still works.
    service->on_getMetadataClass = nullptr;
    EXPECT_EQ(callOrFail(2, getMetadataClass("x")).reply.header().code(), ::qor::tov::wob::rr::COMPLETED);
}

TEST_F(DispatcherTest, LaterCompletionFromAnotherThreadIsAnswered) {
    ::qor::tov::promise<MetadataClassPtr> promise;
    // Set on the server's thread and polled on this one, hence atomic.
    std::atomic<bool> called{false};
    service->on_getMetadataClass = [&](const std::string&) {
        called = true;
        return promise.get_future();
    };
    client->send(RawClient::header(11), getMetadataClass("x"));
    // Waits up to 500 times 10 ms, about 5 seconds, until the implementation has been entered.
    // Completing the promise earlier would test a future that is already ready, which is a
    // different path.
    for (int i = 0; i < 500 && !called; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(called);
    // While the future is open, no reply may leave, not even an empty one.
    EXPECT_FALSE(client->receive(std::chrono::milliseconds(100)));
    // The value is set on a third thread, neither the server's nor the test's, so the reply
    // depends on the continuation being handed over to the server correctly.
    std::thread completer([&] { promise.set_value(Defaults<MetadataClassPtr>::make(8, "")); });
    completer.join();
    auto reply = client->receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.sampleseq(), 11u);
    EXPECT_EQ(reply->reply.header().code(), ::qor::tov::wob::rr::COMPLETED);
    expectDefault<MetadataClassPtr>(8, reply->reply.data().getmetadataclass());
}

// ---- futures completed late ---------------------------------------------------------------------

// An implementation may complete its future after its server is gone: nothing runs, nothing
// is sent, and the completing thread is not disturbed.
TEST(DispatcherLifetime, CompletingAfterTheServerIsDestroyedIsHarmless) {
    auto tov = std::make_shared<::qor::tov::Tov>("server-test");
    auto service = std::make_shared<FakeAsyncService>();
    // One promise will end with a value and the other with an exception, since the two outcomes
    // lead to different replies.
    std::vector<::qor::tov::promise<MetadataClassPtr>> promises(2);
    std::atomic<std::size_t> called{0};
    // Hands out the promises in order of arrival: the first request gets promise 0, the second
    // promise 1. A promise gives its future only once, so a third call would have none to take.
    service->on_getMetadataClass = [&](const std::string&) { return promises[called++].get_future(); };
    auto server = std::make_unique<WobServer>("tcp://127.0.0.1:*");
    generated_wob_Server_registerService_qor_config_service_control_AsyncConfigurationServiceControl(*server, service,
                                                                                                     kService, "", tov);
    RawClient client(server->endpoint(), kService);
    client.send(RawClient::header(1), DispatcherTest::getMetadataClass("value"));
    client.send(RawClient::header(2), DispatcherTest::getMetadataClass("failure"));
    // Both calls must be inside the implementation before the server goes. Otherwise a request
    // could be dropped unread and its promise would have no continuation to test.
    for (int i = 0; i < 500 && called < promises.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(called.load(), promises.size());
    // From here on the two futures outlive the server that attached its continuations to them.
    server.reset();
    // Setting the result may run the continuation right here, on the test's thread. It has to
    // notice that the server is gone and return without throwing into the caller.
    EXPECT_NO_THROW(promises[0].set_value(Defaults<MetadataClassPtr>::make(8, "")));
    EXPECT_NO_THROW(promises[1].set_exception(boost::copy_exception(std::runtime_error("late"))));
    EXPECT_FALSE(client.receive(std::chrono::milliseconds(100)));
}

// A dispatcher that is gone (its registration released) while its server lives: its
// pending continuations do nothing, and the server goes on serving.
TEST_F(DispatcherTest, CompletingAfterTheDispatcherIsGoneIsHarmless) {
    // A ROUTER drops messages to a peer it does not know. Without this exchange the later silence
    // could come from that and would prove nothing about the dispatcher.
    callOrFail(1, getMetadataClass("the server knows this client now"));
    auto orphaned = std::make_shared<FakeAsyncService>();
    ::qor::tov::promise<MetadataClassPtr> late;
    orphaned->on_getMetadataClass = [&](const std::string&) { return late.get_future(); };
    // Built by hand and not registered, so this pointer is the one that keeps the dispatcher alive
    // and the test decides when it ends.
    auto dispatcher =
        std::make_shared<control::wob::AsyncConfigurationServiceControlImpl>(&server, orphaned, "gone", &tov);
    // Positioned as the server positions its own: after the header frame, before the request.
    zmq::context_t context(1);
    zmq::socket_t in(context, zmq::socket_type::pair), out(context, zmq::socket_type::pair);
    // Both sockets share one context, which inproc needs, and the pair carries the two frames a
    // server would have in hand.
    in.bind("inproc://late-request");
    out.connect("inproc://late-request");
    const auto header = RawClient::header(77);
    const std::string headerBytes = header.SerializeAsString();
    const std::string requestBytes = getMetadataClass("late");
    in.send(zmq::buffer(headerBytes), zmq::send_flags::sndmore);
    in.send(zmq::buffer(requestBytes), zmq::send_flags::none);
    zmq::message_t headerFrame;
    // Taking the header frame off leaves the request frame as the next part, which is where
    // processRequest starts to read.
    ASSERT_TRUE(out.recv(headerFrame, zmq::recv_flags::none));
    // Returns with the call still open, because the implementation's future belongs to a promise
    // that has not been set.
    dispatcher->processRequest(out, "raw-client", client->frame0(), headerBytes, header);
    // The order matters: the dispatcher goes after the request is pending and before its result
    // arrives, so the continuation finds its owner missing while the server still runs.
    dispatcher.reset();
    EXPECT_NO_THROW(late.set_value(Defaults<MetadataClassPtr>::make(8, "")));
    // The late continuation was queued before this request: its reply would come first.
    auto reply = callOrFail(2, getMetadataClass("next"));
    // callOrFail has checked for sequence number 2, so a late reply to request 77 coming first
    // would have failed there.
    EXPECT_EQ(reply.reply.header().code(), ::qor::tov::wob::rr::COMPLETED);
}

// A server destroyed on its own thread (here by the implementation, inside processRequest)
// is gone once that call returns: a continuation still queued then must not run.
TEST(DispatcherLifetime, ServerDestroyedOnItsOwnThreadRunsNoQueuedContinuation) {
    auto tov = std::make_shared<::qor::tov::Tov>("server-test");
    auto service = std::make_shared<FakeAsyncService>();
    ::qor::tov::promise<MetadataClassPtr> first;
    std::atomic<bool> firstCalled{false};
    // Held by a plain pointer because the implementation deletes it from inside a call; an owner
    // in this scope would delete it a second time.
    WobServer* server = new WobServer("tcp://127.0.0.1:*");
    // The pointer is captured by value and the rest by reference. The promise, the flag and the
    // service are declared in the test body, which waits for the server's thread to let go of the
    // service before it returns.
    service->on_getMetadataClass = [&, server](const std::string& name) -> ::qor::tov::future<MetadataClassPtr> {
        // The first request is left open, so its continuation exists when the second request comes
        // to destroy the server.
        if (name == "first") {
            firstCalled = true;
            return first.get_future();
        }
        // Completed from another thread: its continuation is queued for the server thread.
        std::thread([&] { first.set_value(Defaults<MetadataClassPtr>::make(8, "")); }).join();
        // The server's thread is busy in this very call and cannot have run the continuation
        // queued just before. Deleting the server now leaves that work waiting, which is the
        // situation under test.
        delete server;
        // The dispatcher still receives a result after the deletion and must not try to send it
        // through the server.
        return boost::make_ready_future(Defaults<MetadataClassPtr>::make(8, ""));
    };
    generated_wob_Server_registerService_qor_config_service_control_AsyncConfigurationServiceControl(*server, service,
                                                                                                     kService, "", tov);
    RawClient client(server->endpoint(), kService);
    client.send(RawClient::header(1), DispatcherTest::getMetadataClass("first"));
    for (int i = 0; i < 500 && !firstCalled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The second request may follow only once the first is pending, since its handler completes
    // the first one's promise.
    ASSERT_TRUE(firstCalled);
    client.send(RawClient::header(2), DispatcherTest::getMetadataClass("second"));
    // The server's last state, which owns the dispatcher, goes when its thread ends.
    for (int i = 0; i < 1000 && service.use_count() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A count of one means that the test holds the last reference, so dispatcher and registration
    // are gone and nothing is left that could still send.
    ASSERT_EQ(service.use_count(), 1);
    // Neither request gets an answer: the first lost its continuation, the second its server.
    EXPECT_FALSE(client.receive(std::chrono::milliseconds(100)));
}

// ---- server context and tracing -----------------------------------------------------------------

TEST_F(DispatcherTest, ImplementationSeesServerContextAndServerSpan) {
    tracing::setTracingEnabled(true);
    bool contextOk = false;
    std::shared_ptr<tracing::Span> active;
    service->on_getMetadataClass = [&](const std::string&) {
        // Read during the call, on the thread that serves it, since the context describes the
        // request being handled. Its type parameter is the entity class itself, not the shared
        // pointer that the operation returns.
        auto* context = dynamic_cast<::qor::tov::wob::detail::rr::ServerContextWob<control::MetadataClass>*>(
            ::qor::tov::rr::ServerContextProvider::instance.get());
        // The context must lead back to the very object given at registration, hence the
        // comparison of pointers.
        contextOk = context != nullptr && context->getTov() == tov;
        active = tracing::ThreadLocalScopeManager::m_activeSpan;
        return boost::make_ready_future(Defaults<MetadataClassPtr>::make(8, ""));
    };
    client->send(RawClient::header(1, TOV_CC_INTERFACE_TYPE_HASH, kTraceparent), getMetadataClass("x"));
    ASSERT_TRUE(client->receive());
    EXPECT_TRUE(contextOk);
    const auto* record = tracing::recordOf(active);
    ASSERT_NE(record, nullptr);
    // The span is named after the interface and the operation, joined by two colons.
    EXPECT_EQ(record->name, "ConfigurationServiceControl::getMetadataClass");
    EXPECT_EQ(record->kind, tracing::SpanKind::SERVER);
    // The text from the request header must arrive unchanged, as it links this span to the
    // caller's.
    EXPECT_EQ(record->parentContext, kTraceparent);
    EXPECT_TRUE(record->ended);

    // An untraced request leaves the previous span active and makes none.
    std::shared_ptr<tracing::Span> first = active;
    bool boolContext = false;
    // This request's header carries no trace text, although tracing is still switched on. For a
    // result that is no entity, the context's type parameter is the plain type, here bool.
    service->on_heartbeat = [&] {
        active = tracing::ThreadLocalScopeManager::m_activeSpan;
        boolContext = dynamic_cast<::qor::tov::wob::detail::rr::ServerContextWob<bool>*>(
                          ::qor::tov::rr::ServerContextProvider::instance.get()) != nullptr;
        return boost::make_ready_future(true);
    };
    callOrFail(2, RawClient::request([](wire::ConfigurationServiceControl_Call& c) { c.mutable_heartbeat(); }));
    // The same pointer as before: the earlier span has ended but remains the active one on the
    // server's thread, and the untraced request has not replaced it.
    EXPECT_EQ(active, first);
    EXPECT_TRUE(boolContext);
    tracing::setTracingEnabled(false);
}

// ---- registration ------------------------------------------------------------------------------------

TEST_F(DispatcherTest, RegistrationRefusesWrongImplementations) {
    // Derives from the common base class alone, so it can be passed to either registration
    // function but implements neither service interface.
    struct NotAService : ::qor::tov::rr::RrEntity {};
    const std::shared_ptr<::qor::tov::rr::RrEntity> none;
    const std::shared_ptr<::qor::tov::rr::RrEntity> other = std::make_shared<NotAService>();
    const std::shared_ptr<::qor::tov::rr::RrEntity> sync = std::make_shared<FakeSyncService>();
    const std::shared_ptr<::qor::tov::rr::RrEntity> async = std::make_shared<FakeAsyncService>();
    const std::string asyncText =
        "Invalid service implementation. Should be: ::qor::config::service::control::AsyncConfigurationServiceControl";
    const std::string syncText =
        "Invalid service implementation. Should be: ::qor::config::service::control::ConfigurationServiceControl";
    // A null pointer, an unrelated class and the synchronous service must all be refused with the
    // same text, which names the interface that was expected.
    for (const auto& impl : {none, other, sync}) {
        try {
            generated_wob_Server_registerService_qor_config_service_control_AsyncConfigurationServiceControl(
                server, impl, "refused", "", tov);
            ADD_FAILURE() << "accepted";
        } catch (const ::qor::tov::TovException& e) {
            EXPECT_EQ(e.what(), asyncText);
        }
    }
    // The same check the other way round: the asynchronous service is no substitute for the
    // synchronous one, even though both offer the same operations.
    for (const auto& impl : {none, other, async}) {
        try {
            generated_wob_Server_registerService_qor_config_service_control_ConfigurationServiceControl(
                server, impl, "refused", "", tov);
            ADD_FAILURE() << "accepted";
        } catch (const ::qor::tov::TovException& e) {
            EXPECT_EQ(e.what(), syncText);
        }
    }
    // Nothing was registered under the name: a request to it is an unknown service.
    RawClient refused(server.endpoint(), "refused", "second-client");
    // The transport answers an unknown service itself, with a reply that has only a header.
    refused.send(RawClient::header(1), getMetadataClass("x"));
    // The frames are read raw and the third one, the reply body, is parsed by hand.
    auto frames = refused.receiveFrames();
    ASSERT_EQ(frames.size(), 3u);
    generated::wob::qor::config::service::control::ConfigurationServiceControl_Reply reply;
    ASSERT_TRUE(reply.ParseFromArray(frames[2].data(), static_cast<int>(frames[2].size())));
    EXPECT_EQ(reply.header().code(), ::qor::tov::wob::rr::UNKNOWN_REQUEST);
    EXPECT_FALSE(reply.has_data());
}

TEST_F(DispatcherTest, SynchronousImplementationIsServedThroughTheAdapter) {
    auto sync = std::make_shared<FakeSyncService>();
    // "missing" leads to the declared exception with the text "no missing"; any other name gives
    // the default entity made from number 8.
    sync->on_getMetadataClass = [](const std::string& name) -> MetadataClassPtr {
        if (name == "missing") throw withDescription<control::wob::RetrieveFailedExceptionImpl>("no " + name);
        return Defaults<MetadataClassPtr>::make(8, "");
    };
    // The registration for synchronous services goes on the same server as the fixture's
    // asynchronous one, under a name of its own, so both are served side by side.
    generated_wob_Server_registerService_qor_config_service_control_ConfigurationServiceControl(server, sync, "sync",
                                                                                                "", tov);
    // The client gets its own name as third argument, which keeps it apart from the fixture's
    // client on the same server.
    RawClient syncClient(server.endpoint(), "sync", "sync-client");
    auto found = syncClient.call(1, getMetadataClass("x"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->reply.header().code(), ::qor::tov::wob::rr::COMPLETED);
    expectDefault<MetadataClassPtr>(8, found->reply.data().getmetadataclass());
    auto missing = syncClient.call(2, getMetadataClass("missing"));
    ASSERT_TRUE(missing);
    // The throw has passed through both layers: the adapter made it a failed future, and the
    // dispatcher wrote it into the exception field of the reply with its description intact.
    EXPECT_EQ(missing->reply.data().getmetadataclass().exretrievefailedexception().description(), "no missing");
}

}  // namespace
