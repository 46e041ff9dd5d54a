// The client engine against a scripted transport: registration, call time-outs,
// request framing and ids, replies good and malformed, connection events, heartbeat
// answers, closing and destruction.
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <boost/thread/executors/loop_executor.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/wob/PeerSupport.h"
#include "support/AllocationCount.h"
#include "tov/wob/detail/binding/EntityRecycler.h"
#include "tov/wob/detail/rr/support/CaptureAppender.h"
#include "tov/wob/detail/rr/support/EngineFixture.h"

namespace {

using namespace qor::tov::test;
using namespace std::chrono_literals;
using qor::tov::wob::detail::CONNECTED;
using qor::tov::wob::detail::DISCONNECTED;
using qor::tov::wob::detail::HEARTBEAT_REQUEST;
using qor::tov::wob::detail::REGISTERED;

struct ClientEngineTest : ::testing::Test {
    CapturedLogger log{"qes.tov.wob.client"};
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();

    std::shared_ptr<Engine> start(const QosList& qos = {}, const qor::tov::Tov::Properties& properties = {}) {
        auto engine = std::make_shared<Engine>(kUri, qos, properties, transport);
        engine->init();
        transport->settle();  // the returned engine is the test's alone
        return engine;
    }
    boost::future<Reply> call(Engine& engine) {
        auto request = heartbeatRequest();
        return engine.sendRequest(request, nullptr, 0x718F721);
    }
};

struct TimeoutCase {
    const char* name;
    long qosMs;  // < -1000: no reply-time QoS
    const char* property;
    long expected;
};

TEST_F(ClientEngineTest, CallTimeoutComesFromTheReplyTimeOrElseFromThePositiveProperty) {
    const std::vector<TimeoutCase> cases = {
        {"property only", -9999, "5", 5000},
        {"reply time wins", 2000, "5", 2000},
        {"nothing", -9999, nullptr, 2147483647},
        {"property zero", -9999, "0", 2147483647},
        {"property negative", -9999, "-3", 2147483647},
        // Times 1000 this would overflow (to 1000 where it wraps).
        {"property hugely negative", -9999, "-9223372036854775807", 2147483647},
        {"reply time zero", 0, nullptr, 0},
    };
    for (const auto& c : cases) {
        log->reset();
        qor::tov::Tov::Properties properties;
        if (c.property) properties["wob.rr.callTimeoutSec"] = c.property;
        Engine engine(kUri, c.qosMs < -1000 ? QosList{} : replyTime(c.qosMs), properties, transport);
        const std::string line = log->find(log4cplus::TRACE_LOG_LEVEL, "ClientAsyncImpl topicName:");
        const std::string tail = "Call timeout in milliseconds:" + std::to_string(c.expected);
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << c.name << ": " << line;
        EXPECT_NE(line.find("topicName:/config topicIdHash:"), std::string::npos) << line;
    }
}

TEST_F(ClientEngineTest, CallsTimeOutWithinOneCheckPeriodAfterTheirTimeout) {
    auto engine = start(replyTime(1000));
    const auto sent = std::chrono::steady_clock::now();
    auto pending = call(*engine);
    ASSERT_TRUE(readyWithin(pending, 4000ms));
    const auto waited = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(failureOf(pending), "timeout");
    EXPECT_GE(waited, 1000ms);

    auto zero = start(replyTime(0));
    auto immediate = call(*zero);
    ASSERT_TRUE(readyWithin(immediate, 3000ms));
    try {
        immediate.get();
        FAIL() << "expected a time-out";
    } catch (const qor::tov::TimeoutException& e) {
        EXPECT_STREQ(e.what(), "timeout");
    }
}

TEST_F(ClientEngineTest, RequestsCarryCountingIdsTypeHashAndThreeFrames) {
    auto engine = std::make_shared<Engine>(kUri, QosList{}, qor::tov::Tov::Properties{}, transport);
    auto request = heartbeatRequest();
    try {
        engine->sendRequest(request, nullptr, 0x718F721);
        FAIL() << "expected a state failure";
    } catch (const qor::tov::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "ClientAsync is not INITIALIZED");
    }
    EXPECT_EQ(log->count(log4cplus::ERROR_LOG_LEVEL, "ClientAsync is not INITIALIZED"), 1);
    engine->init();
    EXPECT_EQ(transport->registeredUriValue(), kUri);

