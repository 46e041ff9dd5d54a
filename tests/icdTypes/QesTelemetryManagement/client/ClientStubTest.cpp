// The telemetry-management client stubs over a scripted transport: the requests, what
// each kind of reply makes of the caller's future, the declared exception with its
// attributes, the spans, and the synchronous stub's wait.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <boost/exception/exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "icdTypes/QesTelemetryManagement/support/TelemetryTestSupport.h"
#include "qor/tov/util/tracing/Tracing.h"
#include "tov/wob/detail/rr/support/CaptureAppender.h"
#include "tov/wob/detail/rr/support/ClientWire.h"

// ---- the spans the stubs ask for --------------------------------------------------------------
// This test program interposes the middleware's startSpan: it notes what each call asked
// for and returns the middleware's own span, which it keeps.
namespace {
struct AskedSpan {
    std::string component;
    std::string operation;
    qor::tov::util::tracing::Attributes attributes;
    bool isRoot;
    std::shared_ptr<qor::tov::util::tracing::Span> span;
};
std::mutex g_spansMutex;
std::vector<AskedSpan> g_spans;
}  // namespace

namespace qor::tov::util::tracing {
std::shared_ptr<Span> startSpan(const std::string& component, const std::string& operation,
                                const Attributes& attributes, bool isRoot) {
    using Start = std::shared_ptr<Span> (*)(const std::string&, const std::string&, const Attributes&, bool);
    static const auto middleware = reinterpret_cast<Start>(::dlsym(
        RTLD_NEXT,
        "_ZN3qor3tov4util7tracing9startSpanERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESA_RKSt6vectorISt4"
        "pairIS8_St7variantIJbiljmdPKcSt17basic_string_viewIcS6_EEEESaISJ_EEb"));
    auto span = middleware(component, operation, attributes, isRoot);
    std::lock_guard<std::mutex> lock(g_spansMutex);
    g_spans.push_back({component, operation, attributes, isRoot, span});
    return span;
}
}  // namespace qor::tov::util::tracing

namespace {

using namespace telemetrytest;
using namespace qor::tov::test;
using namespace std::chrono_literals;
namespace rr = ::qor::tov::wob::rr;
namespace tracing = ::qor::tov::util::tracing;

using Stub = management::wob::TelemetryServiceManagementAsyncImpl<management::TelemetryServiceManagementAsync,
                                                                  ScriptedTransport>;
using SyncStub = management::wob::BasicTelemetryServiceManagementSyncImpl<ScriptedTransport>;
using Request = wire::TelemetryServiceManagement_Request;
using Reply = wire::TelemetryServiceManagement_Reply;

// What a call's future ends with: "ok", "hang", or the exception's class and what().
std::string outcomeOf(::qor::tov::future<void>& future) {
    if (future.wait_for(boost::chrono::seconds(5)) != boost::future_status::ready) return "hang";
    try {
        future.get();
        return "ok";
    } catch (const QesSerializableExceptionImpl& e) {
        return std::string("QesSerializableException:") + e.what();
    } catch (const ::qor::tov::HashMismatchException& e) {
        return std::string("HashMismatchException:") + e.what();
    } catch (const ::qor::tov::DataEntityNullException& e) {
        return std::string("DataEntityNullException:") + e.what();
    } catch (const ::qor::tov::UnhandledRemoteException& e) {
        return std::string("UnhandledRemoteException:") + e.what();
    } catch (const ::qor::tov::IllegalStateException& e) {
        return std::string("IllegalStateException:") + e.what();
    } catch (const ::qor::tov::TimeoutException& e) {
        return std::string("TimeoutException:") + e.what();
    } catch (const ::qor::tov::TovException& e) {
        return std::string("TovException:") + e.what();  // none of its subclasses above
    } catch (const std::exception& e) {
        return std::string("other:") + e.what();
    }
}

// A reply record of the declared exception with all ten attributes.
const ::qor::error::icd::wob::QesSerializableExceptionImpl::Record& declaredRecord() {
    static const QesSerializableExceptionImpl binding{QesSerializableException(sampleAttributes())};
    return binding.record();
}

// The member of the return union that is operation n.
google::protobuf::Message& member(wire::TelemetryServiceManagement_Return& data, int n) {
    return n == 1 ? static_cast<google::protobuf::Message&>(*data.mutable_refreshconfigurations())
                  : *data.mutable_refreshallconfigurations();
}
void setDeclared(wire::TelemetryServiceManagement_Return& data, int n) {
    if (n == 1)
        *data.mutable_refreshconfigurations()->mutable_exqesserializableexception() = declaredRecord();
    else
        *data.mutable_refreshallconfigurations()->mutable_exqesserializableexception() = declaredRecord();
}

struct ClientStubTest : ::testing::Test {
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    Stub stub{kUri, {}, {}, transport};

