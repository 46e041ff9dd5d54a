// The client shell: reply executor, closing with calls in flight, calls that close()
// overtakes, closing while the transport still holds the engine, and how stubs throw;
// the reply executor itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qor/tov/wob/detail/SpinWait.h"
#include "tov/wob/detail/rr/ReplyExecutor.h"
#include "tov/wob/detail/rr/clientAsync.h"
#include "tov/wob/detail/rr/support/EngineFixture.h"
#include "tov/wob/detail/rr/support/TracerHook.h"

namespace {

using namespace qor::tov::test;
using namespace std::chrono_literals;

using Shell = qor::tov::wob::detail::rr::ClientAsyncImpl<AnyInterface, Request, Reply, ScriptedTransport>;

// Gives the test the executor that stubs attach their continuations to.
struct TestShell : Shell {
    using Shell::Shell;
    template <class F>
    auto callThen(F continuation) {
        auto request = heartbeatRequest();
        auto reply = sendRequest(request, nullptr, 0x718F721);
        // close() may have run since the call was sent, closing the executor: the call
        // is then refused as a call on a closed client is.
        try {
            return reply.then(executor, std::move(continuation));
        } catch (const boost::concurrent::sync_queue_is_closed&) {
            throw qor::tov::IllegalStateException("ClientAsync closed");
        }
    }
    // A call whose own future the executor completes with Decode::decode(reply).
    template <class Decode>
    auto callDecoded(const std::shared_ptr<opentelemetry::trace::Span>& span = nullptr) {
        auto request = heartbeatRequest();
        return sendCall<Decode>(request, span, 0x718F721);
    }
    boost::future<std::thread::id> callAndNoteThread() {
        return callThen([](boost::future<Reply> reply) {
            reply.get();
            return std::this_thread::get_id();
        });
    }
};

struct ClientShellTest : ::testing::Test {
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
};

TEST_F(ClientShellTest, ContinuationsRunOnTheExecutorThread) {
    TestShell shell(kUri, {}, {}, transport);
    auto result = shell.callAndNoteThread();
    transport->reply({topicFrame(), headerFor(0), replyBytes()});
    ASSERT_TRUE(readyWithin(result, 5000ms));
    const auto thread = result.get();
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_NE(thread, transport->threadId());
}

// Decodes a heartbeat reply into the thread it ran on, or throws the stub's own
// exception for a reply with a non-zero code.
struct NoteThreadOrThrow {
    using Result = std::thread::id;
    static Result decode(Reply& reply) {
        if (reply.header().code() != 0) qor::tov::throw_exception(qor::tov::HashMismatchException("decoded"));
        return std::this_thread::get_id();
    }
};

// A call sent with its own decoding: the executor thread decodes the reply and completes
// the call's future; what the decoding throws keeps its class; the engine's failures
// (time-out, cancellation) reach the future unchanged, also without a decoding.
TEST_F(ClientShellTest, ACallDecodedOnTheExecutorCompletesItsOwnFuture) {
    {
        TestShell shell(kUri, {}, {}, transport);
        auto decoded = shell.callDecoded<NoteThreadOrThrow>();
        auto refused = shell.callDecoded<NoteThreadOrThrow>();
        auto cancelled = shell.callDecoded<NoteThreadOrThrow>();
        transport->reply({topicFrame(), headerFor(1), replyBytes(9)});
        transport->reply({topicFrame(), headerFor(0), replyBytes()});
        ASSERT_TRUE(readyWithin(decoded, 5000ms));
        const auto thread = decoded.get();
        EXPECT_NE(thread, std::this_thread::get_id());
        EXPECT_NE(thread, transport->threadId());
        ASSERT_TRUE(readyWithin(refused, 5000ms));
        EXPECT_THROW(refused.get(), qor::tov::HashMismatchException);
        shell.close();
        ASSERT_TRUE(cancelled.is_ready());
        try {
            cancelled.get();
            FAIL() << "expected the cancellation";
        } catch (const qor::tov::TovException& e) {
            EXPECT_STREQ(e.what(), "Client disconnected");
        }
    }
    TestShell shell(kUri, replyTime(0), {}, transport);
    auto late = shell.callDecoded<NoteThreadOrThrow>();
    transport->deliver(qor::tov::wob::detail::HEARTBEAT_REQUEST);  // checks the time-outs
    ASSERT_TRUE(readyWithin(late, 5000ms));
    EXPECT_THROW(late.get(), qor::tov::TimeoutException);
}

// A call that close() overtakes either fails with "ClientAsync closed" and sends nothing,
// or is handed over: sent, with its future ended by the engine's failure. Never refused
// after it was sent: its caller would take it for a call the server never got. A traced
// call lets close() land while the engine sends it, the call already in its table.
TEST_F(ClientShellTest, ACallThatCloseOvertakesIsRefusedUnsentOrEndsWithTheEnginesFailure) {
    const auto span = std::make_shared<opentelemetry::trace::NoopSpan>();
    {
        TestShell shell(kUri, {}, {}, transport);
        shell.close();
        try {
            shell.callDecoded<NoteThreadOrThrow>(span);
            FAIL() << "expected a closed client to refuse";
        } catch (const qor::tov::IllegalStateException& e) {
            EXPECT_STREQ(e.what(), "ClientAsync closed");
        }
        EXPECT_TRUE(transport->receiveRequest(100ms).empty());
    }
    TestShell shell(kUri, {}, {}, transport);
    TracingWithProvider tracing([&shell] { shell.close(); });
    auto overtaken = shell.callDecoded<NoteThreadOrThrow>(span);
    ASSERT_TRUE(overtaken.is_ready());  // close() had returned before the call did
    EXPECT_EQ(failureOf(overtaken), "Client disconnected");
    EXPECT_EQ(transport->receiveRequest().size(), 4u);
}

TEST_F(ClientShellTest, CloseCompletesCallsInFlightAndLaterCallsAreRefused) {
    TestShell shell(kUri, {}, {}, transport);
    auto first = shell.callAndNoteThread();
    auto second = shell.callAndNoteThread();
    shell.close();
    ASSERT_TRUE(first.is_ready());
    ASSERT_TRUE(second.is_ready());
    EXPECT_EQ(failureOf(first), "Client disconnected");
    EXPECT_EQ(failureOf(second), "Client disconnected");
    shell.close();  // returns at once

    auto request = heartbeatRequest();
    try {
        shell.sendRequest(request, nullptr, 1);
        FAIL() << "expected a closed client to refuse";
    } catch (const qor::tov::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "ClientAsync closed");
    }
    EXPECT_THROW(shell.asyncConnect(), qor::tov::IllegalStateException);
    EXPECT_EQ(shell.getTov(), nullptr);
    EXPECT_NO_THROW(shell.registerConnectionListener([](bool) {})());
    EXPECT_TRUE(transport->receiveRequest(100ms).size() == 4u);  // the two sent before close
}

