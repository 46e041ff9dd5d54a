#pragma once
// The most-recent-value store behind most-recent-value subscribers: one value per
// instance key, or, for a type without a key, the newest value alone.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "qor/tov/ps/MrvSubscriber.h"
#include "tov/TovException.h"

namespace qor::tov::ps::queue {

template <class T, class ST>
class MapMrvSubscriber : public MrvSubscriber<T> {
public:
    // Keys have no hash: every value falls into one bucket and lookups use `keyEquals`.
    struct STHash {
        std::size_t operator()(const std::shared_ptr<ST>&) const { return 0; }
    };
    // The incoming value is the left operand, the stored one the argument.
    struct STEqual {
        bool operator()(const std::shared_ptr<ST>& incoming, const std::shared_ptr<ST>& stored) const {
            return incoming->keyEquals(static_cast<const T&>(*stored));
        }
    };

    MapMrvSubscriber() = default;
    MapMrvSubscriber(const MapMrvSubscriber&) = delete;
    MapMrvSubscriber& operator=(const MapMrvSubscriber&) = delete;
    ~MapMrvSubscriber() override { closed = true; }

    // Stores a freshly decoded binding, held by nobody else (a std::unique_ptr converts),
    // in place of the value with the same key. Takes entities after `close()` too.
    void newData(std::shared_ptr<ST> value) {
        std::shared_ptr<ST> replaced;  // released after the mutex
        std::lock_guard<std::mutex> lock(valuesMutex);
        // Without a key every value is of the one stream: only the newest is kept (the
        // store holds at most one then), so nothing grows and nothing is compared.
        auto it = value->hasKey() ? values.find(value) : values.begin();
        if (it == values.end()) {
            values.insert(std::move(value));
            return;
        }
        // The replaced value's node takes the new one: a sample allocates no node.
        auto node = values.extract(it);
        replaced = std::move(node.value());
        node.value() = std::move(value);
        values.insert(std::move(node));
    }

    // Sleeps the whole timeout, then returns the stored values themselves (shared, not copied).
    std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) override {
        if (closed) throw IllegalStateException("WobMrvSubscriber already closed");
        if (timeout.count() < 0) throw TovException("negative timeout given to Mrv subscriber readMostRecent");
        if (timeout.count() > 0) std::this_thread::sleep_for(timeout);
        std::lock_guard<std::mutex> lock(valuesMutex);
        return std::vector<std::shared_ptr<T>>(values.begin(), values.end());
    }

    void close() override { closed = true; }

private:
    std::mutex valuesMutex;
    std::atomic<bool> closed{false};
    std::unordered_set<std::shared_ptr<ST>, STHash, STEqual> values;
};

}  // namespace qor::tov::ps::queue
