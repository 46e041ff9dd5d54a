// The telemetry-management dispatcher behind a real transport server, driven with raw
// request frames: refusals, both operations, every failure clause, spans, the server
// context, registration, and futures completed late.
#include <gtest/gtest.h>
#include <log4cplus/logger.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "icdTypes/QesTelemetryManagement/support/TelemetryTestSupport.h"
#include "qor/tov/rr/ServerContext.h"
#include "qor/tov/util/tracing/Tracing.h"
#include "qor/tov/wob/detail/rr/WobServer.h"
#include "tov/wob/detail/binding/StringList.h"
#include "tov/wob/detail/rr/ServerContextWob.h"
#include "tov/wob/detail/rr/support/CaptureAppender.h"

namespace {

using namespace telemetrytest;
using ::qor::tov::wob::detail::rr::WobServer;
using ::qor::tov::wob::rr::WobHeader;
namespace tracing = ::qor::tov::util::tracing;
namespace rr = ::qor::tov::wob::rr;

// Sends hand-made headers and request frames and checks the reply's code, text and data record,
// with no generated client in between. The fixture runs a server in this process with an
// asynchronous and a synchronous fake service; a test installs callbacks in the fakes, sends a
// frame and reads the reply. The callbacks run on the server's side, so the tests look at what
// they stored after a reply or another signal has come. Two helpers bypass the server's routing
// and hand a request straight to a dispatcher, and the lifetime tests complete promises after the
// server or the dispatcher is gone.
constexpr const char* kService = "TelemetryService";
// Sent in the header of traced requests. The server span has to report it unchanged as its parent.
constexpr const char* kTraceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
// The type hash of another interface, the same value that the front of the end-to-end server puts
// into its requests.
constexpr std::uint32_t kConfigurationControlHash = 0x718F721u;

// The tracing switch is global to the process. The destructor turns it off also when an ASSERT
// leaves the test early, so later tests start untraced.
struct TracingOn {
    TracingOn() { tracing::setTracingEnabled(true); }
    ~TracingOn() { tracing::setTracingEnabled(false); }
};

// Calling the mutable accessor already selects the operation in the union, so an empty list still
// makes a refreshConfigurations call and not a call without an operation.
std::string refresh(const Ids& ids) {
    return RawClient::request([&](wire::TelemetryServiceManagement_Call& c) {
        ::qor::tov::wob::detail::binding::setStrings(*c.mutable_refreshconfigurations()->mutable_datacaptureids(), ids);
    });
}
std::string refreshAll() {
    // The operation has no parameters; touching its record is enough to select it.
    return RawClient::request([](wire::TelemetryServiceManagement_Call& c) { c.mutable_refreshallconfigurations(); });
}

// The refreshConfigurations _Out record of a reply, or null when the union holds another.
const wire::TelemetryServiceManagement_refreshConfigurations_Out* refreshOut(const RawReply& r) {
    // The test for presence matters: protobuf hands out a default record for a member that is not
    // set, and that would look like a completed call. The pointer refers into the reply, which
    // must outlive it.
    return r.reply.data().has_refreshconfigurations() ? &r.reply.data().refreshconfigurations() : nullptr;
}

// Waits (bounded) until `done` holds; the implementation runs on the server thread.
template <class Done>
bool eventually(Done&& done) {
    // At most 1000 pauses of 5 ms, so about 5 s or a little more. The condition is evaluated on
    // the test's thread, so what it reads must be atomic or otherwise synchronized.
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Asked once more, so that a condition that came true during the last pause still counts.
    return done();
}

// Members are destroyed from the bottom up: the raw clients go first, then the fixture's handles
// on the fakes, then the server, and tov last.
struct DispatcherTest : ::testing::Test {
    // Declared first: the dispatchers keep its address, so it outlives the server.
    std::shared_ptr<::qor::tov::Tov> tov = std::make_shared<::qor::tov::Tov>("server-test");
    // The port is left to the system, so clients must take the address from server.endpoint().
    WobServer server{"tcp://127.0.0.1:*"};
    std::shared_ptr<FakeAsyncService> service = std::make_shared<FakeAsyncService>();
    std::shared_ptr<FakeSyncService> syncService = std::make_shared<FakeSyncService>();
    std::unique_ptr<RawClient> client;
    std::unique_ptr<RawClient> syncClient;

    void SetUp() override {
        generated_wob_Server_registerService_qor_telemetry_management_AsyncTelemetryServiceManagement(
            server, service, kService, "", tov);
        generated_wob_Server_registerService_qor_telemetry_management_TelemetryServiceManagement(server, syncService,
                                                                                                 "sync", "", tov);
        client = std::make_unique<RawClient>(server.endpoint(), kService);
        // Talks to the same server as the first client, under an identity of its own, which the
        // server's ROUTER needs to tell the two apart.
        syncClient = std::make_unique<RawClient>(server.endpoint(), "sync", "sync-client");
    }

