#pragma once
// Listeners that are called together on a notification. Adding or removing one never
// waits for a running notification: changes are recorded and applied when the next
// notification starts, so the set never changes under a walk.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace qor::tov::rr::details {

template <class F>
class NotificationQueue : public std::enable_shared_from_this<NotificationQueue<F>> {
public:
    NotificationQueue() = default;
    NotificationQueue(const NotificationQueue&) = delete;
    NotificationQueue& operator=(const NotificationQueue&) = delete;
    virtual ~NotificationQueue() = default;

    // Registers `listener`; it is called from the next notification on. The remover
    // withdraws it; calling the remover again, or after the queue is gone, does nothing.
    std::function<void()> add(F listener) {
        std::lock_guard<std::recursive_mutex> lock(changesMutex);
        // Room for this listener's removal, so that a remover normally appends
        // without allocating.
        pendingRemovals.reserve(pendingRemovals.size() + 1);
        // Keys count up and are never reused: a key held by a stale remover can
        // never name a listener added later.
        const Key key = nextKey++;
        pendingAdds.emplace(key, std::make_unique<F>(std::move(listener)));
        std::weak_ptr<NotificationQueue> weakSelf = this->shared_from_this();
        return [weakSelf, key]() {
            if (auto self = weakSelf.lock()) {
                self->remove(key);
            }
        };
    }

    // Applies the recorded changes, then calls `visitor(listener)` for each listener in
    // force, in the order of registration. What a call throws is swallowed.
    template <class Visitor>
    void visit(Visitor&& visitor) {
        {
            std::scoped_lock lock(changesMutex, listenersMutex);
            // A listener that notifies again must not have the map it is being
            // called from changed under it.
            if (visiting == 0) {
                applyChanges();
            }
        }
        std::lock_guard<std::recursive_mutex> lock(listenersMutex);
        ++visiting;
        for (auto& entry : activeListeners) {
            if (clearRequested) {
                break;
            }
            try {
                visitor(*entry.second);
            } catch (...) {
                // One failing listener must not keep the others from hearing the news.
            }
        }
        if (--visiting == 0 && clearRequested) {
            clearRequested = false;
            activeListeners.clear();
        }
    }

protected:
    // Drops every listener and change. From inside a notification the walk stops and
    // the listeners are destroyed once it has ended, not under the running call.
    void clearAll() {
        std::scoped_lock lock(changesMutex, listenersMutex);
        pendingAdds.clear();
        pendingRemovals.clear();
        if (visiting > 0) {
            clearRequested = true;
        } else {
            activeListeners.clear();
        }
    }

private:
    using Key = std::uint64_t;

    void remove(Key key) {
        std::lock_guard<std::recursive_mutex> lock(changesMutex);
        // A listener that never came into force is destroyed here and never called.
        if (pendingAdds.erase(key) == 0) {
            pendingRemovals.push_back(key);
        }
    }

    // Caller holds both mutexes.
    void applyChanges() {
        activeListeners.merge(pendingAdds);
        while (!pendingRemovals.empty()) {
            activeListeners.erase(pendingRemovals.back());
            pendingRemovals.pop_back();
        }
    }

    std::recursive_mutex listenersMutex;  // held while listeners are called
    std::recursive_mutex changesMutex;    // guards the pending changes and nextKey
    std::map<Key, std::unique_ptr<F>> pendingAdds;
    std::map<Key, std::unique_ptr<F>> activeListeners;
    std::vector<Key> pendingRemovals;
    Key nextKey = 0;
    int visiting = 0;             // nesting depth of walks; under listenersMutex
    bool clearRequested = false;  // under listenersMutex
};

}  // namespace qor::tov::rr::details