// While the transport core delivers an event it holds the engine; closing the client
// then must still complete every caller's future.
TEST_F(ClientShellTest, CloseWhileTheTransportHoldsTheEngineStillCompletesCalls) {
    auto shell = std::make_unique<TestShell>(kUri, QosList{}, qor::tov::Tov::Properties{}, transport);
    auto pending = shell->callAndNoteThread();
    std::promise<void> holding, release;
    auto released = release.get_future().share();
    auto delivery = transport->holdHandlerWhile([&holding, released] {
        holding.set_value();
        released.wait();
    });
    holding.get_future().wait();
    shell->close();
    ASSERT_TRUE(readyWithin(pending, 1000ms));
    EXPECT_EQ(failureOf(pending), "Client disconnected");
    release.set_value();
    delivery.wait();
    shell.reset();
}

// A continuation may close or destroy its own client. Its thread cannot wait for itself:
// it runs what is still queued (the failed calls' continuations) and then ends on its own.
TEST_F(ClientShellTest, ClosedOrDestroyedFromItsOwnContinuation) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "closed");
        auto holder = std::make_shared<std::unique_ptr<TestShell>>(
            std::make_unique<TestShell>(kUri, QosList{}, qor::tov::Tov::Properties{}, transport));
        auto closing = (*holder)->callThen([holder, destroy](boost::future<Reply> reply) {
            reply.get();
            if (destroy) {
                holder->reset();
            } else {
                (*holder)->close();
            }
        });
        auto other = (*holder)->callAndNoteThread();
        transport->reply({topicFrame(), headerFor(0), replyBytes()});
        ASSERT_TRUE(readyWithin(closing, 5000ms));
        EXPECT_NO_THROW(closing.get());
        ASSERT_TRUE(readyWithin(other, 5000ms));
        EXPECT_EQ(failureOf(other), "Client disconnected");
        if (!destroy) {
            EXPECT_THROW((*holder)->callAndNoteThread(), qor::tov::IllegalStateException);
            holder->reset();
        }
    }
}