    // Sends one request and expects one reply with the same sequence number. A missing reply is
    // recorded with EXPECT, because gtest's ASSERT can't be used in a function that returns a
    // value; the caller then goes on with an empty reply in a test that has already failed.
    RawReply callOrFail(RawClient& to, const WobHeader& header, const std::string& bytes) {
        to.send(header, bytes);
        auto reply = to.receive();
        EXPECT_TRUE(reply.has_value()) << "no reply to " << header.sampleseq();
        if (!reply) return {};
        EXPECT_EQ(reply->header.sampleseq(), header.sampleseq());
        return *reply;
    }
    // Short form for the asynchronous service, with a header that carries no traceparent.
    RawReply callOrFail(uint32_t seq, const std::string& bytes) {
        return callOrFail(*client, RawClient::header(seq), bytes);
    }

    // Runs `read` on the server thread, where the server context and the active span live.
    template <class T, class Read>
    T onServerThread(Read read) {
        std::promise<T> result;
        // The task uses result and read by reference. That holds because this function doesn't
        // return before the task has delivered its value.
        server.getTaskPool().submit([&] { result.set_value(read()); });
        return result.get_future().get();
    }

    // Calls processRequest of `dispatcher` from this thread on a socket positioned as the
    // server positions its own: after the header frame, before `request` (none: the header
    // was the last frame). The reply reaches the raw client through the server.
    void drive(::qor::telemetry::management::wob::AsyncTelemetryServiceManagementImpl& dispatcher,
               const WobHeader& header, const std::string* request) {
        // inproc endpoints are visible only within one context, so both ends are made from this
        // one, and the fixed name can't collide with the server's sockets.
        zmq::context_t context(1);
        zmq::socket_t in(context, zmq::socket_type::pair), out(context, zmq::socket_type::pair);
        in.bind("inproc://direct-request");
        out.connect("inproc://direct-request");
        const std::string headerBytes = header.SerializeAsString();
        // The flag decides what the dispatcher finds: with sndmore a request frame follows the
        // header, without it the header is the last frame of the message.
        in.send(zmq::buffer(headerBytes), request ? zmq::send_flags::sndmore : zmq::send_flags::none);
        if (request) in.send(zmq::buffer(*request), zmq::send_flags::none);
        zmq::message_t headerFrame;
        // The server has read the header before it calls a dispatcher, so it is taken off the
        // socket here as well. Otherwise the dispatcher would read the header as the request.
        ASSERT_TRUE(out.recv(headerFrame, zmq::recv_flags::none));
        WobHeader answer;
        answer.set_sampleseq(header.sampleseq());
        // The identity and first frame are those of the fixture's raw client, which is why the
        // answer can be read with client->receive().
        dispatcher.processRequest(out, "raw-client", client->frame0(), answer.SerializeAsString(), header);
    }
    // Makes a dispatcher that is not registered under any name, so only drive brings it requests
    // and the caller's pointer decides how long it lives. The call it sends first goes to the
    // fixture's own service and has its reply consumed here, under number 99, away from the
    // numbers the tests use.
    std::shared_ptr<::qor::telemetry::management::wob::AsyncTelemetryServiceManagementImpl> direct(
        std::shared_ptr<management::AsyncTelemetryServiceManagement> implementation) {
        // The server's ROUTER knows the raw client only once it has sent something.
        callOrFail(99, refreshAll());
        return std::make_shared<::qor::telemetry::management::wob::AsyncTelemetryServiceManagementImpl>(
            &server, std::move(implementation), "direct", &tov);
    }
};

// ---- refusals ------------------------------------------------------------------------------

TEST_F(DispatcherTest, TypeHashOfAnotherInterfaceIsRefusedAndTheImplementationNotCalled) {
    std::atomic<int> calls{0};
    service->on_refreshAllConfigurations = [&] {
        ++calls;
        return boost::make_ready_future();
    };
    struct Case {
        std::optional<uint32_t> hash;
        int code;
    };
    // A missing hash and a hash of 0 both count as not stated and are let through like the
    // interface's own; any other value is refused. Three of the five cases therefore reach the
    // implementation.
    const std::vector<Case> cases = {{std::nullopt, rr::COMPLETED},
                                     {0u, rr::COMPLETED},
                                     {TOV_TM_INTERFACE_TYPE_HASH, rr::COMPLETED},
                                     {kConfigurationControlHash, rr::TYPE_HASH_MISMATCH},
                                     {0xFFFFFFFFu, rr::TYPE_HASH_MISMATCH}};
    uint32_t seq = 0;
    for (const auto& c : cases) {
        // A new number for each request: a reply left over from an earlier case would fail the
        // check in callOrFail.
        auto reply = callOrFail(*client, RawClient::header(++seq, c.hash), refreshAll());
        EXPECT_EQ(reply.reply.header().code(), c.code) << seq;
        if (c.code == rr::TYPE_HASH_MISMATCH) {
            EXPECT_EQ(reply.reply.header().message(), "type hash mismatch");
            // A refusal carries no data record, so it can't be mistaken for a completed call.
            EXPECT_FALSE(reply.reply.has_data());
        }
    }
    EXPECT_EQ(calls.load(), 3);
}

TEST_F(DispatcherTest, RequestsThatDoNotDecodeAreInvalid) {
    // Each of the two messages lacks one half. They are serialized with the Partial variant
    // because the normal one insists on a complete message.
    wire::TelemetryServiceManagement_Request noHeader;
    noHeader.mutable_data()->mutable_refreshallconfigurations();
    wire::TelemetryServiceManagement_Request noCall;
    noCall.mutable_header();
    // In order: bytes that are no such message, a request without its header, one without its
    // call, and an empty frame. The last is a frame that is present but has no content, unlike the
    // missing frame tested further down.
    const std::vector<std::string> requests = {"\xff\x01garbage", noHeader.SerializePartialAsString(),
                                               noCall.SerializePartialAsString(), std::string()};
    uint32_t seq = 0;
    for (const auto& bytes : requests) {
        auto reply = callOrFail(++seq, bytes);
        EXPECT_EQ(reply.reply.header().code(), rr::INVALID_REQUEST) << seq;
        EXPECT_EQ(reply.reply.header().message(), "Invalid Request: Request parsing failed") << seq;
        EXPECT_FALSE(reply.reply.has_data());
    }
}

TEST_F(DispatcherTest, CallWithoutAnOperationIsUnknownAndLeavesTheServerContext) {
    std::atomic<int> calls{0};
    service->on_refreshAllConfigurations = [&] {
        ++calls;
        return boost::make_ready_future();
    };
    // An ordinary call first, so that the server thread holds the context of a served call to
    // compare with.
    callOrFail(1, refreshAll());
    // Only the address is kept and compared later; the object behind it is not touched from this
    // thread.
    auto* before = onServerThread<const void*>([] { return ::qor::tov::rr::ServerContextProvider::instance.get(); });
    // An empty union, and a member number this interface does not define (field 3).
    const std::vector<std::string> requests = {RawClient::request([](auto&) {}),
                                               std::string("\x0a\x00\x12\x02\x1a\x00", 6)};
    uint32_t seq = 1;
    // The second request is built with an explicit length, since it contains zero bytes at which a
    // plain C string would end.
    for (const auto& bytes : requests) {
        auto reply = callOrFail(++seq, bytes);
        EXPECT_EQ(reply.reply.header().code(), rr::UNKNOWN_REQUEST);
        // The dispatcher leaves the text out here, unlike for a request that doesn't decode.
        EXPECT_FALSE(reply.reply.header().has_message());
        EXPECT_FALSE(reply.reply.has_data());
    }
    // The one call is the ordinary one at the start; neither malformed request got through.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(onServerThread<const void*>([] { return ::qor::tov::rr::ServerContextProvider::instance.get(); }),
              before);
}

