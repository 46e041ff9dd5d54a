#pragma once
// What every example program does around its scenario: console logging at WARN for the
// whole of main, the port argument, and, for a service, waiting for SIGINT or SIGTERM.
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <pthread.h>
#include <signal.h>

#include <iostream>

namespace example {

// Lives for the whole of main: log4cplus is initialised once per process.
class Logging {
public:
    Logging() {
        log4cplus::BasicConfigurator::doConfigure();
        log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
    }

private:
    log4cplus::Initializer m_initializer;
};

// argv[1], or null after printing the usage when it is missing.
inline const char* portArgument(int argc, char** argv, const char* program) {
    if (argc < 2) {
        std::cerr << "usage: " << program << " <port>\n";
        return nullptr;
    }
    return argv[1];
}

// Blocks SIGINT and SIGTERM so that wait() takes them with sigwait: make it before any
// thread starts, since threads inherit the signal mask.
class StopSignals {
public:
    StopSignals() {
        sigemptyset(&m_signals);
        sigaddset(&m_signals, SIGINT);
        sigaddset(&m_signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
    }
    void wait() {
        int signal = 0;
        sigwait(&m_signals, &signal);
    }

private:
    sigset_t m_signals;
};

}  // namespace example