    for (std::uint32_t expectedId : {0u, 1u}) {
        auto pending = call(*engine);
        auto frames = transport->receiveRequest();
        ASSERT_EQ(frames.size(), 4u);  // routing id + three frames
        EXPECT_EQ(frames[1].to_string(), topicFrame());
        qor::tov::wob::rr::WobHeader header;
        ASSERT_TRUE(header.ParseFromString(frames[2].to_string()));
        EXPECT_EQ(header.sampleseq(), expectedId);
        EXPECT_EQ(header.typehash(), 0x718F721u);
        EXPECT_FALSE(header.has_tracecontext());
        EXPECT_FALSE(header.has_sourcetimestamp());
        EXPECT_FALSE(header.has_topicidhash());
        Request sent;
        ASSERT_TRUE(sent.ParseFromString(frames[3].to_string()));
        EXPECT_TRUE(sent.has_header());
        EXPECT_TRUE(sent.data().has_heartbeat());
    }
}

TEST_F(ClientEngineTest, RegisteredBeforeInitStartsWaitingMeansNoWait) {
    auto silent = std::make_shared<ScriptedTransport>(false);
    auto engine = std::make_shared<Engine>(kUri, QosList{}, qor::tov::Tov::Properties{}, silent);
    std::shared_ptr<zmq::socket_t> socket;  // no replies in this test
    engine->events(socket, REGISTERED);
    const auto started = std::chrono::steady_clock::now();
    engine->init();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);
}

TEST_F(ClientEngineTest, NoRegisteredInTimeFailsInitAndNothingIsUnregistered) {
    auto silent = std::make_shared<ScriptedTransport>(false);
    {
        auto engine = std::make_shared<Engine>(kUri, QosList{}, qor::tov::Tov::Properties{}, silent);
        try {
            engine->init();
            FAIL() << "expected init to fail";
        } catch (const qor::tov::TovException& e) {
            EXPECT_STREQ(e.what(), "ClientAsyncImpl did not receive registered event");
        }
        EXPECT_EQ(log->count(log4cplus::ERROR_LOG_LEVEL, "ClientAsyncImpl did not receive registered event"), 1);
    }
    EXPECT_TRUE(silent->unregisterCalls().empty());
}

TEST_F(ClientEngineTest, AsyncConnectAllowsOneOutstandingPromise) {
    auto engine = start();
    auto first = engine->asyncConnect();
    EXPECT_FALSE(first.is_ready());
    try {
        engine->asyncConnect();
        FAIL() << "expected a second connect to fail";
    } catch (const qor::tov::TovException& e) {
        EXPECT_STREQ(e.what(), "Connect called with already set promise");
    }
    EXPECT_EQ(log->count(log4cplus::WARN_LOG_LEVEL, "Connect called with already set promise"), 1);
    transport->deliver(CONNECTED);
    EXPECT_TRUE(first.is_ready());
    EXPECT_TRUE(engine->asyncConnect().is_ready());

    transport->deliver(DISCONNECTED);
    auto outstanding = engine->asyncConnect();
    engine.reset();
    ASSERT_TRUE(outstanding.is_ready());
    EXPECT_THROW(outstanding.get(), boost::broken_promise);
}

