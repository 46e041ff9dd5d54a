#pragma once
// How many times the process, and the calling thread, have called operator new so far,
// and how many bytes of what operator new gave are not deleted yet (malloc's usable sizes).
// The counting replacement lives in a translation unit of its own (linked into the test
// programs that use it), so that no caller sees the malloc/free pair behind it.
long allocationCount();
long threadAllocationCount();
long liveBytes();
