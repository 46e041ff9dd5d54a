// Publishing when the socket refuses or fails: a send that would block, a context
// terminated before or in the middle of a sample, a publish that lost the race with
// close(), and time-outs too large for the deadline's arithmetic. The faults come from
// the transport stand-in (a held core thread, a terminated context).
#include <log4cplus/appender.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include "support/PublisherFixture.h"

namespace pstest {
namespace {

using qor::tov::IllegalStateException;
using qor::tov::TimeoutException;
using qor::tov::test::CapturedLogger;

const std::string kWouldBlock =
    "Sending first fragment (topicIdFrame) failed: code:" + std::to_string(EAGAIN) + " msg:" + zmq_strerror(EAGAIN);
const std::string kTermOnTopicFrame =
    "Sending first fragment (topicIdFrame) failed: code:" + std::to_string(ETERM) + " msg:" + zmq_strerror(ETERM);
const std::string kTermOnHeader =
    "Sending wobHeaderFrame and wobDataEntity failed: code:" + std::to_string(ETERM) + " msg:" + zmq_strerror(ETERM);

WobTovSettings congested() {
    // The core's ROUTER and each dealer queue one message each: a held core makes the
    // third message of a dealer would-block.
    WobTovSettings s = fixtureSettings();
    s.dealerSendHighWaterMark = 1;
    s.receiveHighWaterMark = 1;
    return s;
}

class PublisherFaultTest : public PublisherFixture {
protected:
    PublisherFaultTest() : PublisherFixture(congested()) {}