TEST_F(ClientEngineTest, DisconnectedFailsEveryCallBeforeListenersHearIt) {
    auto engine = start();
    std::vector<boost::future<Reply>> calls;
    for (int i = 0; i < 3; ++i) calls.push_back(call(*engine));
    std::vector<bool> heard;
    bool allFailedFirst = false;
    auto remove = engine->registerConnectionListener([&](bool up) {
        heard.push_back(up);
        if (!up) {
            allFailedFirst = true;
            for (auto& c : calls) allFailedFirst = allFailedFirst && c.is_ready();
        }
    });
    transport->deliver(CONNECTED);
    transport->deliver(DISCONNECTED);
    EXPECT_EQ(heard, (std::vector<bool>{true, false}));
    EXPECT_TRUE(allFailedFirst);
    for (auto& c : calls) EXPECT_EQ(failureOf(c), "Client disconnected");
    EXPECT_EQ(log->count(log4cplus::INFO_LOG_LEVEL, "Cancel 3 pending requests. "), 1);
    std::shared_ptr<zmq::socket_t> noSocket;
    EXPECT_TRUE(engine->events(noSocket, static_cast<qor::tov::wob::detail::WobTovEvent>(42)));
}

TEST_F(ClientEngineTest, ReplyCompletesItsOwnCallAndAnotherVersionFailsThemAll) {
    auto engine = start();
    auto first = call(*engine);
    auto second = call(*engine);
    transport->reply({topicFrame(), headerFor(1), replyBytes(0, true)});
    ASSERT_TRUE(second.is_ready());
    EXPECT_FALSE(first.is_ready());
    EXPECT_TRUE(second.get().data().heartbeat().retval());

    auto third = call(*engine);
    const std::string otherVersion = frameWithOtherVersion();
    ASSERT_FALSE(otherVersion.empty());
    transport->reply({otherVersion, headerFor(0), replyBytes()});
    EXPECT_EQ(log->count(log4cplus::ERROR_LOG_LEVEL, "Wob ClientAsync: VERSION MISMATCH!!!!!"), 1);
    EXPECT_EQ(failureOf(first), "Client disconnected");
    EXPECT_EQ(failureOf(third), "Client disconnected");
    EXPECT_FALSE(transport->replyPending());
}

struct MalformedCase {
    const char* name;
    std::vector<std::string> frames;  // id 0 is the call in flight
    log4cplus::LogLevel level;
    const char* line;  // "" for no line
    bool completes;
};

// A request envelope whose encoded size and encoder the test decides, for what a real
// message of more than 2 GiB or a failing encoder would do.
struct ScriptedRequest {
    qor::tov::wob::rr::RequestHeader header;
    std::size_t size = 0;
    bool encoderThrows = false;
    mutable bool encoded = false;

    qor::tov::wob::rr::RequestHeader* mutable_header() { return &header; }
    std::size_t ByteSizeLong() const { return size; }
    std::uint8_t* SerializeWithCachedSizesToArray(std::uint8_t* out) const {
        encoded = true;
        if (encoderThrows) throw std::runtime_error("encoder failed");
        return out + size;
    }
};
using ScriptedRequestEngine =
    qor::tov::wob::detail::rr::detail::ClientAsyncImpl<AnyInterface, ScriptedRequest, Reply, ScriptedTransport>;

TEST_F(ClientEngineTest, RequestThatCannotBeEncodedLeavesNoPendingCall) {
    struct Case {
        const char* name;
        std::size_t size;
        bool encoderThrows;
        const char* failure;
    };
    const std::vector<Case> cases = {
        {"larger than the encoder's 32-bit sizes", std::size_t(2147483647) + 1, false, "Request too large to encode"},
        {"encoder throws", 16, true, "encoder failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = std::make_shared<ScriptedRequestEngine>(kUri, QosList{}, qor::tov::Tov::Properties{}, transport);
        engine->init();
        ScriptedRequest request;
        request.size = c.size;
        request.encoderThrows = c.encoderThrows;
        try {
            engine->sendRequest(request, nullptr, 0x718F721);
            FAIL() << "expected the call to fail";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.failure);
        }
        // Refused before encoding: a truncated size would have been trusted by the encoder.
        EXPECT_EQ(request.encoded, c.encoderThrows);
        if (!c.encoderThrows) {
            EXPECT_EQ(log->count(log4cplus::ERROR_LOG_LEVEL, "Request too large to encode: 2147483648 bytes"), 1);
        }
        log->reset();
        engine->close();
        EXPECT_EQ(log->count(log4cplus::INFO_LOG_LEVEL, "Cancel 0 pending requests. "), 1);
    }
    EXPECT_TRUE(transport->receiveRequest(100ms).empty());
}