    // Receives the next request and answers it with `code`, `message` and the data that
    // `fill` writes (no data when empty); returns the request and its transport header.
    std::pair<Request, rr::WobHeader> answer(int code,
                                             const std::function<void(wire::TelemetryServiceManagement_Return&)>& fill,
                                             const char* message = nullptr) {
        auto frames = transport->receiveRequest();
        std::pair<Request, rr::WobHeader> sent;
        if (frames.size() != 4u) {
            ADD_FAILURE() << "no request";
            return sent;
        }
        EXPECT_TRUE(sent.first.ParseFromString(frames[3].to_string()));
        EXPECT_TRUE(sent.second.ParseFromString(frames[2].to_string()));
        Reply reply;
        reply.mutable_header()->set_code(static_cast<rr::CompletionCode>(code));
        if (message) reply.mutable_header()->set_message(message);
        if (fill) fill(*reply.mutable_data());
        transport->reply({topicFrame(), frames[2].to_string(), reply.SerializeAsString()});
        return sent;
    }
    ::qor::tov::future<void> call(int n, const Ids& ids = {"x"}) {
        return n == 1 ? stub.refreshConfigurations(ids) : stub.refreshAllConfigurations();
    }
};

TEST_F(ClientStubTest, RequestsCarryTheOperationAndTheIdentifiersAsGiven) {
    Ids many;
    for (int i = 0; i < 10001; ++i) many.push_back(i % 5 ? std::to_string(i % 9) : "");
    for (const Ids& ids : std::vector<Ids>{{"a", "b", "c"}, {}, {"b", "", "b", "a"}, many}) {
        auto future = stub.refreshConfigurations(ids);
        auto [request, header] = answer(0, {});
        EXPECT_EQ(header.typehash(), 0x60B3194Cu);
        EXPECT_TRUE(request.has_header());
        ASSERT_TRUE(request.data().has_refreshconfigurations()) << ids.size();  // also for no identifiers
        const auto& sent = request.data().refreshconfigurations().datacaptureids();
        EXPECT_EQ(Ids(sent.begin(), sent.end()), ids);
        EXPECT_EQ(outcomeOf(future), "ok");
    }
    auto all = stub.refreshAllConfigurations();
    auto [request, header] = answer(0, {});
    EXPECT_EQ(header.typehash(), 0x60B3194Cu);
    EXPECT_EQ(request.data().request_case(), wire::TelemetryServiceManagement_Call::kRefreshAllConfigurations);
    EXPECT_EQ(outcomeOf(all), "ok");
}

TEST_F(ClientStubTest, EachReplyBecomesItsOutcome) {
    const std::string declared = "QesSerializableException:::qor::error::icd::QesSerializableException";
    struct Case {
        const char* what;
        int code;
        const char* message;
        std::function<void(wire::TelemetryServiceManagement_Return&, int own)> fill;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"own record", 0, nullptr, [](auto& d, int own) { member(d, own); }, "ok"},
        {"no data", 0, nullptr, {}, "ok"},
        {"no member", 0, nullptr, [](auto&, int) {}, "ok"},
        {"other member with an exception record", 0, nullptr, [](auto& d, int own) { setDeclared(d, 3 - own); }, "ok"},
        {"own member with an exception record", 0, nullptr, [](auto& d, int own) { setDeclared(d, own); }, declared},
        {"code 7 with an exception record", 7, "boom", [](auto& d, int own) { setDeclared(d, own); },
         "UnhandledRemoteException:Code:7 Message:boom"},
        {"code 4", 4, "bad", {}, "TovException:Code:4 Message:bad"},
        {"code 6 without a message", 6, nullptr, {}, "TovException:Code:6 Message:Unknown error message"},
        {"code 8", 8, "none", {}, "DataEntityNullException:Code:8 Message:none"},
        {"code 9", 9, "type hash mismatch", {}, "HashMismatchException:Code:9 Message:type hash mismatch"},
        {"empty message", 9, "", {}, "HashMismatchException:Code:9 Message:"},
    };
    for (int own : {1, 2}) {
        for (const auto& c : cases) {
            auto future = call(own);
            std::function<void(wire::TelemetryServiceManagement_Return&)> fill;
            if (c.fill) fill = [&](auto& d) { c.fill(d, own); };
            answer(c.code, fill, c.message);
            EXPECT_EQ(outcomeOf(future), c.outcome) << c.what << ", operation " << own;
        }
    }
}

