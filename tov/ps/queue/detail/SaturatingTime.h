#pragma once
// Millisecond and steady-clock arithmetic that saturates instead of overflowing: source
// times come from the network and time-outs from the application, so either may sit
// at the ends of the range.
#include <chrono>
#include <limits>

namespace qor::tov::ps::queue::detail {

inline long saturatingAdd(long a, long b) {
    long sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<long>::max() : std::numeric_limits<long>::min();
}

inline long saturatingSub(long a, long b) {
    long difference;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    return b < 0 ? std::numeric_limits<long>::max() : std::numeric_limits<long>::min();
}

// `start` plus a non-negative time-out, or the clock's far end when that does not fit.
template <class Clock>
typename Clock::time_point saturatingDeadline(typename Clock::time_point start, std::chrono::milliseconds timeout) {
    const auto room = Clock::time_point::max() - start;
    if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(room)) {
        return Clock::time_point::max();
    }
    return start + timeout;
}

inline std::chrono::steady_clock::time_point steadyDeadline(std::chrono::steady_clock::time_point start,
                                                            std::chrono::milliseconds timeout) {
    return saturatingDeadline<std::chrono::steady_clock>(start, timeout);
}

}  // namespace qor::tov::ps::queue::detail