// Completing the promise throws when its continuation cannot be queued (its executor is
// closed): the entry must be out of the table by then, or a later time-out or
// cancellation would complete that promise a second time.
TEST_F(ClientEngineTest, ReplyWhoseContinuationCannotBeQueuedLeavesNoPendingCall) {
    boost::executors::loop_executor closedExecutor;
    closedExecutor.close();
    auto engine = start();
    auto continued = call(*engine).then(closedExecutor, [](boost::future<Reply> reply) { return reply.get(); });
    transport->reply({topicFrame(), headerFor(0), replyBytes()});
    EXPECT_NE(log->find(log4cplus::ERROR_LOG_LEVEL, "Failed to process reply. msg:"), "");
    log->reset();
    engine->close();
    EXPECT_EQ(log->count(log4cplus::INFO_LOG_LEVEL, "Cancel 0 pending requests. "), 1);
}

TEST_F(ClientEngineTest, MalformedRepliesAreRefusedAndLeaveTheSocketClean) {
    qor::tov::wob::rr::ReplyHeader bare;
    bare.set_code(qor::tov::wob::rr::UNKNOWN_REQUEST);
    qor::tov::wob::rr::WobHeader noSeq;
    noSeq.set_typehash(1);
    std::string shortFrame = topicFrame().substr(0, 7);
    std::string foreignTopic = qor::tov::wob::detail::createFrame0(12345);
    const std::vector<MalformedCase> cases = {
        {"short topic frame",
         {shortFrame, headerFor(0), replyBytes()},
         log4cplus::WARN_LOG_LEVEL,
         "ClientAsync: expecting topic id frame to be at least 8 bytes ",
         false},
        {"topic frame only",
         {topicFrame()},
         log4cplus::WARN_LOG_LEVEL,
         "Malformed message received, missing frames.",
         false},
        {"no reply frame",
         {topicFrame(), headerFor(0)},
         log4cplus::WARN_LOG_LEVEL,
         "Malformed message received, missing frames.",
         false},
        {"header not parsable",
         {topicFrame(), std::string("\xff\xff\xff", 3), replyBytes()},
         log4cplus::WARN_LOG_LEVEL,
         "Parsing wobHeader failed for ASyncClient socket",
         false},
        {"header without id",
         {topicFrame(), noSeq.SerializeAsString(), replyBytes()},
         log4cplus::WARN_LOG_LEVEL,
         "Malformed header received (missing sample seq).",
         false},
        {"reply not recognised",
         {topicFrame(), headerFor(0), std::string("\x0a\x05zz", 4)},
         log4cplus::WARN_LOG_LEVEL,
         "Reply not recognized for ASyncClient socket. Ignoring reply!",
         false},
        {"foreign id", {topicFrame(), headerFor(777), replyBytes()}, log4cplus::WARN_LOG_LEVEL, "", false},
        {"extra frames dropped",
         {topicFrame(), headerFor(0), replyBytes(), "extra", "more"},
         log4cplus::WARN_LOG_LEVEL,
         "",
         true},
        {"bare reply header",
         {topicFrame(), headerFor(0), bare.SerializeAsString()},
         log4cplus::WARN_LOG_LEVEL,
         "",
         true},
        {"foreign topic accepted", {foreignTopic, headerFor(0), replyBytes()}, log4cplus::WARN_LOG_LEVEL, "", true},
    };
    for (const auto& c : cases) {
        auto engine = std::make_shared<Engine>(kUri, QosList{}, qor::tov::Tov::Properties{}, transport);
        engine->init();
        auto pending = call(*engine);
        log->reset();
        transport->reply(c.frames);
        EXPECT_EQ(pending.is_ready(), c.completes) << c.name;
        if (*c.line) {
            EXPECT_EQ(log->count(c.level, c.line), 1) << c.name;
        } else {
            EXPECT_EQ(log->find(log4cplus::WARN_LOG_LEVEL, ""), "") << c.name;
            EXPECT_EQ(log->find(log4cplus::ERROR_LOG_LEVEL, ""), "") << c.name;
        }
        EXPECT_FALSE(transport->replyPending()) << c.name;
        if (!c.completes) {
            // The call is still there and the stream is in step: a good reply completes it.
            transport->reply({topicFrame(), headerFor(0), replyBytes()});
            EXPECT_TRUE(pending.is_ready()) << c.name;
        } else if (std::string(c.name) == "bare reply header") {
            auto reply = pending.get();
            EXPECT_EQ(reply.header().code(), qor::tov::wob::rr::UNKNOWN_REQUEST);
            EXPECT_FALSE(reply.has_data());
        }
    }
}

