#pragma once
// The sample queue behind every subscriber: takes received samples in, drops those too
// late for the latency or deadline, offers each to waiting reads and polls and to
// asynchronous subscriptions, queues the rest within its limits, and hands them out
// through reads, filtered reads, polls and callbacks.
//
// Locks: `dataMutex` (queue, maps, `lastTimestampMs`), then `subscriptionMutex` (taken
// while a new sample is offered), then `stateMutex` (`closed` and the waiting calls),
// then the private mutex of a waiting call, then that of a synchronous callback.
// Application callbacks run under `dataMutex`, except those that a waiting poll runs for
// samples it was handed; from there they may call `close()` and `createDataEntity()` of
// the same engine and close its subscription handles. Every other operation of the
// engine refuses such a call with `IllegalStateException` instead of waiting for a
// mutex that its own thread holds.
//
// `close()` ends the waiting reads and polls: they return at once with what they have.
// A poll runs the callbacks of the samples it was already handed, also when its time-out
// or a close ends its wait; so it can return later than its time-out by those callbacks.
// It does not hand them back: in the queue they would come after samples that arrived
// later, could be dropped by the queue's limits (the intake kept them), and would not
// reach the reads already waiting, which take only new samples.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qor/tov/ps/Subscriber.h"
#include "qor/tov/ps/qos/QoS.h"
#include "qor/tov/util/TovUtil.h"
#include "tov/TovException.h"
#include "tov/ps/queue/DataEventImpl.h"
#include "tov/ps/queue/InstanceQueue.h"
#include "tov/ps/queue/NoopLoanedDataEntityImpl.h"
#include "tov/ps/queue/detail/DataEventPredicate.h"
#include "tov/ps/queue/detail/EntityCast.h"
#include "tov/ps/queue/detail/QueuedSubscription.h"
#include "tov/ps/queue/detail/SaturatingTime.h"

namespace qor::tov::ps::queue::detail {

// Instance keys have no hash of their own: every key falls into one bucket and lookups
// compare keys with `keyEquals`.
template <class T, class ST>
struct STHash {
    std::size_t operator()(const std::unique_ptr<T>& key) const {
        obtainImpl<T, ST>(*key);
        return 0;
    }
};

template <class T, class ST>
struct STEqual {
    bool operator()(const std::unique_ptr<T>& wanted, const std::unique_ptr<T>& stored) const {
        const ST& left = obtainImpl<T, ST>(*wanted);
        return left.keyEquals(obtainImpl<T, ST>(*stored));
    }
};

template <class T, class ST>
class QueuedSubscriberImpl : public Subscriber<T>, public std::enable_shared_from_this<QueuedSubscriberImpl<T, ST>> {
public:
    using QoSList = std::vector<std::shared_ptr<qos::QoS>>;
    using EventCallback = typename Subscriber<T>::EventCallback;
    using Notifier = typename Subscriber<T>::Notifier;

    // Must be owned by a `std::shared_ptr` before `subscribe` or `subscribeAsync`: the
    // handles refer to the engine through its weak self-reference.
    QueuedSubscriberImpl(const QoSList& qos, int maxSamples_, int maxSamplesPerInstance_)
        : maxSamples(maxSamples_),
          maxSamplesPerInstance(maxSamplesPerInstance_),
          maxQueueSize(static_cast<std::uint64_t>(maxSamples_)) {
        if (maxSamples_ < 1) throw std::invalid_argument("maxSamples < 1");
        if (maxSamplesPerInstance_ < 1) throw std::invalid_argument("maxSamplesPerInstance < 1");
        for (const auto& q : qos) {
            if (!q) continue;
            // An object that were both counts as a latency.
            if (auto* latency = dynamic_cast<const qos::Latency*>(q.get())) {
                latencyMs = static_cast<long>(latency->getDuration().count());
            } else if (auto* deadline = dynamic_cast<const qos::Deadline*>(q.get())) {
                deadlineMs = static_cast<long>(deadline->getDuration().count());
            }
        }
    }
    QueuedSubscriberImpl(const QueuedSubscriberImpl&) = delete;
    QueuedSubscriberImpl& operator=(const QueuedSubscriberImpl&) = delete;
    ~QueuedSubscriberImpl() override = default;