// The transport answers a request without its request frame itself; the dispatcher's own
// check, met when it is called directly, comes before the type hash.
TEST_F(DispatcherTest, MissingRequestFrameIsInvalidAlsoWithAForeignTypeHash) {
    auto dispatcher = direct(service);
    // The same answer for both hashes shows the order of the checks: with the hash tested first,
    // the second round would give TYPE_HASH_MISMATCH.
    for (std::optional<uint32_t> hash :
         {std::optional<uint32_t>(TOV_TM_INTERFACE_TYPE_HASH), std::optional<uint32_t>(kConfigurationControlHash)}) {
        // With no request given, drive sends the header as the last frame.
        drive(*dispatcher, RawClient::header(5, hash), nullptr);
        auto reply = client->receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->header.sampleseq(), 5u);
        EXPECT_EQ(reply->reply.header().code(), rr::INVALID_REQUEST);
        EXPECT_EQ(reply->reply.header().message(), "missing request frame");
    }
}

// ---- both operations ------------------------------------------------------------------------

TEST_F(DispatcherTest, IdentifiersReachTheImplementationAsSent) {
    Ids many;
    // Every third entry is empty and the others repeat: index 1 gives "id-1", 3 gives "", and 8
    // gives "id-1" again. A long list thus also shows lost, merged or reordered entries.
    for (int i = 0; i < 10001; ++i) many.push_back(i % 3 ? "id-" + std::to_string(i % 7) : "");
    const std::vector<Ids> cases = {{"a", "b", "c"}, {}, {"b", "", "b", "a"}, many};
    Ids seen;
    service->on_refreshConfigurations = [&](const Ids& ids) {
        seen = ids;
        return boost::make_ready_future();
    };
    uint32_t seq = 0;
    for (const auto& ids : cases) {
        // The marker separates "called with an empty list" from "not called at all"; without it
        // the empty case would pass even if the implementation was never reached.
        seen = {"not called"};
        auto reply = callOrFail(++seq, refresh(ids));
        EXPECT_EQ(reply.reply.header().code(), rr::COMPLETED);
        EXPECT_EQ(seen, ids) << ids.size();
    }
}