TEST_F(ClientStubTest, DeclaredExceptionArrivesWithItsTenAttributes) {
    for (int own : {1, 2}) {
        auto future = call(own);
        answer(0, [own](auto& d) { setDeclared(d, own); });
        try {
            future.get();
            ADD_FAILURE() << "no exception";
        } catch (const QesSerializableException& e) {
            expectAttributes(e, sampleAttributes());
            EXPECT_STREQ(e.what(), "::qor::error::icd::QesSerializableException");
            EXPECT_NE(dynamic_cast<const QesSerializableExceptionImpl*>(&e), nullptr);
            EXPECT_NE(dynamic_cast<const boost::exception*>(&e), nullptr);
        }
    }
}

TEST_F(ClientStubTest, EachCallAsksForItsSpanAndSendsItsContext) {
    struct TracingOn {
        TracingOn() { tracing::setTracingEnabled(true); }
        ~TracingOn() { tracing::setTracingEnabled(false); }
    };
    {
        std::lock_guard<std::mutex> lock(g_spansMutex);
        g_spans.clear();
    }
    {
        TracingOn on;
        for (int own : {1, 2}) {
            auto future = call(own);
            auto [request, header] = answer(0, {});
            EXPECT_EQ(outcomeOf(future), "ok");
            std::lock_guard<std::mutex> lock(g_spansMutex);
            ASSERT_EQ(g_spans.size(), static_cast<std::size_t>(own));
            const AskedSpan& asked = g_spans.back();
            const std::string name = own == 1 ? "refreshConfigurations" : "refreshAllConfigurations";
            EXPECT_EQ(asked.component, "TelemetryServiceManagement");
            EXPECT_EQ(asked.operation, name);
            EXPECT_FALSE(asked.isRoot);
            ASSERT_EQ(asked.attributes.size(), 2u);
            EXPECT_EQ(asked.attributes[0].first, "rpc.system.name");
            EXPECT_EQ(std::string(std::get<const char*>(asked.attributes[0].second)), "grpc");
            EXPECT_EQ(asked.attributes[1].first, "rpc.method");
            EXPECT_EQ(std::string(std::get<const char*>(asked.attributes[1].second)),
                      "TelemetryServiceManagement." + name);
            // Its context travels in the transport header; the stub never ends it.
            EXPECT_EQ(header.tracecontext(), tracing::serializeSpan(asked.span));
            ASSERT_NE(tracing::recordOf(asked.span), nullptr);
            EXPECT_FALSE(tracing::recordOf(asked.span)->ended);
        }
    }
    // Without a span the request goes all the same, without a trace context.
    auto untraced = call(1);
    auto [request, header] = answer(0, {});
    EXPECT_FALSE(header.has_tracecontext());
    EXPECT_EQ(outcomeOf(untraced), "ok");
}

TEST_F(ClientStubTest, ClosingFailsTheCallsInFlightAndRefusesNewOnes) {
    auto inFlight = call(1);
    ASSERT_EQ(transport->receiveRequest().size(), 4u);
    stub.close();
    EXPECT_EQ(outcomeOf(inFlight), "TovException:Client disconnected");
    for (int own : {1, 2}) {
        try {
            call(own);
            ADD_FAILURE() << "a closed client accepted a call";
        } catch (const ::qor::tov::IllegalStateException& e) {
            EXPECT_STREQ(e.what(), "ClientAsync closed");
        }
    }
    EXPECT_THROW(stub.asyncConnect(), ::qor::tov::IllegalStateException);
    EXPECT_TRUE(transport->receiveRequest(100ms).empty());
}

// ---- the synchronous stub -------------------------------------------------------------------

struct SyncStubTest : ::testing::Test {
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();

    // Answers the next `count` requests from another thread, after `delay`, with `fill`.
    std::thread answerLater(
        int count, std::chrono::milliseconds delay, std::function<void(Reply&)> fill = [](Reply&) {}) {
        return std::thread([this, count, delay, fill] {
            for (int i = 0; i < count; ++i) {
                auto frames = transport->receiveRequest(std::chrono::milliseconds(5000));
                if (frames.size() != 4u) return;
                std::this_thread::sleep_for(delay);
                Reply reply;
                reply.mutable_header()->set_code(rr::COMPLETED);
                fill(reply);
                transport->reply({topicFrame(), frames[2].to_string(), reply.SerializeAsString()});
            }
        });
    }
};