    std::shared_ptr<T> createDataEntity() override {
        stateCheck();
        return std::make_shared<ST>();
    }

    // Refuses later calls and ends the waiting reads and polls; the intake and the
    // subscriptions go on. Takes no other engine lock, so a callback may call it.
    void close() override {
        std::lock_guard<std::mutex> lock(stateMutex);
        closed = true;
        for (WaitingCall* call : waitingCalls) call->end();
    }

    void stateCheck() {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (closed) throw IllegalStateException("Subscriber already closed");
    }

    // Refuses an operation that takes `dataMutex` when it comes from a callback that this
    // engine runs with that mutex held: the call would wait for its own thread.
    void callbackCheck() const {
        if (callbackThread.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
            throw IllegalStateException("Subscriber operation not allowed inside its own callback");
        }
    }

    // ---- Intake --------------------------------------------------------------

    // One received sample: `sourceTimestamp` in seconds since the epoch, `alive` 0 for a
    // disposal, `nowMs` the wall-clock receive time. `data` is the sample's own entity,
    // held by nobody else (a std::unique_ptr converts).
    void newData(std::shared_ptr<T> data, double sourceTimestamp, long alive, long nowMs) {
        std::lock_guard<std::mutex> lock(dataMutex);
        CallbackScope callbacks(*this);
        std::optional<InstanceState> state;
        InstanceEvent event;
        if (alive != 0) {
            state = ALIVE;
            event = lastTimestampMs != 0 ? INSTANCE_UPDATED : INSTANCE_CREATED;
            if (!data) {
                addToQueue(nullptr, sourceTimestamp, true, state, event, nullptr, nowMs);
                return;
            }
        } else {
            if (!data) {
                disposeAll(nowMs);
                return;
            }
            state = NOT_ALIVE;
            event = INSTANCE_DISPOSED;
        }
        std::shared_ptr<InstanceQueue<T, ST>> instance;
        if (data->hasKey()) {
            instance = instanceOf(*data, alive, event);
            state.reset();
        }
        const long ts = util::timestampFromDouble(sourceTimestamp);
        // Recorded before the drop tests: a dropped sample still counts as seen.
        lastTimestampMs = ts;
        if (latencyMs != 0 && saturatingSub(nowMs, ts) > latencyMs) return;
        if (deadlineMs != 0 && saturatingAdd(ts, deadlineMs) < nowMs) return;
        addToQueue(std::move(data), sourceTimestamp, true, state, event, instance, nowMs);
    }

    // Wraps the sample in a data event, offers it to the predicates in identifier order
    // and queues it unless one took it. Called with `dataMutex` held.
    void addToQueue(std::shared_ptr<T> data, double sourceTimestamp, bool validData, std::optional<InstanceState> state,
                    InstanceEvent event, const std::shared_ptr<InstanceQueue<T, ST>>& instance, long nowMs) {
        auto record = std::make_shared<Event>(std::move(data), sourceTimestamp, validData, state, event, instance);
        int result = NO_MATCH;
        {
            std::lock_guard<std::mutex> lock(subscriptionMutex);
            const std::shared_ptr<DataEvent<T>> offered = record;
            for (auto it = predicates.begin(); it != predicates.end(); ++it) {
                result = it->second->matchAndProcess(offered);
                if (result == NO_MATCH) continue;
                if (result == CONSUMED_DONE_REMOVE) predicates.erase(it);
                break;
            }
        }
        eraseClosedInCallback();
        if (result != NO_MATCH && result != MATCH_KEEP) return;
        purgeExpired(nowMs);
        if (queue.size() >= maxQueueSize) return;
        if (instance && instance->events.size() >= static_cast<std::uint64_t>(instance->maxSamples)) return;
        record->queuePosition = queue.insert(queue.end(), record);
        if (instance) record->instanceQueuePosition = instance->events.insert(instance->events.end(), record);
    }