// The transport thread decodes each reply into an object that an earlier reply's holder
// let go of, and the handler takes that object on (to the executor, where the call's
// result is made). So nothing the transport thread allocates goes on to another thread
// (to be freed there, never back into this thread's cache): once a reply has come back,
// reading one allocates nothing on it at all.
TEST_F(ClientEngineTest, ReadingAReplyAllocatesNothingOnTheTransportThread) {
    Reply classReply;
    classReply.mutable_header()->set_code(qor::tov::wob::rr::COMPLETED);
    auto* metadataClass = classReply.mutable_data()->mutable_getmetadataclass()->mutable_retval();
    metadataClass->set_name("Sensor");
    metadataClass->set_parent("Device");
    metadataClass->set_generictype(::generated::wob::qor::common::STRING);
    for (int i = 0; i < 4; ++i) {
        auto* attribute = metadataClass->add_attributes();
        attribute->set_attributename("attribute-" + std::to_string(i));
        attribute->set_attributetype(::generated::wob::qor::common::INTEGER);
    }
    const std::string replyFrame = classReply.SerializeAsString();

    // With TRACE off, as it runs in service: a line formatted allocates, of course.
    log4cplus::Logger::getInstance("qes.tov.wob.client").setLogLevel(log4cplus::INFO_LOG_LEVEL);
    auto engine = start();
    Engine::Decoded handedOn;
    int outcomes = 0;
    auto send = [&] {
        auto request = heartbeatRequest();
        engine->sendRequest(request, nullptr, 0x718F721,
                            Engine::ReplyHandler([&](Engine::Decoded reply, const boost::exception_ptr&) {
                                handedOn = std::move(reply);  // lets go of the one before
                                ++outcomes;
                            }));
    };
    std::shared_ptr<zmq::socket_t> unused;
    long allocations = -1;
    for (std::uint32_t id : {0u, 1u, 2u}) {  // the first ones make what is reused from then on
        send();
        transport->writeReply({topicFrame(), headerFor(id), replyFrame});
        transport
            ->holdHandlerWhile([&] {
                const long before = threadAllocationCount();
                engine->events(unused, qor::tov::wob::detail::POLLER_READABLE);
                allocations = threadAllocationCount() - before;
            })
            .wait();
    }
    EXPECT_EQ(allocations, 0);
    ASSERT_EQ(outcomes, 3);
    EXPECT_EQ(handedOn->reply().SerializeAsString(), replyFrame);
}

