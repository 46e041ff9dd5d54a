#pragma once
// Entities that one thread decodes (a transport core's, a client's reply executor) and
// the application lets go of on its own threads. Memory allocated on one thread and freed
// on another never comes back into either thread's cache, so an entity that nobody holds
// any more is not freed but comes back here whole: its object, the control block of its
// shared pointer and the storage its fields have grown. The next decode of the same type
// on the same thread fills it again.
//
// An entity handed out is new to everyone who sees it: it is filled again only once its
// last shared and weak reference are gone, and it must then be filled completely (a
// decode, CopyFrom). A binding's state is its own message, `m_message`: it must still
// hold it alone to be taken back. Other types (a decoded reply) have all their state in
// themselves and tell what they hold beyond their own object (`heldBytes()`, `trim()`).
//
// What comes back is measured then, once per entity, whoever filled or grew it (protobuf's
// Clear() and a decode into it keep string capacity and cleared repeated elements, so an
// entity that was large once stays large): one over kMaxBytes is freed, and so is one
// that would take the thread's idle entities of its type past kMaxIdleBytes.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

namespace qor::tov::wob::detail::binding {

// What idle entities age by: a coarse monotonic clock (a few milliseconds), read once per
// take and per return, which costs a few nanoseconds where the precise clock costs twenty.
struct CoarseClock {
    static std::chrono::nanoseconds now() noexcept {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    }
};

template <class E, class Clock = CoarseClock>
class EntityRecycler {
    struct Slot;

public:
    // What one thread keeps idle of each type, on its own list and on the list of those
    // that came back, together: entities up to kMaxIdleBytes, each counted as its slot
    // and what it held beyond its object when it came back (enough for the samples that
    // many subscribers of one transport have in their queues). One that held more than
    // kMaxBytes beyond its object is freed (or trimmed, where its type can).
    static constexpr std::size_t kMaxIdleBytes = std::size_t{1} << 20;
    static constexpr std::size_t kMaxBytes = 4096;
    // Entities that lay idle all this while, and what comes back after the thread has
    // taken none for this long, are freed: a quiet type does not keep a burst's peak.
    static constexpr std::chrono::nanoseconds kMaxIdleAge = std::chrono::seconds(1);

    // A share in one thread's recycler of E, held by what decodes on that thread (a
    // subscriber, a client engine): the recycler keeps its idle entities while a share is
    // held and frees them when the last one goes, on whichever thread lets go of it. The
    // share is taken at the first take(), on the thread that takes.
    class User {
    public:
        User() noexcept = default;

        // An entity to fill: one that came back, or a new one. From the calling thread's
        // recycler (a share taken on another thread moves to it); on a thread that is
        // ending, a plain new one.
        std::shared_ptr<E> take() {
            if (!recycler || recycler->home != std::this_thread::get_id()) {
                *this = use();
                if (!recycler) return std::make_shared<E>();
            }
            return recycler->takeHere();
        }
        // Gives up the share, on any thread.
        void reset() noexcept { recycler.reset(); }

    private:
        friend class EntityRecycler;
        explicit User(std::shared_ptr<EntityRecycler> recycler_) noexcept : recycler(std::move(recycler_)) {}
        std::shared_ptr<EntityRecycler> recycler;
    };

    // An entity to fill from a share that the calling thread holds until it ends: for
    // threads that end with what decodes on them (a client's reply executor).
    static std::shared_ptr<E> take() {
        ThreadState* state = threadState();
        if (state == nullptr) return std::make_shared<E>();
        return state->own.take();
    }

    // What the calling thread's recycler of E keeps idle, as it counts it; 0 when it has
    // none.
    static std::size_t keptBytes() noexcept {
        ThreadState* state = threadState();
        if (state == nullptr) return 0;
        auto recycler = state->current.lock();
        return recycler ? recycler->returns->kept.load(std::memory_order_relaxed) - recycler->takenUncounted : 0;
    }

    EntityRecycler(const EntityRecycler&) = delete;
    EntityRecycler& operator=(const EntityRecycler&) = delete;
    ~EntityRecycler() {
        destroy(returns->head.exchange(closed(), std::memory_order_acquire));
        destroy(idle);
        release(returns);
    }

private:
    // Where entities come back to from any thread. It outlives the recycler: the recycler
    // and every slot in existence each hold one reference.
    struct Returns {
        std::atomic<Slot*> head{nullptr};  // closed() once the recycler has gone
        // What the idle list and this list hold together, counted against kMaxIdleBytes.
        std::atomic<std::size_t> kept{0};
        // When the recycler's thread last took an entity (Clock, in nanoseconds).
        std::atomic<std::int64_t> lastTake{0};
        std::atomic<long> references{1};
    };