    // With the core held: publishes with a time-out of 0 until the dealer is full.
    // Returns how many went out.
    int fillDealer(ProbedPublisher& publisher, const Value& value) {
        for (int sent = 0; sent < 100; ++sent) {
            publisher.settle();  // refused only when full, not on a stale view of the reader
            try {
                publisher.publish(value, 0ms);
            } catch (const TimeoutException&) {
                return sent;
            }
        }
        ADD_FAILURE() << "the dealer never filled";
        return 100;
    }
};

// Runs `hook` on every line of a logger, on the thread that logs it.
class HookAppender : public log4cplus::Appender {
public:
    explicit HookAppender(std::function<void(const std::string&)> hook) : m_hook(std::move(hook)) {}
    ~HookAppender() override { destructorImpl(); }
    void close() override {}

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override { m_hook(event.getMessage()); }

private:
    std::function<void(const std::string&)> m_hook;
};

TEST_F(PublisherFaultTest, RefusedTopicFrameFailsTheAttemptAndBacksOffWithinTheDeadline) {
    auto publisher = makeProbe("/congested");
    auto value = filledValue(4);
    CapturedLogger log("qes.tov.wob.publisher", log4cplus::ERROR_LOG_LEVEL);
    tov->holdCoreThread();
    const int sent = fillDealer(*publisher, *value);
    // A time-out of 0 is one attempt; a longer one backs off and tries again.
    EXPECT_EQ(log->count(log4cplus::ERROR_LOG_LEVEL, kWouldBlock), 1);
    expectThrowsExactly<TimeoutException>([&] { publisher->publish(*value, 500ms); }, "timeout");
    EXPECT_GE(log->count(log4cplus::ERROR_LOG_LEVEL, kWouldBlock), 3);
    // A time-out that outlasts the congestion: a later attempt goes out.
    log->reset();
    std::thread late([&] { publisher->publish(99.0, *value, 60s); });
    EXPECT_TRUE(waitFor([&] { return log->count(log4cplus::ERROR_LOG_LEVEL, kWouldBlock) >= 1; }));
    tov->releaseCoreThread();
    late.join();
    // Whole samples only; the numbers of the two refused calls never went out.
    for (int seq = 0; seq < sent; ++seq) {
        Sample sample = next();
        ASSERT_EQ(sample.frames.size(), 3u);
        EXPECT_EQ(sample.seq(), static_cast<std::uint32_t>(seq));
    }
    Sample sample = next();
    ASSERT_EQ(sample.frames.size(), 3u);
    EXPECT_EQ(sample.seq(), static_cast<std::uint32_t>(sent + 2));
    EXPECT_EQ(sample.header.sourcetimestamp(), 99.0);
}

TEST_F(PublisherFaultTest, ErrorOnTheTopicFrameSendsNothingMore) {
    auto publisher = makeProbe("/eterm");
    auto value = filledValue(5);
    CapturedLogger log("qes.tov.wob.publisher");
    tov->terminateContext();
    publisher->settle();
    expectThrowsExactly<TimeoutException>([&] { publisher->publish(*value, 0ms); }, "timeout");
    EXPECT_EQ(log->count(log4cplus::ERROR_LOG_LEVEL, kTermOnTopicFrame), 1);
    expectThrowsExactly<TimeoutException>([&] { publisher->publish(*value, 500ms); }, "timeout");
    const int attempts = log->count(log4cplus::ERROR_LOG_LEVEL, kTermOnTopicFrame);
    EXPECT_GE(attempts, 3);
    // Every attempt stopped at the topic-id frame.
    EXPECT_EQ(countLines(*log, log4cplus::TRACE_LOG_LEVEL, "sending topicIdFrame:"), attempts);
    EXPECT_EQ(countLines(*log, log4cplus::TRACE_LOG_LEVEL, "sending wobHeaderFrameMsg:"), 0);
    EXPECT_EQ(countLines(*log, log4cplus::TRACE_LOG_LEVEL, "sending wobDataEntityMsg:"), 0);
    EXPECT_EQ(countLines(*log, log4cplus::TRACE_LOG_LEVEL, "Closing a partly sent sample"), 0);
}

TEST_F(PublisherFaultTest, FailureAfterTheTopicFrameResumesThereAndNeverStartsAgain) {
    auto publisher = makeProbe("/eterm-mid");
    auto value = filledValue(6);
    CapturedLogger log("qes.tov.wob.publisher");
    // The context dies between the accepted topic-id frame and the header frame.
    std::atomic<bool> terminated{false};
    log4cplus::SharedAppenderPtr hook(new HookAppender([&](const std::string& line) {
        if (line.rfind("Publisher's dealer socket sending wobHeaderFrameMsg:", 0) == 0 && !terminated.exchange(true)) {
            tov->terminateContext();
            publisher->settle();  // on the publishing thread, inside its send
        }
    }));
    auto logger = log4cplus::Logger::getInstance("qes.tov.wob.publisher");
    logger.addAppender(hook);
    expectThrowsExactly<TimeoutException>([&] { publisher->publish(*value, 500ms); }, "timeout");
    logger.removeAppender(hook);
    EXPECT_TRUE(terminated);
    const int attempts = log->count(log4cplus::ERROR_LOG_LEVEL, kTermOnHeader);
    EXPECT_GE(attempts, 2);
    EXPECT_EQ(countLines(*log, log4cplus::TRACE_LOG_LEVEL, "sending topicIdFrame:"), 1);
    EXPECT_EQ(countLines(*log, log4cplus::TRACE_LOG_LEVEL, "sending wobHeaderFrameMsg:"), attempts);
    // Given up with the message open: it is closed, not left for the next sample to join.
    EXPECT_EQ(countLines(*log, log4cplus::TRACE_LOG_LEVEL, "Closing a partly sent sample"), 1);
}

TEST_F(PublisherFaultTest, PublishThatWaitedForTheLockWhileCloseRanIsRefused) {
    auto publisher = makeProbe("/race");
    auto marker = makePublisher("/marker");
    auto value = filledValue(1);
    // Held by the test, the instance list keeps close() inside its unregistration, with
    // the publish lock held.
    std::unique_lock<std::mutex> instances(publisher->instancesLock());
    std::atomic<pid_t> closerTid{0}, racerTid{0};
    std::thread closer([&] {
        closerTid = static_cast<pid_t>(::syscall(SYS_gettid));
        publisher->close();
    });
    ASSERT_TRUE(waitFor([&] { return closerTid != 0 && threadSleeps(closerTid); }));
    std::string outcome;
    std::thread racer([&] {
        racerTid = static_cast<pid_t>(::syscall(SYS_gettid));
        try {
            publisher->publish(*value, 1s);
            outcome = "sent";
        } catch (const IllegalStateException& e) {
            outcome = e.what();
        }
    });
    // The racer passed its state check (close() sets CLOSED only after the instance list)
    // and waits for the lock.
    ASSERT_TRUE(waitFor([&] { return racerTid != 0 && threadSleeps(racerTid); }));
    instances.unlock();
    closer.join();
    racer.join();
    EXPECT_EQ(outcome, "Entity closed");
    marker->publish(*filledValue(1), 1s);
    EXPECT_EQ(next().topic(), topicFrameOf("/marker"));
}

TEST_F(PublisherFaultTest, HugeTimeOutsWaitInsteadOfFailingAtOnce) {
    auto publisher = makeProbe("/forever");
    auto value = filledValue(7);
    CapturedLogger log("qes.tov.wob.publisher", log4cplus::ERROR_LOG_LEVEL);
    using ms = std::chrono::milliseconds;
    const ms huge[] = {ms::max(), ms(std::numeric_limits<ms::rep>::max() / 1000000),
                       ms(std::numeric_limits<ms::rep>::max() / 1000000 + 1), ms(1000000000000)};
    for (const auto timeout : huge) {
        tov->holdCoreThread();
        fillDealer(*publisher, *value);
        log->reset();
        std::string outcome = "running";
        std::thread waiting([&] {
            try {
                publisher->publish(-42.0, *value, timeout);
                outcome = "sent";
            } catch (const std::exception& e) {
                outcome = e.what();
            }
        });
        // A second failed attempt: the first back-off did not find the deadline passed.
        EXPECT_TRUE(waitFor([&] { return log->count(log4cplus::ERROR_LOG_LEVEL, kWouldBlock) >= 2; }));
        tov->releaseCoreThread();
        waiting.join();
        EXPECT_EQ(outcome, "sent") << timeout.count();
        Sample sample;
        do sample = next();
        while (!sample.empty() && sample.header.sourcetimestamp() != -42.0);
        EXPECT_FALSE(sample.empty()) << timeout.count();
    }
}

// On the transport core's thread nothing takes what a dealer holds while a publish
// waits: a refused attempt there fails at once (its ERROR line, then "timeout") instead
// of backing off for its whole time-out, and the core goes on.
TEST_F(PublisherFaultTest, PublishOnTheCoreThreadFailsAtOnceWhenTheDealerIsFull) {
    auto publisher = makeProbe("/relay");
    auto value = filledValue(8);
    CapturedLogger log("qes.tov.wob.publisher", log4cplus::ERROR_LOG_LEVEL);
    int sent = 0, refusals = 0;
    std::chrono::steady_clock::duration longest{};
    ASSERT_TRUE(wobtest::runOnCoreThread(*tov, endpoint, [&] {
        sent = fillDealer(*publisher, *value);
        log->reset();
        for (const std::chrono::milliseconds timeout : {1ms, 10000ms, std::chrono::milliseconds::max()}) {
            const auto started = std::chrono::steady_clock::now();
            expectThrowsExactly<TimeoutException>([&] { publisher->publish(*value, timeout); }, "timeout");
            longest = std::max(longest, std::chrono::steady_clock::now() - started);
            ++refusals;
        }
    }));
    EXPECT_EQ(refusals, 3);
    EXPECT_LT(longest, 5s);  // no back-off: a wait would last the time-out, or for ever
    EXPECT_EQ(log->count(log4cplus::ERROR_LOG_LEVEL, kWouldBlock), 3);
    // What the dealer took goes out once the core is back; the numbers of the refused
    // calls (the one that found the dealer full, then these three) do not.
    for (int seq = 0; seq < sent; ++seq) EXPECT_EQ(next().seq(), static_cast<std::uint32_t>(seq));
    publisher->publish(*value, 1s);
    EXPECT_EQ(next().seq(), static_cast<std::uint32_t>(sent + 4));
}

// A publish in back-off on another thread waits for the core to take what the dealer
// holds, with the publish lock held. A close() on the core thread (a publish there takes
// the same lock) ends that back-off at once instead of waiting for it: the publish fails
// with "timeout" and the close goes on.
TEST_F(PublisherFaultTest, CloseOnTheCoreThreadEndsAPublishInBackOffElsewhere) {
    auto publisher = makeProbe("/closed-on-core");
    auto value = filledValue(9);
    CapturedLogger log("qes.tov.wob.publisher", log4cplus::ERROR_LOG_LEVEL);
    std::string outcome;
    std::thread waiting;
    std::chrono::steady_clock::duration closing{};
    ASSERT_TRUE(wobtest::runOnCoreThread(*tov, endpoint, [&] {
        fillDealer(*publisher, *value);
        log->reset();
        waiting = std::thread([&] {
            try {
                publisher->publish(*value, 20s);
                outcome = "sent";
            } catch (const TimeoutException& e) {
                outcome = e.what();
            }
        });
        // Refused once and backing off (it can be nothing else: this thread is the core).
        ASSERT_TRUE(waitFor([&] { return log->count(log4cplus::ERROR_LOG_LEVEL, kWouldBlock) >= 1; }));
        const auto started = std::chrono::steady_clock::now();
        publisher->close();
        closing = std::chrono::steady_clock::now() - started;
    }));
    waiting.join();
    EXPECT_EQ(outcome, "timeout");
    EXPECT_LT(closing, 5s);  // the back-off would have lasted 20 s
    expectThrowsExactly<IllegalStateException>([&] { publisher->publish(*value, 1s); }, "Entity closed");
}

// A publish in back-off through an instance publisher holds that instance publisher's
// lock too while it waits for the core. The core thread taking the same instance
// publisher ends that back-off as it does for the publish lock, instead of waiting for
// it as long as its time-out (with nothing drained meanwhile, since it is the core).
TEST_F(PublisherFaultTest, InstancePublisherOnTheCoreThreadEndsItsBackOffElsewhere) {
    auto publisher = makeProbe("/instance-on-core");
    ps::WobInstancePublisher<Value, ValueImpl> instance(publisher);
    auto value = filledValue(10);
    CapturedLogger log("qes.tov.wob.publisher", log4cplus::ERROR_LOG_LEVEL);
    std::string outcome, there;
    std::thread waiting;
    std::chrono::milliseconds publishing{};
    ASSERT_TRUE(wobtest::runOnCoreThread(*tov, endpoint, [&] {
        fillDealer(*publisher, *value);
        log->reset();
        waiting = std::thread([&] {
            try {
                instance.publish(*value, 8s);  // ends before runOnCoreThread gives up
                outcome = "sent";
            } catch (const TimeoutException& e) {
                outcome = e.what();
            }
        });
        ASSERT_TRUE(waitFor([&] { return log->count(log4cplus::ERROR_LOG_LEVEL, kWouldBlock) >= 1; }));
        const auto started = std::chrono::steady_clock::now();
        try {
            instance.publish(*value, 1s);
            there = "sent";
        } catch (const TimeoutException& e) {
            there = e.what();  // the dealer is still full: only this thread could drain it
        }
        publishing = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    }));
    waiting.join();
    EXPECT_EQ(outcome, "timeout");
    EXPECT_EQ(there, "timeout");
    EXPECT_LT(publishing.count(), 5000);  // waiting for the lock it lasted the back-off's 8 s
}

}  // namespace
}  // namespace pstest