// Once unregistered, the client has the transport's thread keep none of the decoded
// replies that came back, though its owner still holds it.
TEST_F(ClientEngineTest, WhatIsKeptForTheClientGoesAtUnregistration) {
    using Recycler =
        qor::tov::wob::detail::binding::EntityRecycler<qor::tov::wob::detail::rr::detail::DecodedReply<Reply>>;
    Reply reply;
    reply.mutable_header()->set_code(qor::tov::wob::rr::COMPLETED);
    const std::string replyFrame = reply.SerializeAsString();
    auto engine = start();
    std::shared_ptr<zmq::socket_t> unused;
    for (std::uint32_t id : {0u, 1u}) {
        auto request = heartbeatRequest();
        // The handler lets go of the reply at once, on the transport's thread.
        engine->sendRequest(request, nullptr, 0x718F721,
                            Engine::ReplyHandler([](Engine::Decoded, const boost::exception_ptr&) {}));
        transport->writeReply({topicFrame(), headerFor(id), replyFrame});
        transport->holdHandlerWhile([&] { engine->events(unused, qor::tov::wob::detail::POLLER_READABLE); }).wait();
    }
    const auto keptOnTransportThread = [&] {
        std::size_t kept = 0;
        transport->holdHandlerWhile([&] { kept = Recycler::keptBytes(); }).wait();
        return kept;
    };
    ASSERT_GT(keptOnTransportThread(), 0u);
    engine->close();
    EXPECT_EQ(keptOnTransportThread(), 0u);
}

// Replies come from the network: one that lacks a required field is refused as any
// unrecognised reply is, and the protobuf library writes nothing to standard error for
// it (a hostile server could otherwise flood it, one line per reply).
TEST_F(ClientEngineTest, ReplyMissingARequiredFieldIsRefusedWithoutALibraryLogLine) {
    static int libraryLines = 0;
    libraryLines = 0;
    auto* previous = google::protobuf::SetLogHandler(
        [](google::protobuf::LogLevel, const char*, int, const std::string&) { ++libraryLines; });
    auto engine = start();
    auto pending = call(*engine);
    Reply noCode;  // the header is there, its required completion code is not
    noCode.mutable_header();
    noCode.mutable_data()->mutable_heartbeat()->set_retval(true);
    log->reset();
    transport->reply({topicFrame(), headerFor(0), noCode.SerializePartialAsString()});
    google::protobuf::SetLogHandler(previous);
    EXPECT_EQ(log->count(log4cplus::WARN_LOG_LEVEL, "Reply not recognized for ASyncClient socket. Ignoring reply!"), 1);
    EXPECT_FALSE(pending.is_ready());
    EXPECT_EQ(libraryLines, 0);
}

TEST_F(ClientEngineTest, HeartbeatIsAnsweredOnlyWhileConnected) {
    auto engine = start();
    transport->deliver(HEARTBEAT_REQUEST);
    EXPECT_TRUE(transport->receiveRequest(200ms).empty());

    transport->deliver(CONNECTED);
    transport->deliver(HEARTBEAT_REQUEST);
    auto answer = transport->receiveRequest();
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer[1].to_string(), topicFrame());
    EXPECT_EQ(answer[2].size(), 0u);
    EXPECT_EQ(log->count(log4cplus::TRACE_LOG_LEVEL, "ClientAsync sent heartbeat back to TOV"), 1);

    engine->close();
    transport->deliver(HEARTBEAT_REQUEST);
    EXPECT_TRUE(transport->receiveRequest(200ms).empty());
}

TEST_F(ClientEngineTest, ExplicitCloseUnregistersWaitsAndFailsCallsInFlight) {
    auto engine = start();
    auto pending = call(*engine);
    int heard = 0;
    auto remove = engine->registerConnectionListener([&](bool) { ++heard; });
    engine->close();
    ASSERT_TRUE(pending.is_ready());
    EXPECT_EQ(failureOf(pending), "Client disconnected");
    auto unregistered = transport->unregisterCalls();
    ASSERT_EQ(unregistered.size(), 1u);
    EXPECT_TRUE(unregistered[0].withHandler);
    try {
        call(*engine);
        FAIL() << "expected a closed engine to refuse";
    } catch (const qor::tov::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "ClientAsync closed");
    }
    transport->deliver(CONNECTED);
    EXPECT_EQ(heard, 0);  // listeners were dropped

    auto idle = start();
    log->reset();
    idle.reset();  // destructor: no wait, no handler, and the count even when zero
    EXPECT_EQ(log->count(log4cplus::INFO_LOG_LEVEL, "Cancel 0 pending requests. "), 1);
    unregistered = transport->unregisterCalls();
    ASSERT_EQ(unregistered.size(), 2u);
    EXPECT_FALSE(unregistered[1].withHandler);
}