    // Offers the queued events, oldest first, to one predicate. Called with `dataMutex` held.
    void internalReadQueue(DataEventPredicate<T, ST>& predicate) {
        for (auto it = queue.begin(); it != queue.end();) {
            switch (predicate.matchAndProcess(*it)) {
                case MATCH_KEEP:
                    return;
                case CONSUMED:
                    // Only a match runs a callback; one that closed a handle is not called
                    // again on this walk (the walks that end leave that to `CallbackScope`).
                    eraseClosedInCallback();
                    it = unlink(it);
                    break;
                case CONSUMED_DONE:
                    unlink(it);
                    return;
                default:
                    ++it;
            }
        }
    }

    // ---- Direct reads --------------------------------------------------------

    std::vector<std::shared_ptr<T>> read(unsigned long n) override {
        stateCheck();
        callbackCheck();
        const std::uint64_t limit = n == 0 ? std::numeric_limits<std::uint64_t>::max() : n;
        std::lock_guard<std::mutex> lock(dataMutex);
        purgeExpired(util::currentTimeMillis());
        const std::uint64_t wanted = std::min<std::uint64_t>(limit, queue.size());
        std::vector<std::shared_ptr<T>> result;
        if (wanted == 0) return result;
        result.reserve(wanted);
        // Events without valid data are taken out and dropped, not counted.
        for (auto it = queue.begin(); it != queue.end() && result.size() < wanted;) {
            if ((*it)->hasValidData()) result.push_back((*it)->getData());
            it = unlink(it);
        }
        return result;
    }

    std::shared_ptr<T> readInstance(const T& instance) override { return takeInstance(instance, nullptr); }

    bool readInstance(const T& instance, T& out) override {
        std::shared_ptr<T> sample = takeInstance(instance, &out);
        if (!sample) return false;
        obtainNonConstImpl<T, ST>(out).copy(*sample);
        return true;
    }

    std::shared_ptr<LoanedDataEntity<T>> loanedRead() override {
        std::vector<std::shared_ptr<T>> samples = this->read(1);
        if (samples.empty()) return nullptr;
        return std::make_shared<NoopLoanedDataEntityImpl<T, ST>>(std::move(samples.front()));
    }

    std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) override {
        std::shared_ptr<T> sample = this->readInstance(instance);
        if (!sample) return nullptr;
        return std::make_shared<NoopLoanedDataEntityImpl<T, ST>>(std::move(sample));
    }

    // ---- Filtered reads ------------------------------------------------------

    std::uint64_t readDataEvents(const DataEventFilter<T>& filter, std::vector<std::shared_ptr<DataEvent<T>>>& events,
                                 unsigned long n, const std::chrono::milliseconds& timeout) override {
        stateCheck();
        callbackCheck();
        if (timeout.count() < 0) throw TovException("negative timeout given to readDataEvents");
        checkFilterInstance(filter);
        std::atomic<std::uint64_t> taken{0};
        WaitingCall call;
        std::unique_lock<std::mutex> data(dataMutex);
        purgeExpired(util::currentTimeMillis());
        {
            DataEventPredicateReadEvents<T, ST> scan(filter, events, n, taken, call.mutex, call.condition);
            internalReadQueue(scan);
        }
        if ((n != 0 && taken.load() == n) || timeout.count() == 0) return taken.load();

        const std::string id = util::newUUID();
        predicates[id] = std::make_shared<DataEventPredicateReadEventsListener<T, ST>>(filter, events, n, taken,
                                                                                       call.mutex, call.condition);
        data.unlock();
        // The listener refers to this call's locals: it leaves `predicates` on every way out.
        ErasePredicateOnExit erase{*this, id};
        {
            EnrolledWait enrolled(*this, call);
            std::unique_lock<std::mutex> wait(call.mutex);
            const auto deadline = steadyDeadline(std::chrono::steady_clock::now(), timeout);
            call.condition.wait_until(wait, deadline, [&] { return call.ended || (n != 0 && taken.load() >= n); });
        }
        erase.now();
        return taken.load();
    }