TEST_F(DispatcherTest, CompletedCallsAnswerTheirOwnEmptyRecord) {
    // The asynchronous and the synchronous service must give the same answers, so the same checks
    // run against both.
    for (RawClient* to : {client.get(), syncClient.get()}) {
        auto refreshed = callOrFail(*to, RawClient::header(1), refresh({"a"}));
        EXPECT_EQ(refreshed.reply.header().code(), rr::COMPLETED);
        EXPECT_FALSE(refreshed.reply.header().has_message());
        // The record must be there although the operation returns nothing: it names the operation
        // that was answered. Reading it without this test would silently yield a default record.
        ASSERT_TRUE(refreshed.reply.data().has_refreshconfigurations());
        EXPECT_FALSE(refreshed.reply.data().refreshconfigurations().has_exqesserializableexception());
        auto all = callOrFail(*to, RawClient::header(2), refreshAll());
        EXPECT_EQ(all.reply.header().code(), rr::COMPLETED);
        EXPECT_FALSE(all.reply.header().has_message());
        ASSERT_TRUE(all.reply.data().has_refreshallconfigurations());
        EXPECT_FALSE(all.reply.data().refreshallconfigurations().has_exqesserializableexception());
    }
}

// ---- failures: a failed future, a synchronous throw and a synchronous implementation -------

// An application's own subclass whose getters give the values.
class AppFailure : public QesSerializableException {
public:
    // The attributes of the base stay empty, so this text gets into the reply only if the
    // dispatcher asks the virtual getter of the object that was thrown.
    std::string getQesMessage() const override { return "from the application"; }
};

// One way for an implementation to fail and the answer it must get. raise has to throw; the test
// turns it into a failed future or a plain throw as needed.
struct Failure {
    const char* what;
    std::function<void()> raise;
    int code;
    std::string message;  // code 7: the reply's message; code 0: the record's qesMessage
};

const std::vector<Failure>& failures() {
    // Static, so the test can keep a pointer to an entry while the callbacks use it on the
    // server's side.
    static const std::vector<Failure> all = {
        {"declared", [] { throw QesSerializableException(sampleAttributes()); }, rr::COMPLETED,
         sampleAttributes().qesMessage},
        {"binding from another client",
         [] { throw QesSerializableExceptionImpl(QesSerializableException(sampleAttributes())); }, rr::COMPLETED,
         sampleAttributes().qesMessage},
        {"application subclass", [] { throw AppFailure(); }, rr::COMPLETED, "from the application"},
        {"middleware", [] { throw ::qor::tov::TimeoutException("timeout"); }, rr::UNHANDLED_EXCEPTION, "timeout"},
        {"standard", [] { throw std::runtime_error("disk full"); }, rr::UNHANDLED_EXCEPTION, "disk full"},
        {"not a standard exception", [] { throw 42; }, rr::UNHANDLED_EXCEPTION, "Unknown"},
    };
    return all;
}

::qor::tov::future<void> failedFuture(const Failure& f) {
    try {
        // Raising and catching with (...) keeps whatever was thrown with its real type, also the
        // int and the derived classes, without a case for each.
        f.raise();
    } catch (...) {
        return boost::make_exceptional_future<void>(boost::exception_ptr(std::current_exception()));
    }
    // Reached only if raise doesn't throw; the test would then see a completed call without the
    // expected failure.
    return boost::make_ready_future();
}