// On the transport's thread (inside an event, say a connection listener) UNREGISTERED
// comes only after the current event: close() unregisters there without waiting for it.
TEST_F(ClientEngineTest, ExplicitCloseOnTheTransportThreadDoesNotWaitForUnregistered) {
    auto engine = start();
    auto pending = call(*engine);
    std::chrono::milliseconds closing{};
    transport->runOnWorker([&] {
        const auto started = std::chrono::steady_clock::now();
        engine->close();
        closing = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    });
    EXPECT_LT(closing.count(), 4000);  // waiting, it lasted the whole 5000 ms
    ASSERT_TRUE(pending.is_ready());
    EXPECT_EQ(failureOf(pending), "Client disconnected");
    auto unregistered = transport->unregisterCalls();
    ASSERT_EQ(unregistered.size(), 1u);
    EXPECT_FALSE(unregistered[0].withHandler);  // nothing for the core to hold on to
    EXPECT_EQ(unregistered[0].thread, transport->threadId());
}

// The explicit close returns once the transport holds nothing of the engine, however
// long the transport takes over its delivery of UNREGISTERED: the caller's reference is
// then the last, and letting go of it destroys the engine on the caller's thread.
TEST_F(ClientEngineTest, ExplicitCloseReturnsOnceTheTransportHoldsNothingOfTheEngine) {
    auto engine = std::make_shared<wobtest::LingeringOnUnregistered<Engine>>(kUri, QosList{},
                                                                             qor::tov::Tov::Properties{}, transport);
    std::promise<void> lingering;
    engine->until = lingering.get_future().share();
    engine->init();
    transport->settle();
    engine->close();
    EXPECT_EQ(engine.use_count(), 1);
    lingering.set_value();
}

// The owner fails the calls in flight while a caller may still hold the engine (the
// shell's close() overtaking a call): a call that comes after is refused and sends
// nothing, though the engine itself is still open.
TEST_F(ClientEngineTest, AfterTheOwnerFailedTheCallsInFlightACallIsRefusedUnsent) {
    auto engine = start();
    auto pending = call(*engine);
    ASSERT_EQ(transport->receiveRequest().size(), 4u);
    engine->failCallsInFlight();
    ASSERT_TRUE(pending.is_ready());
    EXPECT_EQ(failureOf(pending), "Client disconnected");
    try {
        call(*engine);
        FAIL() << "expected the call to be refused";
    } catch (const qor::tov::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "ClientAsync closed");
    }
    EXPECT_TRUE(transport->receiveRequest(100ms).empty());
    EXPECT_EQ(engine->callsInFlight()->load(), 0);
}

// The transport core may hold the last reference while it delivers an event.
TEST_F(ClientEngineTest, DestructionOnTheTransportThreadClosesWithoutWaiting) {
    auto engine = start(replyTime(60000));
    auto pending = call(*engine);
    std::promise<void> holding, released;
    auto releasedFuture = released.get_future().share();
    auto delivery = transport->holdHandlerWhile([&holding, releasedFuture] {
        holding.set_value();
        releasedFuture.wait();
    });
    holding.get_future().wait();
    engine.reset();
    released.set_value();
    ASSERT_EQ(delivery.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(readyWithin(pending, 1000ms));
    EXPECT_EQ(failureOf(pending), "Client disconnected");
    auto unregistered = transport->unregisterCalls();
    ASSERT_EQ(unregistered.size(), 1u);
    EXPECT_FALSE(unregistered[0].withHandler);
    EXPECT_EQ(unregistered[0].thread, transport->threadId());
}

}  // namespace