    // ---- Synchronous subscriptions and polling -------------------------------

    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter, EventCallback callback) override {
        stateCheck();
        callbackCheck();
        ownershipCheck();
        checkFilterInstance(filter);
        std::lock_guard<std::mutex> lock(dataMutex);
        filterCheck(filter);
        std::string id = util::newUUID();
        auto slot = std::make_shared<SyncCallbackSlot<T>>(std::move(callback));
        syncSubscriptions.emplace(id, std::make_tuple(id, filter, slot));
        return makeHandle<SyncQueuedSubscription<T, ST>>(syncSubscriptions, id, std::move(slot));
    }

    // Refuses a filter that overlaps a synchronous subscription's, or that selects every
    // sample while anything is registered. Called with `dataMutex` held.
    void filterCheck(const DataEventFilter<T>& filter) {
        if (syncSubscriptions.empty() && predicates.empty()) return;
        if (!filter.instance && filter.instanceState == ANY_STATE && filter.instanceEvents.size() == 3) {
            throw std::runtime_error("filter intersection");
        }
        for (const auto& [id, entry] : syncSubscriptions) {
            if (overlaps(filter, std::get<1>(entry))) throw std::runtime_error("filter intersection");
        }
        for (const auto& [id, predicate] : predicates) {
            if (auto other = predicate->getFilter(); other && overlaps(filter, *other)) {
                throw std::runtime_error("filter intersection");
            }
        }
    }

    std::uint64_t poll(unsigned long n, const std::chrono::milliseconds& timeout) override {
        stateCheck();
        callbackCheck();
        const auto start = std::chrono::steady_clock::now();
        if (timeout.count() < 0) throw TovException("negative timeout given to poll");
        std::atomic<std::uint64_t> run{0};
        std::unique_lock<std::mutex> data(dataMutex);
        purgeExpired(util::currentTimeMillis());
        {
            CallbackScope callbacks(*this);
            DataEventPredicatePoll<T, ST> scan(n, run, syncSubscriptions, *this);
            internalReadQueue(scan);
        }
        if ((n != 0 && run.load() == n) || timeout.count() == 0) return run.load();

        std::atomic<std::uint64_t> handedOver{run.load()};
        WaitingCall call;
        PendingList<T> pending;
        const std::string id = util::newUUID();
        predicates[id] = std::make_shared<DataEventPredicatePollListener<T, ST>>(
            n, handedOver, syncSubscriptions, *this, call.mutex, call.condition, pending);
        const auto deadline = steadyDeadline(start, timeout);
        data.unlock();
        ErasePredicateOnExit erase{*this, id};
        // Handed over and run, or dropped with the subscription closed meanwhile.
        std::uint64_t settled = run.load();
        auto runPending = [&](typename PendingList<T>::value_type& entry) {
            CallbackMark mark(*this);
            if (std::get<1>(entry)->run(*this, *std::get<0>(entry))) run.fetch_add(1);
            ++settled;
        };
        {
            EnrolledWait enrolled(*this, call);
            while ((n == 0 || settled < n) && std::chrono::steady_clock::now() < deadline) {
                std::unique_lock<std::mutex> wait(call.mutex);
                if (!call.condition.wait_until(wait, deadline, [&] { return call.ended || !pending.empty(); }) ||
                    call.ended) {
                    break;
                }
                auto entry = std::move(pending.front());
                pending.pop_front();
                wait.unlock();
                runPending(entry);
            }
        }
        erase.now();
        // The listener is gone, so the list no longer changes. What it handed over was
        // taken from the stream for this call: run it rather than lose it.
        for (auto& entry : pending) runPending(entry);
        return run.load();
    }

    // ---- Asynchronous subscriptions ------------------------------------------

    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, EventCallback listener) override {
        stateCheck();
        callbackCheck();
        ownershipCheck();
        checkFilterInstance(filter);
        std::shared_ptr<DataEventPredicate<T, ST>> predicate =
            std::make_shared<DataEventPredicateAsyncSubscriptionListener<T, ST>>(filter, std::move(listener), *this);
        std::lock_guard<std::mutex> lock(dataMutex);
        return asyncSubscriptionInternal(filter, predicate);
    }

    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Notifier notifier) override {
        stateCheck();
        callbackCheck();
        ownershipCheck();
        checkFilterInstance(filter);
        std::shared_ptr<DataEventPredicate<T, ST>> predicate =
            std::make_shared<DataEventPredicateAsyncSubscriptionNotifier<T, ST>>(filter, std::move(notifier), *this);
        std::lock_guard<std::mutex> lock(dataMutex);
        return asyncSubscriptionInternal(filter, predicate);
    }

    // Hands the backlog to the predicate, then registers it. Called with `dataMutex` held.
    std::unique_ptr<Subscription> asyncSubscriptionInternal(const DataEventFilter<T>& filter,
                                                            std::shared_ptr<DataEventPredicate<T, ST>>& predicate) {
        std::string id = util::newUUID();
        filterCheck(filter);
        purgeExpired(util::currentTimeMillis());
        {
            CallbackScope callbacks(*this);
            internalReadQueue(*predicate);
        }
        predicates[id] = predicate;
        return makeHandle<AsyncQueuedSubscription<T, ST>>(predicates, id);
    }

