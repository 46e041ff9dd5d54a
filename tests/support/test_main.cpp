// One main for every test binary: log4cplus must be initialised once per process.
#include <gtest/gtest.h>
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>

#include <zmq.hpp>

// libpgm (below libzmq) initialises and destroys a global mutex when the number of live
// ZeroMQ contexts goes 0 -> 1 -> 0. A WobTov or WobServer released on its own thread ends
// its context on that detached thread, unsynchronised with the next test's new context;
// one context alive for the whole run keeps the count above 0.
static zmq::context_t g_keepLibpgmInitialised;

int main(int argc, char** argv) {
    log4cplus::Initializer initializer;
    log4cplus::BasicConfigurator::doConfigure();
    // Tests that check log output raise levels themselves; keep the default output quiet.
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::FATAL_LOG_LEVEL);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