    // The control block of a shared pointer made with Deleter and Allocator below.
    static constexpr std::size_t kControlBlockBytes = 64;

    struct Slot {
        explicit Slot(Returns* returns_) : returns(returns_) {}
        E entity;
        alignas(std::max_align_t) unsigned char controlBlock[kControlBlockBytes];
        Returns* returns;
        Slot* next = nullptr;
        std::size_t cost = 0;  // what it counts against the budget while idle
    };

    // Nothing to do when the last shared reference goes: the slot comes back once the
    // control block goes too (the last weak reference).
    struct Deleter {
        void operator()(E*) const noexcept {}
    };

    // Builds the control block in the slot, and gives the slot back when it goes.
    template <class T>
    struct Allocator {
        using value_type = T;
        Slot* slot;
        explicit Allocator(Slot* s) noexcept : slot(s) {}
        template <class U>
        Allocator(const Allocator<U>& other) noexcept : slot(other.slot) {}
        T* allocate(std::size_t n) {
            static_assert(sizeof(T) <= kControlBlockBytes && alignof(T) <= alignof(std::max_align_t),
                          "the control block does not fit its slot");
            if (n != 1) throw std::bad_alloc();
            return reinterpret_cast<T*>(slot->controlBlock);
        }
        void deallocate(T*, std::size_t) noexcept { giveBack(slot); }
        template <class U>
        bool operator==(const Allocator<U>& other) const noexcept {
            return slot == other.slot;
        }
        template <class U>
        bool operator!=(const Allocator<U>& other) const noexcept {
            return slot != other.slot;
        }
    };

    // The thread's recycler of E while a share of it is held, and the thread's own share.
    struct ThreadState {
        explicit ThreadState(bool& alive_) : alive(alive_) { alive = true; }
        ~ThreadState() { alive = false; }
        bool& alive;
        std::weak_ptr<EntityRecycler> current;
        User own;  // for take() without a share of the caller's
    };

    static ThreadState* threadState() noexcept {
        // Trivially destructible, so it still reads false once `state` is gone.
        static thread_local bool alive = false;
        static thread_local ThreadState state(alive);
        return alive ? &state : nullptr;
    }

    // A share in the calling thread's recycler, made when the thread has none; none on a
    // thread that is ending.
    static User use() {
        ThreadState* state = threadState();
        if (state == nullptr) return User();
        std::shared_ptr<EntityRecycler> recycler = state->current.lock();
        if (!recycler) {
            recycler.reset(new EntityRecycler());
            state->current = recycler;
        }
        return User(std::move(recycler));
    }

    // Marks the end of the return list once the recycler has gone.
    static Slot* closed() noexcept { return reinterpret_cast<Slot*>(alignof(Slot)); }

    EntityRecycler() : returns(new Returns()), home(std::this_thread::get_id()) {}

    std::shared_ptr<E> takeHere() {
        const std::chrono::nanoseconds now = Clock::now();
        if (now != lastTake) {
            lastTake = now;
            returns->lastTake.store(now.count(), std::memory_order_relaxed);
        }
        if (now >= nextAgeCheck) freeUnused(now);
        if (idle == nullptr) collectReturns();
        Slot* slot = idle;
        if (slot != nullptr) {
            idle = slot->next;
            if (--idleCount < lowWater) lowWater = idleCount;
            takenUncounted += slot->cost;
            if (takenUncounted >= kCountLag) countTaken();
        } else {
            slot = new Slot(returns);
            returns->references.fetch_add(1, std::memory_order_relaxed);
        }
        return std::shared_ptr<E>(&slot->entity, Deleter(), Allocator<E>(slot));
    }

    // The count that returns are held against trails the thread's takes by up to kCountLag
    // (so it errs on the side of keeping less): a take then seldom touches what returning
    // threads write.
    static constexpr std::size_t kCountLag = 16 << 10;
    void countTaken() noexcept {
        if (takenUncounted == 0) return;
        returns->kept.fetch_sub(takenUncounted, std::memory_order_relaxed);
        takenUncounted = 0;
    }

