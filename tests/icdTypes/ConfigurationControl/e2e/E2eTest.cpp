// Client and server of the configuration-control binding in two processes over TCP
// loopback, through the exported entry points.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "icdTypes/ConfigurationControl/server/FakeServices.h"
#include "icdTypes/ConfigurationControl/server/RawClient.h"
#include "qor/tov/rr/qos/QoS.h"
#include "qor/tov/util/tracing/Tracing.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "support/FutureOutcome.h"
#include "support/ServerPort.h"
#include "support/ServerProcess.h"

// The client factories as the library exports them.
extern "C" ::qor::config::service::control::ConfigurationServiceControlAsync*
generated_wob_Client_qor_config_service_control_ConfigurationServiceControlAsync(
    const std::string& uri, const std::vector<std::shared_ptr<::qor::tov::rr::qos::QoS>>& qos,
    const ::qor::tov::Tov::Properties& properties, const std::shared_ptr<::qor::tov::wob::detail::WobTov>& transport);
// With C linkage the linker matches the name alone, so a parameter list that differs from the
// library's would go unnoticed until the call. The returned pointer belongs to the caller; the
// fixture wraps it in a unique_ptr.
extern "C" ::qor::config::service::control::ConfigurationServiceControlSync*
generated_wob_Client_qor_config_service_control_ConfigurationServiceControlSync(
    const std::string& uri, const std::vector<std::shared_ptr<::qor::tov::rr::qos::QoS>>& qos,
    const ::qor::tov::Tov::Properties& properties, const std::shared_ptr<::qor::tov::wob::detail::WobTov>& transport);