TEST_F(ClientShellTest, NoRegisteredFailsConstructionAfterTheWait) {
    auto silent = std::make_shared<ScriptedTransport>(false);
    const auto started = std::chrono::steady_clock::now();
    try {
        TestShell shell(kUri, {}, {}, silent);
        FAIL() << "expected construction to fail";
    } catch (const qor::tov::TovException& e) {
        EXPECT_STREQ(e.what(), "ClientAsyncImpl did not receive registered event");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
}

TEST(ThrowException, IsCaughtAsBoostExceptionAsItsClassAndKeepsItsTypeThroughAFuture) {
    try {
        qor::tov::throw_exception(qor::tov::DataEntityNullException("Parameter x is NULL"));
    } catch (const boost::exception& e) {
        auto* own = dynamic_cast<const qor::tov::DataEntityNullException*>(&e);
        ASSERT_NE(own, nullptr);
        EXPECT_STREQ(own->what(), "Parameter x is NULL");
    }
    EXPECT_THROW(qor::tov::throw_exception(qor::tov::HashMismatchException("h")), qor::tov::TovException);

    boost::promise<int> promise;
    auto future = promise.get_future().then(boost::launch::deferred, [](boost::future<int>) -> int {
        qor::tov::throw_exception(qor::tov::UnhandledRemoteException("remote"));
    });
    promise.set_value(1);
    EXPECT_THROW(future.get(), qor::tov::UnhandledRemoteException);
}

}  // namespace

namespace {

using qor::tov::wob::detail::rr::detail::ReplyExecutor;

// Runs `executor`'s loop on a thread of its own until the executor is closed.
struct ExecutorThread {
    explicit ExecutorThread(ReplyExecutor& executor) : thread([&executor] { executor.loop(); }) {}
    ~ExecutorThread() { thread.join(); }
    std::thread thread;
};

// Waits, for at most `limit`, until `ready` holds.
template <class Ready>
bool eventually(Ready ready, std::chrono::milliseconds limit = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

// The executor's contract is Boost's loop executor's: closures run in the order queued
// on the loop's thread, the queue is drained after close(), and a closed executor
// refuses work with sync_queue_is_closed. Wakes deferred by a scope still happen.
TEST(ReplyExecutorTest, RunsInOrderDrainsOnCloseAndRefusesAfterwards) {
    auto executor = std::make_shared<ReplyExecutor>();
    std::vector<int> order;
    std::atomic<int> ran{0};
    {
        ExecutorThread thread(*executor);
        executor->submit([&] { order.push_back(1), ++ran; });
        ASSERT_TRUE(eventually([&] { return ran == 1; }));
        {
            ReplyExecutor::DeferWakes defer;  // as the engine completes a call under its mutex
            for (int i = 2; i <= 200; ++i) executor->submit([&, i] { order.push_back(i), ++ran; });
        }
        ASSERT_TRUE(eventually([&] { return ran == 200; }));
        for (int i = 201; i <= 300; ++i) executor->submit([&, i] { order.push_back(i), ++ran; });
        executor->close();
    }
    ASSERT_EQ(order.size(), 300u);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(order[i], i + 1);
    EXPECT_THROW(executor->submit([] {}), boost::concurrent::sync_queue_is_closed);
    EXPECT_FALSE(executor->try_executing_one());
}

// The executor thread spins before sleeping only while replies are due (calls in
// flight), and only when the CPU rule allows; an idle client's never does.
TEST(ReplyExecutorTest, SpinsOnlyWhileCallsAreInFlight) {
    std::atomic<bool> inFlight{false};
    ReplyExecutor executor(100000, [&] { return inFlight.load(); });
    std::atomic<int> ran{0};
    ExecutorThread thread(executor);
    for (int i = 0; i < 20; ++i) {
        executor.submit([&] { ++ran; });
        ASSERT_TRUE(eventually([&] { return ran == i + 1; }));
    }
    EXPECT_EQ(executor.spins(), 0u) << "idle";
    inFlight = true;
    executor.submit([&] { ++ran; });
    const bool pays = qor::tov::wob::detail::spinMayPay(qor::tov::wob::detail::allowedCpus(),
                                                        qor::tov::wob::detail::kClientRoadThreads);
    if (pays) {
        EXPECT_TRUE(eventually([&] { return executor.spins() > 0; })) << "calls in flight";
    } else {
        ASSERT_TRUE(eventually([&] { return ran == 21; }));
        EXPECT_EQ(executor.spins(), 0u) << "fewer CPUs than busy threads";
    }
    inFlight = false;
    executor.close();
}

}  // namespace
