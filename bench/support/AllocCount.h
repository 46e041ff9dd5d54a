#pragma once
// Counts the allocations of a process (malloc and its kin, which operator new, protobuf,
// libzmq and Boost all end in) for a benchmark that reports allocations per call. The
// counters live in memory shared with the processes forked after allocCountInit(), so
// the parent reads a server's count too. Off unless enabled: one counter that every
// thread of a process bumps would slow the timing runs themselves.
#include <sys/types.h>

namespace benchsupport {

// Maps the shared counters; call before forking. Counts only when `enabled`.
void allocCountInit(bool enabled);
// In a process just forked: count into its own slot from now on (slot 1 and up; the
// process that called allocCountInit counts into slot 0).
void allocCountUseSlot(int slot, pid_t pid);
// Whether counting is on, and the count of the process `pid` (0: this one); -1 when off
// or unknown.
bool allocCountEnabled();
long allocCount(pid_t pid);

}  // namespace benchsupport
