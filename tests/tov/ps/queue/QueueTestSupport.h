#pragma once
// Engine construction and sample feeding shared by the queue tests.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestEntities.h"
#include "qor/tov/util/TovUtil.h"
#include "tov/ps/queue/detail/QueuedSubscriberImpl.h"

namespace queue_test {

using qor::tov::ps::DataEvent;
using qor::tov::ps::DataEventFilter;
using qor::tov::ps::Subscriber;
using Engine = qor::tov::ps::queue::detail::QueuedSubscriberImpl<Sample, SampleImpl>;
using KeyedEngine = qor::tov::ps::queue::detail::QueuedSubscriberImpl<Keyed, KeyedImpl>;
using QoSList = std::vector<std::shared_ptr<qor::tov::ps::qos::QoS>>;
using Events = std::vector<std::shared_ptr<DataEvent<Sample>>>;
using std::chrono::milliseconds;

inline constexpr int kUnlimited = INT_MAX;

template <class E = Engine>
std::shared_ptr<E> makeEngine(const QoSList& qos = {}, int maxSamples = kUnlimited, int perInstance = kUnlimited) {
    return std::make_shared<E>(qos, maxSamples, perInstance);
}

inline QoSList latency(long ms) { return {std::make_shared<qor::tov::ps::qos::Latency>(milliseconds(ms))}; }
inline QoSList deadline(long ms) { return {std::make_shared<qor::tov::ps::qos::Deadline>(milliseconds(ms))}; }

inline long nowMs() { return qor::tov::util::currentTimeMillis(); }
inline double nowSeconds() { return qor::tov::util::timestampToDouble(nowMs()); }

// A sample stamped now and received now.
inline void feed(Engine& engine, int value) {
    const long now = nowMs();
    engine.newData(std::make_unique<SampleImpl>(value), qor::tov::util::timestampToDouble(now), 1, now);
}

inline std::vector<int> values(const std::vector<std::shared_ptr<Sample>>& samples) {
    std::vector<int> out;
    for (const auto& s : samples) out.push_back(s->getValue());
    return out;
}

inline std::vector<int> values(const Events& events) {
    std::vector<int> out;
    for (const auto& e : events) out.push_back(e->getData() ? e->getData()->getValue() : -1);
    return out;
}

// Everything still queued, oldest first (taking it out).
inline std::vector<int> drain(Engine& engine) { return values(engine.read(0)); }

inline DataEventFilter<Sample> filterOf(qor::tov::ps::InstanceState state, std::set<qor::tov::ps::InstanceEvent> events,
                                        std::shared_ptr<Sample> instance = nullptr) {
    return DataEventFilter<Sample>(std::move(instance), state, std::move(events));
}

// Captures what the code under test writes to the standard error stream.
class CerrCapture {
public:
    CerrCapture() : previous(std::cerr.rdbuf(buffer.rdbuf())) {}
    ~CerrCapture() { std::cerr.rdbuf(previous); }
    std::string text() const { return buffer.str(); }

private:
    std::ostringstream buffer;
    std::streambuf* previous;
};

// The kernel's id of the calling thread.
inline pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether thread `tid` of this process sits in a futex wait, on the futex word at `word`
// when one is given. On Linux a thread that waits for a locked `std::mutex` waits on the
// mutex's own address, and one that waits on a condition variable on a word inside it;
// so a test can wait for that moment instead of sleeping.
inline bool inFutexWait(pid_t tid, const void* word = nullptr) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string first;
    if (!(in >> number >> first) || number != SYS_futex) return false;  // "running" does not parse
    return !word || std::stoull(first, nullptr, 16) == reinterpret_cast<std::uintptr_t>(word);
}

// Whether this process may read its threads' current system calls.
inline bool futexWaitsVisible() {
    std::ifstream in("/proc/self/task/" + std::to_string(threadId()) + "/syscall");
    long number = -1;
    return static_cast<bool>(in >> number);
}

}  // namespace queue_test