namespace {

using namespace servertest;
using testsupport::expectFailure;
using testsupport::failureOf;
using testsupport::ServerProcess;
using MetadataClassPtr = std::shared_ptr<control::MetadataClass>;
using QosList = std::vector<std::shared_ptr<::qor::tov::rr::qos::QoS>>;
using std::chrono::milliseconds;

// A QoS list with the reply time as its single entry, in milliseconds.
QosList replyTime(int ms) { return {std::make_shared<::qor::tov::rr::qos::ReplyTime>(milliseconds(ms))}; }

// One server process serves the whole suite, while each test makes its own transport and clients.
// A test must therefore leave the server running; the one that kills it starts a process of its
// own.
struct E2eTest : ::testing::Test {
    static void SetUpTestSuite() { server = new ServerProcess(E2E_SERVER, testsupport::serverPort()); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    // A new fixture object is made per test, so no connection is carried over. Clients made within
    // one test share this transport.
    std::shared_ptr<::qor::tov::wob::detail::WobTov> transport = std::make_shared<::qor::tov::wob::detail::WobTov>();

    // The service name picks the registration in the server process, such as "async", "sync" or
    // one of the spoiling fronts. The default of five seconds bounds a call that gets no answer.
    std::unique_ptr<control::ConfigurationServiceControlAsync> asyncClient(const std::string& service,
                                                                           const QosList& qos = replyTime(5000)) {
        return std::unique_ptr<control::ConfigurationServiceControlAsync>(
            generated_wob_Client_qor_config_service_control_ConfigurationServiceControlAsync(server->uri(service), qos,
                                                                                             {}, transport));
    }
    std::unique_ptr<control::ConfigurationServiceControlSync> syncClient(const std::string& service,
                                                                         const QosList& qos = replyTime(5000)) {
        return std::unique_ptr<control::ConfigurationServiceControlSync>(
            generated_wob_Client_qor_config_service_control_ConfigurationServiceControlSync(server->uri(service), qos,
                                                                                            {}, transport));
    }

    // Static because the suite's set-up and tear-down are static functions and the process has to
    // outlive the single fixture objects.
    static ServerProcess* server;
};
ServerProcess* E2eTest::server = nullptr;

// Declared without a body: an argument kind that has no specialisation below fails at link time
// instead of sending some default.
template <class K>
cc::Arg<K> argOf();
template <>
cc::Arg<cc::String> argOf<cc::String>() {
    // Static, so that the value outlives the call should cc::Arg be a reference. The text is none
    // of the names the server treats specially, so getMetadataClass answers its default result.
    static const std::string text = "text-arg";
    return text;
}
template <>
cc::Arg<cc::UInt> argOf<cc::UInt>() {
    return 7u;
}
#define E2E_ENTITY_ARG(Name)                                                                                        \
    template <>                                                                                                     \
    cc::Arg<cc::Name> argOf<cc::Name>() {                                                                           \
        static const std::shared_ptr<control::Name> entity = Defaults<std::shared_ptr<control::Name>>::make(3, ""); \
        return entity;                                                                                              \
    }
// Expands to one specialisation per entity kind used as an argument, each returning an entity made
// once from seed 3.
TOV_CC_ARGUMENT_ENTITIES(E2E_ENTITY_ARG)
#undef E2E_ENTITY_ARG

template <class R>
void expectDefault(int n, const R& value) {
    // The server derives its default results from the operation's number n: true, n itself, or an
    // entity made from n. For operation 8 the entity must equal the one made here from 8, so the
    // result of another operation would not match.
    if constexpr (std::is_same_v<R, bool>) {
        EXPECT_TRUE(value) << n;
    } else if constexpr (std::is_same_v<R, unsigned int>) {
        EXPECT_EQ(value, static_cast<unsigned>(n));
    } else {
        using T = typename R::element_type;
        // Returns from this helper alone when the pointer is null, before it is dereferenced
        // below; the calling test goes on.
        ASSERT_NE(value, nullptr) << n;
        EXPECT_TRUE(samples::sameFields<T>(*Defaults<R>::make(n, ""), *value)) << n;
    }
}

TEST_F(E2eTest, EveryOperationReturnsItsResult) {
    for (const char* service : {"async", "sync"}) {
        auto client = asyncClient(service);
        int checked = 0;
// A macro, since each operation has its own name and argument list. A call that does not finish
// within ten seconds ends the test and names the operation.
#define E2E_CALL(n, name, R, ...)                                                                     \
    {                                                                                                 \
        auto future = client->name(__VA_ARGS__);                                                      \
        ASSERT_EQ(future.wait_for(boost::chrono::seconds(10)), boost::future_status::ready) << #name; \
        expectDefault<cc::Result<cc::R>>(n, future.get());                                            \
        ++checked;                                                                                    \
    }
// The comma before the closing bracket passes an empty argument list, which makes the call
// client->name().
#define E2E_OP0(n, name, w, R, Ex) E2E_CALL(n, name, R, )
#define E2E_OP1(n, name, w, R, Ex, K1, a1, w1) E2E_CALL(n, name, R, argOf<cc::K1>())
#define E2E_OP2(n, name, w, R, Ex, K1, a1, w1, K2, a2, w2) E2E_CALL(n, name, R, argOf<cc::K1>(), argOf<cc::K2>())
        if (std::string(service) == "sync") {
            // The synchronous service raises on these three; the others answer defaults.
            auto future = client->getMetadataInstanceList("x");
            // 11 is the number of getMetadataInstanceList, from which the expected default is
            // made.
            expectDefault<cc::Result<cc::MetadataInstanceList>>(11, future.get());
            ++checked;
        } else {
            TOV_CC_OPERATIONS(E2E_OP0, E2E_OP1, E2E_OP2)
        }
#undef E2E_OP0
#undef E2E_OP1
#undef E2E_OP2
#undef E2E_CALL
        // The counter shows that the calls were really made: 27 for the asynchronous service and
        // one for the synchronous one.
        EXPECT_EQ(checked, std::string(service) == "sync" ? 1 : 27);
    }
}

TEST_F(E2eTest, DeclaredExceptionsArriveAsThemselves) {
    auto client = syncClient("sync");
    auto entity = Defaults<MetadataClassPtr>::make(4, "");
    // The server puts the name of the entity it received into the description, so the checks below
    // cover the way there as well as the way back.
    const std::string name = entity->getName();
    try {
        client->addMetadataClass(entity);
        // ADD_FAILURE does not return, so the remaining exceptions are still tried after one is
        // missed.
        ADD_FAILURE();
    } catch (const control::NotCreatedException& e) {
        EXPECT_EQ(e.getDescription(), "exists: " + name);
    }
    try {
        client->getMetadataClass("missing");
        ADD_FAILURE();
    } catch (const control::RetrieveFailedException& e) {
        EXPECT_EQ(e.getDescription(), "sync: no missing");
        // The server throws its implementation class, yet the text names the interface's
        // exception.
        EXPECT_STREQ(e.what(), "::qor::config::service::control::RetrieveFailedException");
    }
    try {
        client->updateMetadataClass(entity);
        ADD_FAILURE();
    } catch (const control::UpdateFailedException& e) {
        EXPECT_EQ(e.getDescription(), "locked: " + name);
    }
    try {
        client->deleteMetadataClass("c1");
        ADD_FAILURE();
    } catch (const control::DeleteFailedException& e) {
        EXPECT_EQ(e.getDescription(), "in use: c1");
    }
    auto async = asyncClient("async");
    // Here the call itself returns normally and the exception comes out of get().
    auto future = async->getMetadataClass("missing");
    try {
        future.get();
        ADD_FAILURE();
    } catch (const control::RetrieveFailedException& e) {
        EXPECT_EQ(e.getDescription(), "no class missing");
    }
}

TEST_F(E2eTest, CompletionCodesBecomeTheirExceptions) {
    auto async = asyncClient("async");
    // A failed future and an exception thrown before any future exists both arrive as code 7 with
    // the exception's text.
    expectFailure<::qor::tov::UnhandledRemoteException>(async->getMetadataClass("crash"), "Code:7 Message:disk full",
                                                        "7 failed future");
    expectFailure<::qor::tov::UnhandledRemoteException>(async->getMetadataClass("throw"),
                                                        "Code:7 Message:thrown at once", "7 synchronous throw");
    // The server raises an exception of this interface that getMetadataClass does not declare. It
    // is not rebuilt on the client; it comes as code 7 with its qualified name as the message.
    expectFailure<::qor::tov::UnhandledRemoteException>(
        async->getMetadataClass("undeclared"), "Code:7 Message:::qor::config::service::control::NotCreatedException",
        "7 undeclared service exception");
    // The server drops the promise without a value. The text is taken from boost at run time, as
    // its wording belongs to that library.
    expectFailure<::qor::tov::UnhandledRemoteException>(async->getMetadataClass("broken"),
                                                        std::string("Code:7 Message:") + boost::broken_promise().what(),
                                                        "7 broken promise");
    expectFailure<::qor::tov::DataEntityNullException>(async->getMetadataClass("null"),
                                                       "Code:8 Message:Server did not return data entity value", "8");
    // For these three a front in the server spoils the request before it reaches the dispatcher,
    // so the client itself sends a normal one.
    expectFailure<::qor::tov::HashMismatchException>(asyncClient("hash")->getMetadataClass("x"),
                                                     "Code:9 Message:type hash mismatch", "9");
    expectFailure<::qor::tov::TovException>(asyncClient("garbage")->getMetadataClass("x"),
                                            "Code:4 Message:Invalid Request: Request parsing failed", "4");
    expectFailure<::qor::tov::TovException>(asyncClient("unset")->getMetadataClass("x"),
                                            "Code:6 Message:Unknown error message", "6");
    // A service the server does not know is answered by the transport itself.
    expectFailure<::qor::tov::TovException>(asyncClient("nobody")->getMetadataClass("x"),
                                            "Code:6 Message:Unknown service", "6 from the transport");
    // The synchronous adapter does not carry an undeclared exception's text.
    try {
        syncClient("sync")->getMetadataClass("crash");
        ADD_FAILURE();
    } catch (const ::qor::tov::UnhandledRemoteException& e) {
        // The server threw "not carried", but what arrives is the text of a bare std::exception,
        // which depends on the standard library and so is asked for here.
        EXPECT_EQ(std::string(e.what()), std::string("Code:7 Message:") + std::exception().what());
    }
}

TEST_F(E2eTest, AsynchronousCompletionFromAnotherThread) {
    auto client = asyncClient("async");
    std::vector<::qor::tov::future<MetadataClassPtr>> calls;
    // The twenty calls are open together, and the server completes each on a thread of its own
    // after 20 ms, in no fixed order. The name in the result shows that each reply reached its own
    // call.
    for (int i = 0; i < 20; ++i) calls.push_back(client->getMetadataClass("later" + std::to_string(i)));
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(calls[i].wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
        EXPECT_EQ(calls[i].get()->getName(), "later" + std::to_string(i));
    }
}

TEST_F(E2eTest, SlowServerHitsTheCallTimeout) {
    auto client = syncClient("async", replyTime(1000));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client->getMetadataClass("slow"), ::qor::tov::TimeoutException);
    // The server takes 4000 ms and the reply time is 1000 ms, so staying under four seconds shows
    // that the client gave up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    // The client goes on working after the late reply arrives and is dropped.
    EXPECT_TRUE(client->heartbeat());
}

TEST_F(E2eTest, TypeHashMismatchLeavesTheServerServing) {
    RawClient raw(server->endpoint(), "async", "e2e-raw");
    // Sends a hand-made header with sequence number 1 and a foreign type hash, which the generated
    // client has no way to do.
    raw.send(RawClient::header(1, 0x12345678u), RawClient::request([](wire::ConfigurationServiceControl_Call& c) {
                 c.mutable_getmetadataclass()->set_metadataclassname("x");
             }));
    auto refused = raw.receive();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reply.header().code(), ::qor::tov::wob::rr::TYPE_HASH_MISMATCH);
    // Goes over the same raw client as the refused request, so the refusal must not have cost it
    // the service. The reply has to carry sequence number 2.
    auto served = raw.call(2, RawClient::request([](wire::ConfigurationServiceControl_Call& c) {
                               c.mutable_getmetadataclass()->set_metadataclassname("x");
                           }));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->header.sampleseq(), 2u);
    EXPECT_EQ(served->reply.header().code(), ::qor::tov::wob::rr::COMPLETED);
    EXPECT_TRUE(served->reply.data().getmetadataclass().has_retval());
    EXPECT_TRUE(syncClient("async")->heartbeat());
}

