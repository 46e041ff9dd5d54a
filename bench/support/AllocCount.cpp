#include "AllocCount.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
void* __libc_valloc(std::size_t);
void* __libc_pvalloc(std::size_t);
}

namespace {

constexpr int kSlots = 8;
struct Slot {
    std::atomic<long> count{0};
    std::atomic<long> foreignFrees{0};
    std::atomic<pid_t> pid{0};
    char pad[64 - 2 * sizeof(std::atomic<long>) - sizeof(std::atomic<pid_t>)];
};

Slot* g_slots = nullptr;  // shared with forked processes
Slot* g_slot = nullptr;   // this process's slot, null while off

// With counting asked for, every block from the first allocation of the process on
// carries a header in front of it that names the thread that allocated it, so that a
// free can tell a block of another thread. Decided once, at the first allocation, by the
// benchmark's variable (no block then lacks a header, and no free need guess).
bool headers() noexcept {
    static const bool on = std::getenv(benchsupport::kAllocCountVariable) != nullptr;
    return on;
}
constexpr std::uint64_t kMagic = 0x6d9a43c1f2b7e805ull;
constexpr std::size_t kHeader = 32;  // keeps malloc's 16-byte alignment
struct Header {
    std::uint64_t magic;
    std::uint32_t thread;
    std::uint32_t offset;  // from the start of the underlying block
    std::size_t size;
};
static_assert(sizeof(Header) <= kHeader);

std::atomic<std::uint32_t> g_threads{0};
// Static TLS of the executable: reading it allocates nothing.
thread_local std::uint32_t t_thread = 0;

std::uint32_t thisThread() noexcept {
    if (t_thread == 0) t_thread = g_threads.fetch_add(1, std::memory_order_relaxed) + 1;
    return t_thread;
}

Header* headerOf(void* p) noexcept { return reinterpret_cast<Header*>(static_cast<char*>(p) - kHeader); }

void* mark(void* base, std::size_t offset, std::size_t size) noexcept {
    if (base == nullptr) return nullptr;
    void* p = static_cast<char*>(base) + offset;
    *headerOf(p) = Header{kMagic, thisThread(), static_cast<std::uint32_t>(offset), size};
    return p;
}

// A block with a header, or a plain one without counting.
void* allocate(std::size_t alignment, std::size_t size, bool zeroed) noexcept {
    if (!headers()) {
        if (alignment > 16) return __libc_memalign(alignment, size);
        return zeroed ? __libc_calloc(1, size) : __libc_malloc(size);
    }
    if (g_slot) g_slot->count.fetch_add(1, std::memory_order_relaxed);
    if (alignment > 16) {
        // alignment >= 32 = kHeader: the header fits in front of the aligned start.
        void* base = __libc_memalign(alignment, size + alignment);
        if (base && zeroed) std::memset(base, 0, size + alignment);
        return mark(base, alignment, size);
    }
    void* base = zeroed ? __libc_calloc(1, size + kHeader) : __libc_malloc(size + kHeader);
    return mark(base, kHeader, size);
}

// Blocks of the dynamic loader's own allocator, made before the process could allocate
// through these functions, have no header; they are never given back.
bool marked(void* p) noexcept { return p != nullptr && headers() && headerOf(p)->magic == kMagic; }

void release(void* p) noexcept {
    if (!marked(p)) {
        __libc_free(p);
        return;
    }
    Header* header = headerOf(p);
    if (g_slot && header->thread != thisThread()) g_slot->foreignFrees.fetch_add(1, std::memory_order_relaxed);
    header->magic = 0;
    __libc_free(static_cast<char*>(p) - header->offset);
}

}  // namespace

// Interposed for the whole process: the libraries' own calls resolve to these.
extern "C" {
void* malloc(std::size_t size) { return allocate(16, size, false); }
void* calloc(std::size_t n, std::size_t size) {
    if (size != 0 && n > SIZE_MAX / size) return nullptr;
    return allocate(16, n * size, true);
}
void* realloc(void* p, std::size_t size) {
    if (!marked(p)) return p ? __libc_realloc(p, size) : allocate(16, size, false);
    void* moved = allocate(16, size, false);
    if (moved == nullptr) return nullptr;
    const std::size_t old = headerOf(p)->size;
    std::memcpy(moved, p, old < size ? old : size);
    release(p);
    return moved;
}
void free(void* p) { release(p); }
void* memalign(std::size_t alignment, std::size_t size) { return allocate(alignment, size, false); }
void* aligned_alloc(std::size_t alignment, std::size_t size) { return allocate(alignment, size, false); }
void* valloc(std::size_t size) {
    return headers() ? allocate(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size, false) : __libc_valloc(size);
}
void* pvalloc(std::size_t size) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return headers() ? allocate(page, (size + page - 1) / page * page, false) : __libc_pvalloc(size);
}
std::size_t malloc_usable_size(void* p) {
    if (marked(p)) return headerOf(p)->size;
    using Usable = std::size_t (*)(void*);
    static const auto libc = reinterpret_cast<Usable>(dlsym(RTLD_NEXT, "malloc_usable_size"));
    return libc ? libc(p) : 0;
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    void* p = allocate(alignment, size, false);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}

namespace benchsupport {

void allocCountInit() {
    if (!headers() || g_slots) return;
    void* shared = mmap(nullptr, sizeof(Slot) * kSlots, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    g_slots = static_cast<Slot*>(shared);
    for (int i = 0; i < kSlots; ++i) new (&g_slots[i]) Slot();
    g_slots[0].pid.store(getpid());
    g_slot = &g_slots[0];
}

void allocCountUseSlot(int slot, pid_t pid) {
    if (!g_slots || slot <= 0 || slot >= kSlots) {
        g_slot = nullptr;
        return;
    }
    g_slots[slot].pid.store(pid);
    g_slot = &g_slots[slot];
}

bool allocCountEnabled() { return g_slots != nullptr; }

namespace {
const Slot* slotOf(pid_t pid) {
    if (!g_slots) return nullptr;
    if (pid == 0) pid = g_slots[0].pid.load();
    for (int i = 0; i < kSlots; ++i)
        if (g_slots[i].pid.load() == pid) return &g_slots[i];
    return nullptr;
}
}  // namespace

long allocCount(pid_t pid) {
    const Slot* slot = slotOf(pid);
    return slot ? slot->count.load(std::memory_order_relaxed) : -1;
}

long foreignFreeCount(pid_t pid) {
    const Slot* slot = slotOf(pid);
    return slot ? slot->foreignFrees.load(std::memory_order_relaxed) : -1;
}

}  // namespace benchsupport