// Gives the test the asynchronous client through which the synchronous one calls.
struct ExposedSyncStub : SyncStub {
    using SyncStub::SyncStub;
    Stub& async() { return m_async; }
};

// Holds a client's executor thread until destroyed. Every outcome of a call reaches its
// caller through that thread, the engine's own time-out included: while it is held, a
// call can end only by its caller's own deadline. A call of the client's own, answered at
// once, holds the thread from its continuation; that continuation runs on the attaching
// thread instead when the engine has failed the call before it was attached (a call
// time-out of 0), and then the next call tries.
class ExecutorHold {
public:
    ExecutorHold(Stub& async, ScriptedTransport& transport) {
        const auto attacher = std::this_thread::get_id();
        for (bool held = false; !held;) {
            auto onExecutor = std::make_shared<std::promise<bool>>();
            auto ran = onExecutor->get_future();
            m_holding = async.refreshAllConfigurations().then(
                boost::launch::sync, [onExecutor, attacher, released = m_released](::qor::tov::future<void>) {
                    const bool there = std::this_thread::get_id() != attacher;
                    onExecutor->set_value(there);
                    if (there) released.wait();
                });
            auto frames = transport.receiveRequest();
            if (frames.size() == 4u) transport.reply({topicFrame(), frames[2].to_string(), replyBytes()});
            held = ran.get();
        }
    }
    ~ExecutorHold() {
        m_release.set_value();
        m_holding.wait();
    }
    ExecutorHold(const ExecutorHold&) = delete;
    ExecutorHold& operator=(const ExecutorHold&) = delete;

private:
    static std::string replyBytes() {
        Reply reply;
        reply.mutable_header()->set_code(rr::COMPLETED);
        return reply.SerializeAsString();
    }
    std::promise<void> m_release;
    std::shared_future<void> m_released = m_release.get_future().share();
    ::qor::tov::future<void> m_holding;
};

// The stub's own time-out comes wrapped with its throw site, as every other exception
// of the stubs; the engine's, captured in the future, carries none.
bool hasThrowSite(const std::exception& e) {
    const auto* wrapped = dynamic_cast<const boost::exception*>(&e);
    return wrapped && boost::get_error_info<boost::throw_file>(*wrapped) &&
           boost::get_error_info<boost::throw_line>(*wrapped) && boost::get_error_info<boost::throw_function>(*wrapped);
}

