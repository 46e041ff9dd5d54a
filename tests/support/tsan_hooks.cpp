// ThreadSanitizer settings of every test process: libzmq is not instrumented, so its
// lock-free queues look like races. Where libzmq's I/O thread reads through libstdc++
// (an endpoint formatted by a stream while a subscriber reconnects), no libzmq frame is
// on the report for the suppression to match: accesses made by uninstrumented modules
// are ignored instead (their synchronisation still counts). The hooks must be visible:
// the project builds with hidden visibility and the runtime looks them up dynamically.
#define TOV_TSAN_HOOK extern "C" __attribute__((visibility("default")))

TOV_TSAN_HOOK const char* __tsan_default_suppressions() { return "race:libzmq.so.5\n"; }
TOV_TSAN_HOOK const char* __tsan_default_options() { return "atexit_sleep_ms=0:ignore_noninstrumented_modules=1"; }