TEST_F(DispatcherTest, EveryFailureIsAnsweredTheSameWayWhateverItsRoad) {
    TracingOn tracingOn;
    // The callbacks read the failure through this pointer, so they are installed once per road and
    // the inner loop only moves the pointer before it sends.
    const Failure* current = nullptr;
    // Holding a shared pointer keeps the span available for inspection after the call is over.
    std::shared_ptr<tracing::Span> span;
    auto activeSpan = [&] { span = tracing::ThreadLocalScopeManager::m_activeSpan; };
    enum Road { FailedFuture, SynchronousThrow, SynchronousImplementation };
    uint32_t seq = 0;
    for (Road road : {FailedFuture, SynchronousThrow, SynchronousImplementation}) {
        // road is copied because the callback stays installed longer than the loop variable lives.
        // In the third road this callback isn't used, as the request goes to the synchronous
        // service.
        service->on_refreshConfigurations = [&, road](const Ids&) {
            activeSpan();
            // For SynchronousThrow the exception leaves before there is any future; for
            // FailedFuture the same exception is returned inside one.
            if (road == SynchronousThrow) current->raise();
            return failedFuture(*current);
        };
        syncService->on_refreshConfigurations = [&](const Ids&) {
            activeSpan();
            current->raise();
        };
        for (const auto& f : failures()) {
            current = &f;
            // Cleared for each call, so the span of the previous round can't satisfy the checks
            // below.
            span.reset();
            const std::string what = std::string(f.what) + " / road " + std::to_string(road);
            RawClient& to = road == SynchronousImplementation ? *syncClient : *client;
            auto reply =
                callOrFail(to, RawClient::header(++seq, TOV_TM_INTERFACE_TYPE_HASH, kTraceparent), refresh({"x"}));
            EXPECT_EQ(reply.reply.header().code(), f.code) << what;
            // The span is ended before the reply leaves, on every road.
            const auto* record = tracing::recordOf(span);
            ASSERT_NE(record, nullptr) << what;
            EXPECT_TRUE(record->ended) << what;
            // A declared exception is a regular outcome: the code is COMPLETED and the exception
            // travels in the operation's record, while every other failure gets code 7 and a text
            // in the header.
            if (f.code == rr::COMPLETED) {
                EXPECT_FALSE(reply.reply.header().has_message()) << what;
                const auto* out = refreshOut(reply);
                ASSERT_NE(out, nullptr) << what;
                ASSERT_TRUE(out->has_exqesserializableexception()) << what;
                const auto& r = out->exqesserializableexception();
                EXPECT_EQ(r.qesmessage(), f.message) << what;
                // All nine singular fields travel, also the empty ones.
                EXPECT_TRUE(r.has_qestype() && r.has_qesmethodname() && r.has_qesclassname() && r.has_qesfilename() &&
                            r.has_qeshostname() && r.has_qesstacktrace() && r.has_qesmessage() && r.has_qesdetails() &&
                            r.has_qescreationdate())
                    << what;
                // True for the entries that carry the sample attributes. The application's
                // subclass sets nothing but its message, so a full comparison wouldn't fit it.
                if (f.message == sampleAttributes().qesMessage) {
                    expectAttributes(QesSerializableExceptionImpl(r), sampleAttributes());
                }
            } else {
                // The text is the exception's what(), or "Unknown" for the int, and there is no
                // record beside it.
                EXPECT_EQ(reply.reply.header().message(), f.message) << what;
                EXPECT_FALSE(reply.reply.has_data()) << what;
            }
        }
    }
}

// The future library keeps what a continuation (`f.then(...)`) throws only as a reduced
// copy: a declared exception thrown there cannot be answered as declared, but code 7
// names what was thrown instead of carrying an empty text.
TEST_F(DispatcherTest, DeclaredExceptionThrownInAContinuationIsNamedInCode7) {
    service->on_refreshConfigurations = [](const Ids&) {
        // The first future is ready and the policy is sync, so the continuation runs and throws at
        // once. What the dispatcher gets is a future that has already failed.
        return boost::make_ready_future().then(
            boost::launch::sync, [](::qor::tov::future<void>) { throw QesSerializableException(sampleAttributes()); });
    };
    auto reply = callOrFail(1, refresh({"x"}));
    EXPECT_EQ(reply.reply.header().code(), rr::UNHANDLED_EXCEPTION);
    EXPECT_EQ(reply.reply.header().message(),
              "::qor::error::icd::QesSerializableException, thrown in a future continuation, which keeps only a "
              "reduced copy of it");
    EXPECT_FALSE(reply.reply.has_data());
}

TEST_F(DispatcherTest, BrokenPromiseIsLoggedAndAnsweredWithCode7) {
    TracingOn tracingOn;
    std::shared_ptr<tracing::Span> span;
    // Switched by the loop between requests, and selects which of the two futures without an
    // outcome the callback returns.
    bool invalid = false;
    service->on_refreshAllConfigurations = [&]() -> ::qor::tov::future<void> {
        span = tracing::ThreadLocalScopeManager::m_activeSpan;
        if (invalid) return {};  // a future without a shared state never completes either
        ::qor::tov::promise<void> dropped;
        // The promise is destroyed when the lambda returns, which puts broken_promise into the
        // future.
        return dropped.get_future();
    };
    // Both cases must give this text, although a future without a state holds no exception of its
    // own.
    const std::string text = boost::broken_promise().what();
    for (bool withoutState : {false, true}) {
        invalid = withoutState;
        // A new capture in each round, made before the request, so that the single line counted
        // below belongs to this call.
        qor::tov::test::CapturedLogger log("qes.tov.wob.server", log4cplus::ERROR_LOG_LEVEL);
        auto reply = callOrFail(*client, RawClient::header(1, std::nullopt, kTraceparent), refreshAll());
        EXPECT_EQ(reply.reply.header().code(), rr::UNHANDLED_EXCEPTION);
        EXPECT_EQ(reply.reply.header().message(), text);
        EXPECT_FALSE(reply.reply.has_data());
        ASSERT_NE(tracing::recordOf(span), nullptr);
        EXPECT_TRUE(tracing::recordOf(span)->ended);
        ASSERT_EQ(log->lines().size(), 1u);
        EXPECT_EQ(log->count(log4cplus::ERROR_LOG_LEVEL, text), 1);
    }
}