TEST_F(SyncStubTest, WaitsAtMostTheReplyTimeAndThrowsATimeoutWithItsThrowSite) {
    SyncStub sync(kUri, replyTime(300), {}, transport);
    const auto started = std::chrono::steady_clock::now();
    try {
        sync.refreshConfigurations({"late"});
        ADD_FAILURE() << "expected a time-out";
    } catch (const ::qor::tov::TimeoutException& e) {
        EXPECT_STREQ(e.what(), "timeout");
        EXPECT_TRUE(hasThrowSite(e));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(transport->receiveRequest().size(), 4u);  // it was sent all the same
}

// A reply time-out of 0 or less ends every call at once, after sending it, by the
// caller's own deadline: with the executor held the engine's time-out, which throws the
// same exception, cannot end it. The largest waits as long as it takes (the deadline
// arithmetic at the ends of the range: SyncWaitTest).
TEST_F(SyncStubTest, ReplyTimeAtTheEndsOfTheRange) {
    for (long ms : {0L, -5L, std::numeric_limits<long>::min()}) {
        ExposedSyncStub sync(kUri, replyTime(ms), {}, transport);
        std::future<std::string> ended;  // destroyed after the hold: a call still waiting can then end
        ExecutorHold hold(sync.async(), *transport);
        ended = std::async(std::launch::async, [&sync]() -> std::string {
            try {
                sync.refreshAllConfigurations();
                return "ok";
            } catch (const ::qor::tov::TimeoutException& e) {
                return hasThrowSite(e) ? "its own time-out" : "the engine's time-out";
            } catch (const std::exception& e) {
                return std::string("other:") + e.what();
            }
        });
        ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << ms << ": the call waited for its outcome";
        EXPECT_EQ(ended.get(), "its own time-out") << ms;
        EXPECT_EQ(transport->receiveRequest().size(), 4u) << ms;
    }
    // No reply-time quality of service (2147483647 ms), and the largest one.
    for (const QosList& qos : {QosList{}, replyTime(std::numeric_limits<long>::max())}) {
        SyncStub sync(kUri, qos, {}, transport);
        std::thread server = answerLater(1, 100ms);
        EXPECT_NO_THROW(sync.refreshConfigurations({}));
        server.join();
    }
}

TEST_F(SyncStubTest, RethrowsWhatTheFutureHolds) {
    SyncStub sync(kUri, replyTime(5000), {}, transport);
    std::thread server = answerLater(2, 0ms, [n = 0](Reply& reply) mutable {
        if (n++ == 0) {
            *reply.mutable_data()->mutable_refreshconfigurations()->mutable_exqesserializableexception() =
                declaredRecord();
        } else {
            reply.mutable_header()->set_code(rr::UNHANDLED_EXCEPTION);
            reply.mutable_header()->set_message("disk full");
        }
    });
    try {
        sync.refreshConfigurations({"a"});
        ADD_FAILURE() << "no exception";
    } catch (const QesSerializableExceptionImpl& e) {
        expectAttributes(e, sampleAttributes());
    }
    try {
        sync.refreshAllConfigurations();
        ADD_FAILURE() << "no exception";
    } catch (const ::qor::tov::UnhandledRemoteException& e) {
        EXPECT_STREQ(e.what(), "Code:7 Message:disk full");
    }
    server.join();
}

TEST_F(SyncStubTest, EngineCallTimeoutEndsAWaitWithoutReplyTime) {
    SyncStub sync(kUri, {}, {{"wob.rr.callTimeoutSec", "1"}}, transport);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(sync.refreshAllConfigurations(), ::qor::tov::TimeoutException);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 1000ms);
    EXPECT_LT(waited, 30s);
}

// On the thread that delivers the transport's events (the double's, in place of the core
// thread) no reply could reach a synchronous call of that transport's client: both
// operations fail at once, send nothing and say why.
TEST_F(SyncStubTest, CallOnItsTransportsCoreThreadFailsAtOnceAndSendsNothing) {
    SyncStub sync(kUri, replyTime(5000), {}, transport);
    CapturedLogger log("qes.tov.wob.client", log4cplus::ERROR_LOG_LEVEL);
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"refreshConfigurations", [&] { sync.refreshConfigurations({"a"}); }},
        {"refreshAllConfigurations", [&] { sync.refreshAllConfigurations(); }},
    };
    for (const auto& [operation, call] : cases) {
        SCOPED_TRACE(operation);
        std::string outcome = "returned";
        transport->runOnWorker([&, &call = call] {
            try {
                call();
            } catch (const ::qor::tov::IllegalStateException& e) {
                outcome = e.what();
            } catch (const std::exception& e) {
                outcome = std::string("other: ") + e.what();
            }
        });
        EXPECT_EQ(
            outcome.rfind(
                std::string("Synchronous call ") + operation + " refused: made on the transport core's thread", 0),
            0u)
            << outcome;
        EXPECT_EQ(log->count(log4cplus::ERROR_LOG_LEVEL, outcome), 1);
    }
    EXPECT_TRUE(transport->receiveRequest(100ms).empty());
    std::thread server = answerLater(1, 0ms);
    EXPECT_NO_THROW(sync.refreshAllConfigurations());  // off that thread, as before
    server.join();
}

TEST_F(SyncStubTest, CloseEndsAWaitingCallAndRefusesLaterOnes) {
    SyncStub sync(kUri, {}, {}, transport);
    std::thread closer([&] {
        ASSERT_EQ(transport->receiveRequest(std::chrono::milliseconds(5000)).size(), 4u);
        sync.close();
    });
    try {
        sync.refreshConfigurations({"a"});
        ADD_FAILURE() << "no exception";
    } catch (const ::qor::tov::TovException& e) {
        EXPECT_STREQ(e.what(), "Client disconnected");
    }
    closer.join();
    sync.close();
    EXPECT_THROW(sync.refreshAllConfigurations(), ::qor::tov::IllegalStateException);
    EXPECT_THROW(sync.asyncConnect(), ::qor::tov::IllegalStateException);
    EXPECT_EQ(sync.getTov(), nullptr);
    EXPECT_TRUE(transport->receiveRequest(100ms).empty());
}

}  // namespace
