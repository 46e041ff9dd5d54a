#include "AllocCount.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

constexpr int kSlots = 8;
struct Slot {
    std::atomic<long> count{0};
    std::atomic<pid_t> pid{0};
    char pad[64 - sizeof(std::atomic<long>) - sizeof(std::atomic<pid_t>)];
};

Slot* g_slots = nullptr;                 // shared with forked processes
std::atomic<long>* g_counter = nullptr;  // this process's slot, null while off

inline void count() noexcept {
    if (auto* c = g_counter) c->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Interposed for the whole process: the libraries' own calls resolve to these.
extern "C" {
void* malloc(std::size_t size) {
    count();
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
    count();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
    count();
    return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    count();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    count();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}

namespace benchsupport {

void allocCountInit(bool enabled) {
    if (!enabled || g_slots) return;
    void* shared = mmap(nullptr, sizeof(Slot) * kSlots, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    g_slots = static_cast<Slot*>(shared);
    for (int i = 0; i < kSlots; ++i) new (&g_slots[i]) Slot();
    g_slots[0].pid.store(getpid());
    g_counter = &g_slots[0].count;
}

void allocCountUseSlot(int slot, pid_t pid) {
    if (!g_slots || slot <= 0 || slot >= kSlots) {
        g_counter = nullptr;
        return;
    }
    g_slots[slot].pid.store(pid);
    g_counter = &g_slots[slot].count;
}

bool allocCountEnabled() { return g_slots != nullptr; }

long allocCount(pid_t pid) {
    if (!g_slots) return -1;
    if (pid == 0) pid = g_slots[0].pid.load();
    for (int i = 0; i < kSlots; ++i)
        if (g_slots[i].pid.load() == pid) return g_slots[i].count.load(std::memory_order_relaxed);
    return -1;
}

}  // namespace benchsupport
