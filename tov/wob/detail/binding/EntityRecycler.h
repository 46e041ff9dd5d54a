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
// themselves.
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

namespace qor::tov::wob::detail::binding {

template <class E>
class EntityRecycler {
    struct Slot;

public:
    // What one thread keeps of each type: idle entities up to a budget (each counts its
    // own size and the largest encoding it has held, which its fields' storage follows),
    // enough for the samples that many subscribers of one transport have in their queues;
    // an entity that has held a larger encoding than kMaxBytes is freed.
    static constexpr std::size_t kMaxIdleBytes = std::size_t{1} << 20;
    static constexpr std::size_t kMaxBytes = 4096;

    // An entity to fill with the content of an encoding of `bytes` bytes: one that came
    // back, or a new one. On the calling thread's recycler; on a thread whose recycler is
    // gone already (ending), a plain new one.
    static std::shared_ptr<E> take(std::size_t bytes) {
        EntityRecycler* local = threadRecycler();
        if (local == nullptr) return std::make_shared<E>();
        return local->takeHere(bytes);
    }

    EntityRecycler(const EntityRecycler&) = delete;
    EntityRecycler& operator=(const EntityRecycler&) = delete;

private:
    // Where entities come back to from any thread. It outlives the thread: the thread's
    // recycler and every slot in existence each hold one reference.
    struct Returns {
        std::atomic<Slot*> head{nullptr};  // kClosed once the thread has gone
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
        std::size_t largest = 0;  // the largest encoding it has held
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

    // Marks the end of the return list once the thread has gone.
    static Slot* closed() noexcept { return reinterpret_cast<Slot*>(alignof(Slot)); }

    explicit EntityRecycler(bool& alive_) : returns(new Returns()), alive(alive_) { alive = true; }
    ~EntityRecycler() {
        alive = false;
        destroy(returns->head.exchange(closed(), std::memory_order_acquire));
        destroy(idle);
        release(returns);
    }

    static EntityRecycler* threadRecycler() {
        // Trivially destructible, so it still reads false once `recycler` is gone.
        static thread_local bool alive = false;
        static thread_local EntityRecycler recycler(alive);
        return alive ? &recycler : nullptr;
    }

    std::shared_ptr<E> takeHere(std::size_t bytes) {
        if (idle == nullptr) collectReturns();
        Slot* slot = idle;
        if (slot != nullptr) {
            idle = slot->next;
            idleBytes -= cost(*slot);
        } else {
            slot = new Slot(returns);
            returns->references.fetch_add(1, std::memory_order_relaxed);
        }
        if (bytes > slot->largest) slot->largest = bytes;
        return std::shared_ptr<E>(&slot->entity, Deleter(), Allocator<E>(slot));
    }

    // Takes over what came back since the last look, within the budget.
    void collectReturns() {
        Slot* back = returns->head.exchange(nullptr, std::memory_order_acquire);
        while (back != nullptr) {
            Slot* next = back->next;
            if (idleBytes + cost(*back) <= kMaxIdleBytes) {
                back->next = idle;
                idle = back;
                idleBytes += cost(*back);
            } else {
                destroy(back, false);
            }
            back = next;
        }
    }

    // From the thread that lets go of the entity's last reference.
    static void giveBack(Slot* slot) noexcept {
        if (slot->largest > kMaxBytes || !heldAlone(slot->entity, 0)) {
            destroy(slot, false);
            return;
        }
        Returns* returns = slot->returns;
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

    static std::size_t cost(const Slot& slot) noexcept { return sizeof(Slot) + slot.largest; }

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
    bool& alive;
    Slot* idle = nullptr;       // this thread's own list
    std::size_t idleBytes = 0;  // what `idle` counts against the budget
};

}  // namespace qor::tov::wob::detail::binding
