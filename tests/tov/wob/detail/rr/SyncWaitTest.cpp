// The synchronous clients' wait: its deadline at the ends of the 64-bit range of reply
// time-outs, where time-out x 1000000 nanoseconds no longer fits.
#include <gtest/gtest.h>

#include <boost/thread/future.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include "tov/wob/detail/rr/SyncClient.h"

namespace {

using ::qor::tov::wob::detail::rr::replyDeadline;
using ::qor::tov::wob::detail::rr::waitForReply;
using Clock = std::chrono::steady_clock;
using ::qor::tov::wob::detail::SpinWait;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(SyncWait, DeadlineSaturatesAndValuesInRangeAreAsWritten) {
    const Clock::time_point start = Clock::now();
    // Past what the clock's nanoseconds hold: no deadline.
    for (std::int64_t ms : {kMax, kMax / 1000000 + 1}) EXPECT_FALSE(replyDeadline(start, ms).has_value()) << ms;
    // 0 or less: the start itself, however far below 0.
    for (std::int64_t ms : {std::int64_t(0), std::int64_t(-5), kMin}) EXPECT_EQ(replyDeadline(start, ms), start) << ms;
    for (std::int64_t ms : {std::int64_t(1), std::int64_t(2147483647), std::int64_t(1) << 40}) {
        EXPECT_EQ(replyDeadline(start, ms), start + std::chrono::milliseconds(ms)) << ms;
    }
}

TEST(SyncWait, TheLargestTimeOutWaitsForTheOutcome) {
    boost::promise<int> promise;
    auto future = promise.get_future();
    std::thread completer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        promise.set_value(7);
    });
    EXPECT_EQ(waitForReply(std::move(future), kMax, SpinWait()), 7);
    completer.join();
    EXPECT_THROW(waitForReply(boost::promise<void>().get_future(), kMin, SpinWait()), ::qor::tov::TimeoutException);
}

}  // namespace