TEST_F(E2eTest, TraceContextReachesTheServerSpan) {
    ::qor::tov::util::tracing::setTracingEnabled(true);
    auto client = asyncClient("async");
    // get() waits for the result, so the whole call is over before tracing is switched off again.
    auto result = client->getMetadataClass("trace").get();
    ::qor::tov::util::tracing::setTracingEnabled(false);
    // For the name "trace" the server answers with its active span: the span's name as the
    // result's name and the parent context as its parent.
    EXPECT_EQ(result->getName(), "ConfigurationServiceControl::getMetadataClass");
    // A W3C traceparent made by this process's client span.
    EXPECT_EQ(result->getParent().size(), 55u);
    EXPECT_EQ(result->getParent().rfind("00-", 0), 0u);
}

// Its own server process: killed with calls in flight, then restarted.
TEST(E2eRestartTest, KilledServerEndsEveryCallAndRestartServesAgain) {
    // The port is chosen once and used again after the restart, so the client's address stays
    // valid.
    const uint16_t port = static_cast<uint16_t>(testsupport::serverPort());
    auto server = std::make_unique<ServerProcess>(E2E_SERVER, port);
    auto transport = std::make_shared<::qor::tov::wob::detail::WobTov>();
    std::unique_ptr<control::ConfigurationServiceControlAsync> client(
        generated_wob_Client_qor_config_service_control_ConfigurationServiceControlAsync(
            "wob://127.0.0.1:" + std::to_string(port) + "/async", replyTime(2000), {}, transport));
    // Connects first, so that the calls below go out over a connection that already stands.
    ASSERT_EQ(client->asyncConnect().wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
    std::vector<::qor::tov::future<MetadataClassPtr>> calls;
    // The server holds a "slow" call for 4000 ms, so none of the sixteen can be answered before
    // the kill about 200 ms later.
    for (int i = 0; i < 16; ++i) calls.push_back(client->getMetadataClass("slow"));
    std::this_thread::sleep_for(milliseconds(200));
    server->kill();
    for (auto& call : calls) {
        const std::string failure = failureOf(call);
        // Both endings are right: the client notices the lost connection, or the reply time of
        // 2000 ms runs out first. What matters is that each future ends.
        EXPECT_TRUE(failure == "Client disconnected" || failure == "timeout") << failure;
    }
    server->start();
    bool served = false;
    // The new process needs time to listen and the client to reconnect, so early heartbeats may
    // fail. An empty failure text means success; between tries the loop pauses 250 ms, and it
    // gives up after twenty.
    for (int attempt = 0; attempt < 20 && !served; ++attempt) {
        auto heartbeat = client->heartbeat();
        served = failureOf(heartbeat) == "";
        if (!served) std::this_thread::sleep_for(milliseconds(250));
    }
    EXPECT_TRUE(served);
    // A call that returns an entity, made on the client that lived through the restart, has to
    // work as well as the heartbeat.
    auto again = client->getMetadataClass("x");
    EXPECT_EQ(failureOf(again), "");
}

}  // namespace