    // Takes over what came back since the last look (its cost is counted already).
    void collectReturns() {
        countTaken();
        Slot* back = returns->head.exchange(nullptr, std::memory_order_acquire);
        while (back != nullptr) {
            Slot* next = back->next;
            back->next = idle;
            idle = back;
            ++idleCount;
            back = next;
        }
    }

    // Frees the entities that have lain idle since the last look: the bottom of the list,
    // as many as it never went below.
    void freeUnused(std::chrono::nanoseconds now) noexcept {
        Slot** link = &idle;
        for (std::size_t i = lowWater; i < idleCount; ++i) link = &(*link)->next;
        Slot* unused = *link;
        *link = nullptr;
        while (unused != nullptr) {
            Slot* next = unused->next;
            takenUncounted += unused->cost;
            destroy(unused, false);
            unused = next;
        }
        idleCount -= lowWater;
        lowWater = idleCount;
        nextAgeCheck = now + kMaxIdleAge;
        countTaken();
    }

    // From the thread that lets go of the entity's last reference.
    static void giveBack(Slot* slot) noexcept {
        Returns* returns = slot->returns;
        if (!heldAlone(slot->entity, 0) || returns->head.load(std::memory_order_relaxed) == closed() ||
            Clock::now().count() - returns->lastTake.load(std::memory_order_relaxed) > kMaxIdleAge.count()) {
            destroy(slot, false);
            return;
        }
        std::size_t held = heldBytes(slot->entity, 0);
        if (held > kMaxBytes) {
            if (!trim(slot->entity, 0)) {
                destroy(slot, false);
                return;
            }
            held = heldBytes(slot->entity, 0);
        }
        const std::size_t cost = sizeof(Slot) + held;
        if (returns->kept.fetch_add(cost, std::memory_order_relaxed) + cost > kMaxIdleBytes) {
            returns->kept.fetch_sub(cost, std::memory_order_relaxed);
            destroy(slot, false);
            return;
        }
        slot->cost = cost;
        Slot* head = returns->head.load(std::memory_order_relaxed);
        do {
            if (head == closed()) {
                destroy(slot, false);
                return;
            }
            slot->next = head;
        } while (
            !returns->head.compare_exchange_weak(head, slot, std::memory_order_release, std::memory_order_relaxed));
    }

    // What an entity holds beyond its own object: a binding's message (a walk over its
    // fields, taken once per entity as it comes back), or what the type tells.
    template <class T>
    static auto heldBytes(const T& entity, int)
        -> decltype(static_cast<std::size_t>(entity.m_message->SpaceUsedLong())) {
        return static_cast<std::size_t>(entity.m_message->SpaceUsedLong());
    }
    template <class T>
    static auto heldBytes(const T& entity, long) -> decltype(static_cast<std::size_t>(entity.heldBytes())) {
        return static_cast<std::size_t>(entity.heldBytes());
    }
    template <class T>
    static auto trim(T& entity, int) -> decltype(entity.trim(), bool()) {
        entity.trim();
        return true;
    }
    template <class T>
    static bool trim(T&, long) {
        return false;
    }

    template <class T>
    static auto heldAlone(const T& entity, int) -> decltype(entity.m_message.use_count() == 1) {
        return entity.m_message.use_count() == 1;
    }
    template <class T>
    static bool heldAlone(const T&, long) {
        return true;
    }

    // One slot (`all` false) or a whole list of them.
    static void destroy(Slot* slot, bool all = true) noexcept {
        while (slot != nullptr && slot != closed()) {
            Slot* next = all ? slot->next : nullptr;
            Returns* returns = slot->returns;
            delete slot;
            release(returns);
            slot = next;
        }
    }
    static void release(Returns* returns) noexcept {
        if (returns->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete returns;
    }

    Returns* returns;
    const std::thread::id home;  // the only thread that takes from it
    // Touched on `home` only, and by the destructor once the last share has gone.
    Slot* idle = nullptr;  // this thread's own list
    std::size_t idleCount = 0;
    std::size_t lowWater = 0;        // the fewest on `idle` since the last look at ages
    std::size_t takenUncounted = 0;  // the cost of what went off the lists, not yet off `kept`
    std::chrono::nanoseconds lastTake{0};
    std::chrono::nanoseconds nextAgeCheck{0};
};

}  // namespace qor::tov::wob::detail::binding