private:
    using Event = DataEventImpl<T, ST>;
    using Queue = std::list<std::shared_ptr<Event>>;
    using InstanceMap =
        std::unordered_map<std::unique_ptr<T>, std::shared_ptr<InstanceQueue<T, ST>>, STHash<T, ST>, STEqual<T, ST>>;

    template <class, class>
    friend class QueuedSubscription;
    template <class, class>
    friend class SyncQueuedSubscription;
    template <class, class>
    friend class AsyncQueuedSubscription;

    // Marks a thread while it may run application callbacks of this engine, nested in
    // those of other engines or of this one (a poll in a poll's callback).
    class CallbackMark {
    public:
        explicit CallbackMark(const QueuedSubscriberImpl& engine_) : engine(&engine_), outer(innermost) {
            innermost = this;
        }
        CallbackMark(const CallbackMark&) = delete;
        CallbackMark& operator=(const CallbackMark&) = delete;
        ~CallbackMark() { innermost = outer; }

        static bool isSet(const QueuedSubscriberImpl& engine) {
            for (const CallbackMark* mark = innermost; mark; mark = mark->outer) {
                if (mark->engine == &engine) return true;
            }
            return false;
        }

    private:
        const QueuedSubscriberImpl* engine;
        const CallbackMark* outer;
        static inline thread_local const CallbackMark* innermost = nullptr;
    };

    // Marks the thread that holds `dataMutex` while application callbacks may run on it,
    // so that their calls back into the engine are refused rather than left waiting.
    class CallbackScope {
    public:
        explicit CallbackScope(QueuedSubscriberImpl& engine_) : engine(engine_), mark(engine_) {
            engine_.callbackThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
        }
        CallbackScope(const CallbackScope&) = delete;
        CallbackScope& operator=(const CallbackScope&) = delete;
        ~CallbackScope() {
            engine.eraseClosedInCallback();
            engine.callbackThread.store(std::thread::id(), std::memory_order_relaxed);
        }

    private:
        QueuedSubscriberImpl& engine;
        CallbackMark mark;
    };

    // A waiting readDataEvents or poll as close() finds it: the call's own mutex and
    // condition, which its listener uses too, and whether close() ended the wait.
    struct WaitingCall {
        std::mutex mutex;
        std::condition_variable condition;
        bool ended = false;  // guarded by `mutex`
        void end() {
            std::lock_guard<std::mutex> lock(mutex);
            ended = true;
            condition.notify_all();
        }
    };

    // Enrols a waiting call with close() for as long as it waits; ended at once on an
    // engine closed since the call began.
    class EnrolledWait {
    public:
        EnrolledWait(QueuedSubscriberImpl& engine_, WaitingCall& call_) : engine(engine_), call(call_) {
            std::lock_guard<std::mutex> lock(engine_.stateMutex);
            if (engine_.closed) call_.end();
            engine_.waitingCalls.push_back(&call_);
        }
        EnrolledWait(const EnrolledWait&) = delete;
        EnrolledWait& operator=(const EnrolledWait&) = delete;
        ~EnrolledWait() {
            std::lock_guard<std::mutex> lock(engine.stateMutex);
            auto& calls = engine.waitingCalls;
            calls.erase(std::find(calls.begin(), calls.end(), &call));
        }

    private:
        QueuedSubscriberImpl& engine;
        WaitingCall& call;
    };

    // Erases a waiting call's listener under `dataMutex`, at the latest when the call
    // leaves, before the locals that the listener refers to are gone.
    struct ErasePredicateOnExit {
        QueuedSubscriberImpl& engine;
        const std::string& id;
        bool done = false;
        void now() {
            std::lock_guard<std::mutex> lock(engine.dataMutex);
            engine.predicates.erase(id);
            done = true;
        }
        ~ErasePredicateOnExit() {
            if (!done) now();
        }
    };

    // A handle refers to the engine weakly: one made for an engine that no `shared_ptr`
    // owns could never remove its entry, so such a subscription is refused.
    void ownershipCheck() const {
        if (this->weak_from_this().expired()) throw std::bad_weak_ptr();
    }

    // Removes a subscription's entry for its handle. A callback running under `dataMutex`
    // may close a handle of this engine: its thread holds the mutex already and the entry
    // may be the one running, so the entry goes as soon as that callback has returned.
    template <class Map>
    void eraseEntry(Map QueuedSubscriberImpl::*map, const std::string& id) {
        if (callbackThread.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
            closedInCallback.push_back(id);
            return;
        }
        std::lock_guard<std::mutex> lock(dataMutex);
        (this->*map).erase(id);
    }

    // Identifiers are unique across both maps. Called with `dataMutex` held.
    void eraseClosedInCallback() noexcept {
        if (closedInCallback.empty()) return;
        for (const std::string& id : closedInCallback) {
            predicates.erase(id);
            syncSubscriptions.erase(id);
        }
        closedInCallback.clear();
    }

    // The oldest sample with data of `instance`, taken out of the queue. With `out`, the
    // output entity's type is checked once a sample is found and before it leaves the
    // queue: a foreign `out` costs no sample, and finding nothing tests nothing.
    std::shared_ptr<T> takeInstance(const T& instance, T* out) {
        stateCheck();
        callbackCheck();
        std::lock_guard<std::mutex> lock(dataMutex);
        purgeExpired(util::currentTimeMillis());
        std::unique_ptr<T> key = obtainImpl<T, ST>(instance).clone();
        auto found = instances.find(key);
        if (found == instances.end()) return nullptr;
        auto& events = found->second->events;
        while (!events.empty()) {
            std::shared_ptr<Event> record = events.front();
            if (out && record->hasValidData()) obtainNonConstImpl<T, ST>(*out);
            queue.erase(*record->queuePosition);
            record->queuePosition.reset();
            events.pop_front();
            record->instanceQueuePosition.reset();
            if (!record->hasValidData()) continue;
            if (events.empty()) instances.erase(found);
            return record->getData();
        }
        instances.erase(found);
        return nullptr;
    }

    // A filter instance that is not a binding would make every later test throw on the
    // delivering thread; the caller hears of it instead.
    static void checkFilterInstance(const DataEventFilter<T>& filter) {
        if (filter.instance) obtainImpl<T, ST>(*filter.instance);
    }

    static bool overlaps(const DataEventFilter<T>& f, const DataEventFilter<T>& s) {
        const bool instance = !f.instance || !s.instance || f.instance->keyEquals(*s.instance);
        const bool state =
            f.instanceState == s.instanceState || f.instanceState == ANY_STATE || s.instanceState == ANY_STATE;
        bool events = f.instanceEvents.empty() || s.instanceEvents.empty();
        for (auto it = f.instanceEvents.begin(); !events && it != f.instanceEvents.end(); ++it) {
            events = s.instanceEvents.count(*it) != 0;
        }
        return instance && state && events;
    }

    // Whether this thread runs an application callback of this engine now: closing a
    // subscription there does not wait for its callback's runs on other threads.
    bool runsCallbackHere() const { return CallbackMark::isSet(*this); }

    // The entry is stored already; a handle that cannot be made must not leave it behind.
    template <class Handle, class Map, class... More>
    std::unique_ptr<Subscription> makeHandle(Map& map, const std::string& id, More&&... more) {
        try {
            return std::make_unique<Handle>(id, this->weak_from_this(), std::forward<More>(more)...);
        } catch (...) {
            map.erase(id);
            throw;
        }
    }

    // The instance queue of a keyed sample, made on its first sample; sets the instance's
    // alive value and decides the event. Every type test comes before any change.
    std::shared_ptr<InstanceQueue<T, ST>> instanceOf(const T& data, long alive, InstanceEvent& event) {
        std::unique_ptr<T> key = obtainImpl<T, ST>(data).cloneKey();
        auto found = instances.find(key);
        if (found != instances.end()) {
            const long previous = found->second->alive;
            found->second->alive = alive;
            event = alive == 0 ? INSTANCE_DISPOSED : alive == previous ? INSTANCE_UPDATED : INSTANCE_CREATED;
            return found->second;
        }
        auto instance = std::make_shared<InstanceQueue<T, ST>>(maxSamplesPerInstance, alive, data.cloneKey());
        instances.emplace(std::move(key), instance);
        event = alive == 0 ? INSTANCE_DISPOSED : INSTANCE_CREATED;
        return instance;
    }

    // Alive value 0 without data: a disposal notice per known instance, or one for the
    // keyless stream once it has seen a sample.
    void disposeAll(long nowMs) {
        if (!instances.empty()) {
            for (auto& [key, instance] : instances) {
                instance->alive = 0;
                addToQueue(instance->key->cloneKey(), 0.0, false, std::nullopt, INSTANCE_DISPOSED, instance, nowMs);
            }
        } else if (lastTimestampMs != 0) {
            addToQueue(nullptr, 0.0, false, NOT_ALIVE, INSTANCE_DISPOSED, nullptr, nowMs);
        }
        lastTimestampMs = 0;
    }

    // Drops the events at the head whose source time is older than the deadline allows.
    // The queue keeps arrival order, so it stops at the first event still in time (or
    // whose time is not a number).
    void purgeExpired(long nowMs) {
        if (deadlineMs == 0) return;
        const double limit = util::timestampToDouble(saturatingSub(nowMs, deadlineMs));
        while (!queue.empty() && limit > queue.front()->sourceTimestamp) unlink(queue.begin());
    }

    typename Queue::iterator unlink(typename Queue::iterator position) {
        (*position)->queuePosition.reset();
        (*position)->removeFromInstanceQueue();
        return queue.erase(position);
    }

    // Written only by the constructor.
    const int maxSamples;
    const int maxSamplesPerInstance;
    long latencyMs = 0;
    long deadlineMs = 0;
    long lastTimestampMs = 0;
    const std::uint64_t maxQueueSize;
    std::mutex stateMutex;
    bool closed = false;
    std::vector<WaitingCall*> waitingCalls;  // guarded by `stateMutex`
    InstanceMap instances;
    std::mutex dataMutex;
    Queue queue;
    std::mutex subscriptionMutex;
    std::map<std::string, std::shared_ptr<DataEventPredicate<T, ST>>> predicates;
    SyncSubscriptionMap<T> syncSubscriptions;
    // The thread inside a `CallbackScope`, else none. Only a thread that set it can find
    // its own id here, so relaxed accesses suffice.
    std::atomic<std::thread::id> callbackThread{};
    // Handles closed by such callbacks, whose entries wait for the callback to return.
    std::vector<std::string> closedInCallback;  // guarded by `dataMutex`
};

}  // namespace qor::tov::ps::queue::detail
