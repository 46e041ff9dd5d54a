// One main for every test binary: log4cplus must be initialised once per process,
// and libzmq's uninstrumented internals need a TSan suppression.
#include <gtest/gtest.h>
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>

extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() { return "race:libzmq.so.5\n"; }
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() { return "atexit_sleep_ms=0"; }

int main(int argc, char** argv) {
    log4cplus::Initializer initializer;
    log4cplus::BasicConfigurator::doConfigure();
    // Tests that check log output raise levels themselves; keep the default output quiet.
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::FATAL_LOG_LEVEL);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