// A failure while the reply is built (here the declared exception's getter throws) is
// logged; the span ends, nothing is sent for that call and the server goes on serving.
class UnreadableFailure : public QesSerializableException {
public:
    // Throws only when the attributes are read, which is after the implementation has already
    // delivered its failure.
    std::string getQesDetails() const override { throw std::runtime_error("details unavailable"); }
};

TEST_F(DispatcherTest, FailureWhileReplyingIsLoggedAndTheServerGoesOn) {
    TracingOn tracingOn;
    std::shared_ptr<tracing::Span> span;
    service->on_refreshAllConfigurations = [&] {
        span = tracing::ThreadLocalScopeManager::m_activeSpan;
        return failedWith(UnreadableFailure());
    };
    syncService->on_refreshAllConfigurations = [] { throw UnreadableFailure(); };
    for (RawClient* to : {client.get(), syncClient.get()}) {
        qor::tov::test::CapturedLogger log("qes.tov.wob.server", log4cplus::ERROR_LOG_LEVEL);
        // Sent without callOrFail, since no reply is due and callOrFail would report that as a
        // failure.
        to->send(RawClient::header(1, std::nullopt, kTraceparent), refreshAll());
        // The log line is the only sign that the request has been handled. Waiting for it gives
        // the following silence a meaning: the reply was given up and isn't merely late.
        ASSERT_TRUE(eventually([&] { return !log->lines().empty(); }));
        EXPECT_EQ(log->count(log4cplus::ERROR_LOG_LEVEL, "Reply not sent: details unavailable"), 1);
        EXPECT_FALSE(to->receive(std::chrono::milliseconds(100)));
        // Uses the other operation, which still completes. A late answer to the first request
        // would show here as a wrong sequence number.
        auto next = callOrFail(*to, RawClient::header(2), refresh({}));
        EXPECT_EQ(next.reply.header().code(), rr::COMPLETED);
    }
    // Only the asynchronous fake stores its span, so this looks at the first round.
    ASSERT_NE(tracing::recordOf(span), nullptr);
    EXPECT_TRUE(tracing::recordOf(span)->ended);
}

TEST_F(DispatcherTest, LaterCompletionFromAnotherThreadIsAnswered) {
    ::qor::tov::promise<void> promise;
    // Set on the server's side and polled here, hence atomic.
    std::atomic<bool> called{false};
    service->on_refreshConfigurations = [&](const Ids&) {
        called = true;
        return promise.get_future();
    };
    client->send(RawClient::header(11), refresh({"later"}));
    ASSERT_TRUE(eventually([&] { return called.load(); }));
    // The implementation has been called but its future is open, so there must be no reply yet.
    EXPECT_FALSE(client->receive(std::chrono::milliseconds(100)));
    std::thread([&] {
        // copy_exception stores a complete exception object, so this one is answered as declared,
        // unlike an exception thrown inside a continuation.
        promise.set_exception(boost::copy_exception(QesSerializableException(sampleAttributes())));
    }).join();
    auto reply = client->receive();
    ASSERT_TRUE(reply);
    // The reply carries the number of the request it belongs to, although it was produced long
    // after processRequest returned.
    EXPECT_EQ(reply->header.sampleseq(), 11u);
    EXPECT_EQ(reply->reply.header().code(), rr::COMPLETED);
    ASSERT_NE(refreshOut(*reply), nullptr);
    expectAttributes(QesSerializableExceptionImpl(refreshOut(*reply)->exqesserializableexception()),
                     sampleAttributes());
}

// A ready future is answered inside processRequest: a front that fails after the
// dispatcher returns would otherwise get a second answer, the transport's code 7.
TEST_F(DispatcherTest, ReadyFutureIsAnsweredBeforeProcessRequestReturns) {
    // Passes the request on and then fails. The server thus sees an exception from an entity whose
    // inner dispatcher has already done its work.
    struct ThrowingFront : ::qor::tov::wob::detail::rr::WobRrEntity {
        std::shared_ptr<WobRrEntity> inner;
        void processRequest(zmq::socket_t& s, const std::string& a, const std::string& b, const std::string& c,
                            const WobHeader& h) override {
            inner->processRequest(s, a, b, c, h);
            throw std::runtime_error("after the dispatcher");
        }
    };
    auto front = std::make_shared<ThrowingFront>();
    front->inner = std::make_shared<::qor::telemetry::management::wob::AsyncTelemetryServiceManagementImpl>(
        &server, service, "front", &tov);
    server.registerService("front", front);
    RawClient frontClient(server.endpoint(), "front", "front-client");
    // COMPLETED shows that the dispatcher's answer came first; had it been put off until after the
    // return, the exception would have been answered instead.
    auto reply = callOrFail(frontClient, RawClient::header(3), refreshAll());
    EXPECT_EQ(reply.reply.header().code(), rr::COMPLETED);
    // Neither a second answer from the dispatcher nor one from the transport may follow.
    EXPECT_FALSE(frontClient.receive(std::chrono::milliseconds(100)));
}

