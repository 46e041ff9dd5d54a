#pragma once
// A subscriber that keeps the most recent value of each instance instead of a queue.
#include <chrono>
#include <memory>
#include <vector>

namespace qor::tov::ps {

template <class T>
class MrvSubscriber {
public:
    virtual void close() = 0;
    // Waits `timeout`, then returns the stored values in no defined order; removes nothing.
    virtual std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) = 0;
    virtual ~MrvSubscriber() = default;
};

}  // namespace qor::tov::ps
