#pragma once
// One lock that the fake services of server tests hold while they run a test's handler
// and that the raw client takes around each send and receive. Replies travel through
// libzmq, which the thread sanitizer does not see; the lock makes the order it cannot
// see explicit.
#include <mutex>

namespace testsupport {

inline std::mutex& harnessMutex() {
    static std::mutex instance;
    return instance;
}

inline void harnessSync() { std::lock_guard<std::mutex> lock(harnessMutex()); }

}  // namespace testsupport