// ---- futures completed late ------------------------------------------------------------------

TEST(DispatcherLifetime, CompletingAfterTheServerIsDestroyedIsHarmless) {
    auto tov = std::make_shared<::qor::tov::Tov>("server-test");
    auto service = std::make_shared<FakeAsyncService>();
    // The test owns the promises, so they outlive the server. The vector has its final size from
    // the start, as the server's side indexes it while calls arrive.
    std::vector<::qor::tov::promise<void>> promises(2);
    std::atomic<std::size_t> called{0};
    // The counter gives each call its own promise: the first takes index 0, the second index 1.
    service->on_refreshConfigurations = [&](const Ids&) { return promises[called++].get_future(); };
    auto server = std::make_unique<WobServer>("tcp://127.0.0.1:*");
    generated_wob_Server_registerService_qor_telemetry_management_AsyncTelemetryServiceManagement(*server, service,
                                                                                                  kService, "", tov);
    RawClient client(server->endpoint(), kService);
    client.send(RawClient::header(1), refresh({"value"}));
    client.send(RawClient::header(2), refresh({"failure"}));
    // Both calls must be waiting on their futures before the server goes; a request still on its
    // way would leave nothing to complete late.
    ASSERT_TRUE(eventually([&] { return called.load() == promises.size(); }));
    server.reset();
    // One promise ends with a value and the other with a failure, so both ways of answering run
    // without a server.
    EXPECT_NO_THROW(promises[0].set_value());
    EXPECT_NO_THROW(promises[1].set_exception(boost::copy_exception(QesSerializableException(sampleAttributes()))));
    EXPECT_FALSE(client.receive(std::chrono::milliseconds(100)));
}

// Its registration gone while its server lives: the pending continuation does nothing, and
// the server goes on serving.
TEST_F(DispatcherTest, CompletingAfterTheDispatcherIsGoneIsHarmless) {
    // A separate fake, so that the open future belongs to the dispatcher under test while the
    // fixture's service keeps answering normally.
    auto orphaned = std::make_shared<FakeAsyncService>();
    ::qor::tov::promise<void> late;
    orphaned->on_refreshAllConfigurations = [&] { return late.get_future(); };
    auto dispatcher = direct(orphaned);
    const std::string request = refreshAll();
    // Returns while the future is still open; the answer to request 77 is left to the
    // continuation.
    drive(*dispatcher, RawClient::header(77), &request);
    // Drops the test's pointer to the dispatcher before the future is completed, which is the case
    // under test.
    dispatcher.reset();
    EXPECT_NO_THROW(late.set_value());
    // The late continuation was queued before this request: its reply would come first.
    auto reply = callOrFail(2, refreshAll());
    EXPECT_EQ(reply.reply.header().code(), rr::COMPLETED);
}

// ---- server context and tracing ----------------------------------------------------------------

TEST_F(DispatcherTest, ImplementationSeesTheServerContextAndTheServerSpan) {
    TracingOn tracingOn;
    bool contextOk = false;
    std::shared_ptr<tracing::Span> active;
    // Called from inside the implementation, because the context and the active span have to be
    // looked at on the thread that runs it.
    auto look = [&] {
        // The cast gives null for a missing context as well as for one of another type, so one
        // test covers both.
        auto* context = dynamic_cast<::qor::tov::wob::detail::rr::ServerContextWob<void>*>(
            ::qor::tov::rr::ServerContextProvider::instance.get());
        // The context has to hand back the very Tov that was given at registration.
        contextOk = context != nullptr && context->getTov() == tov;
        active = tracing::ThreadLocalScopeManager::m_activeSpan;
    };
    service->on_refreshConfigurations = [&](const Ids&) {
        look();
        return boost::make_ready_future();
    };
    service->on_refreshAllConfigurations = [&] {
        look();
        return boost::make_ready_future();
    };
    struct Case {
        std::string request;
        const char* spanName;
    };
    const std::vector<Case> cases = {{refresh({"a"}), "TelemetryServiceManagement::refreshConfigurations"},
                                     {refreshAll(), "TelemetryServiceManagement::refreshAllConfigurations"}};
    uint32_t seq = 0;
    for (const auto& c : cases) {
        // Reset for each case; otherwise the first success would hide a context missing in the
        // second.
        contextOk = false;
        callOrFail(*client, RawClient::header(++seq, TOV_TM_INTERFACE_TYPE_HASH, kTraceparent), c.request);
        EXPECT_TRUE(contextOk) << c.spanName;
        const auto* record = tracing::recordOf(active);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->name, c.spanName);
        EXPECT_EQ(record->kind, tracing::SpanKind::SERVER);
        // The parent is the traceparent from the header, character for character.
        EXPECT_EQ(record->parentContext, kTraceparent);
        EXPECT_TRUE(record->ended);
    }
    // An untraced request makes no span: the previous one stays active.
    const std::shared_ptr<tracing::Span> previous = active;
    contextOk = false;
    // Sent without a traceparent while tracing is on, so the absence of a new span comes from the
    // request and not from the switch.
    callOrFail(++seq, refreshAll());
    EXPECT_TRUE(contextOk);
    // look has stored the active span again during this call, so equal pointers mean that no new
    // one was made.
    EXPECT_EQ(active, previous);
}

