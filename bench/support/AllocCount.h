#pragma once
// Counts the allocations of a process (malloc and its kin, which operator new, protobuf,
// libzmq and Boost all end in) for a benchmark that reports allocations per call, and the
// frees of blocks that another thread allocated (memory that goes back to another
// thread's heap, never to the freeing thread's cache). The counters live in memory shared
// with the processes forked after allocCountInit(), so the parent reads a server's count
// too. Off unless the benchmark's variable is set: one counter that every thread of a
// process bumps, and a header in front of every block, would slow the timing runs.
#include <sys/types.h>

#include <string>

namespace benchsupport {

// The environment variable that turns counting on, defined by the benchmark program
// (constant-initialised: read at the process's first allocation).
extern const char* const kAllocCountVariable;

// Maps the shared counters when counting is on; call before forking.
void allocCountInit();
// In a process just forked: count into its own slot from now on (slot 1 and up; the
// process that called allocCountInit counts into slot 0).
void allocCountUseSlot(int slot, pid_t pid);
// Whether counting is on, and the count of the process `pid` (0: this one); -1 when off
// or unknown.
bool allocCountEnabled();
long allocCount(pid_t pid);
// Frees of blocks allocated by another thread of the same process, counted the same way.
long foreignFreeCount(pid_t pid);

// The allocations and foreign frees of one process from its making on.
class AllocMeter {
public:
    explicit AllocMeter(pid_t pid) : m_pid(pid), m_allocs(allocCount(pid)), m_foreign(foreignFreeCount(pid)) {}
    // Both as the counters <prefix>allocs and <prefix>xfrees, when counting is on.
    template <class Counters>
    void report(Counters& counters, const std::string& prefix, double units) const {
        double allocs, foreignFrees;
        if (!since(units, allocs, foreignFrees)) return;
        counters[prefix + "allocs"] = allocs;
        counters[prefix + "xfrees"] = foreignFrees;
    }

private:
    // Both per `units` since then; false when counting is off.
    bool since(double units, double& allocs, double& foreignFrees) const {
        if (m_allocs < 0 || m_foreign < 0 || units <= 0) return false;
        allocs = static_cast<double>(allocCount(m_pid) - m_allocs) / units;
        foreignFrees = static_cast<double>(foreignFreeCount(m_pid) - m_foreign) / units;
        return true;
    }
    pid_t m_pid;
    long m_allocs, m_foreign;
};

}  // namespace benchsupport