// ---- registration -------------------------------------------------------------------------------

TEST_F(DispatcherTest, RegistrationChecksTheImplementationsType) {
    // Passes as an RrEntity but implements neither form of the service.
    struct NotAService : ::qor::tov::rr::RrEntity {};
    // Both forms in one object: accepted by both entry points.
    struct BothForms : FakeSyncService, FakeAsyncService {};
    const std::shared_ptr<::qor::tov::rr::RrEntity> none;
    // All of them are held as the common base type, so the compiler accepts each one and the entry
    // point has to find out the real type at run time.
    const std::shared_ptr<::qor::tov::rr::RrEntity> other = std::make_shared<NotAService>();
    const std::shared_ptr<::qor::tov::rr::RrEntity> sync = std::make_shared<FakeSyncService>();
    const std::shared_ptr<::qor::tov::rr::RrEntity> async = std::make_shared<FakeAsyncService>();
    const std::string asyncText =
        "Invalid service implementation. Should be: ::qor::telemetry::management::AsyncTelemetryServiceManagement";
    const std::string syncText =
        "Invalid service implementation. Should be: ::qor::telemetry::management::TelemetryServiceManagement";
    // A null pointer, an unrelated entity and the synchronous form are all refused: the two forms
    // can't stand in for each other.
    for (const auto& impl : {none, other, sync}) {
        try {
            generated_wob_Server_registerService_qor_telemetry_management_AsyncTelemetryServiceManagement(
                server, impl, "refused", "", tov);
            ADD_FAILURE() << "accepted";
        } catch (const ::qor::tov::TovException& e) {
            // The catch would also take a derived class such as HashMismatchException; typeid
            // insists on exactly the base type.
            EXPECT_EQ(typeid(e), typeid(::qor::tov::TovException));
            EXPECT_EQ(e.what(), asyncText);
        }
    }
    // The mirror image: here the asynchronous form is the wrong one, and the text names the
    // synchronous interface.
    for (const auto& impl : {none, other, async}) {
        try {
            generated_wob_Server_registerService_qor_telemetry_management_TelemetryServiceManagement(
                server, impl, "refused", "", tov);
            ADD_FAILURE() << "accepted";
        } catch (const ::qor::tov::TovException& e) {
            EXPECT_EQ(typeid(e), typeid(::qor::tov::TovException));
            EXPECT_EQ(e.what(), syncText);
        }
    }
    // Nothing was registered under the name: the transport answers an unknown service.
    RawClient refused(server.endpoint(), "refused", "refused-client");
    auto unknown = callOrFail(refused, RawClient::header(1), refreshAll());
    EXPECT_EQ(unknown.reply.header().code(), rr::UNKNOWN_REQUEST);

    auto both = std::make_shared<BothForms>();
    std::atomic<bool> servedSynchronously{false};
    // Both bases have a member of this name, so the one meant has to be qualified.
    both->FakeSyncService::on_refreshAllConfigurations = [&] { servedSynchronously = true; };
    // Handed over through its synchronous base. The object is also an asynchronous service, and
    // the flag checked below shows that the synchronous callback was the one run.
    generated_wob_Server_registerService_qor_telemetry_management_TelemetryServiceManagement(
        server, std::static_pointer_cast<FakeSyncService>(both), "both", "", tov);
    RawClient bothClient(server.endpoint(), "both", "both-client");
    EXPECT_EQ(callOrFail(bothClient, RawClient::header(1), refreshAll()).reply.header().code(), rr::COMPLETED);
    EXPECT_TRUE(servedSynchronously);
}

TEST_F(DispatcherTest, NameAndDescription) {
    // Made directly and not registered; the name and the description don't depend on the server
    // knowing it.
    auto dispatcher = std::make_shared<::qor::telemetry::management::wob::AsyncTelemetryServiceManagementImpl>(
        &server, service, "named", &tov);
    EXPECT_EQ(dispatcher->serviceName(), "named");
    const std::string description = dispatcher->serviceDescription();
    EXPECT_EQ(description, management::AsyncTelemetryServiceManagement::serviceDescription());
    // The comparison above would still hold if both texts changed together. The fixed length
    // reveals a change that makes the description longer or shorter.
    EXPECT_EQ(description.size(), 1564u);
}

}  // namespace
