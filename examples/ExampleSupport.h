#pragma once
// What every example program does around its scenario: console logging at WARN for the
// whole of main, the port argument, stopping on SIGINT or SIGTERM, waiting for a service
// and the line that tells why the program failed.
#include <cxxabi.h>
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>

#include "qor/tov/rr/RrEntity.h"

namespace example {

// Lives for the whole of main: log4cplus is initialised once per process. WARN and ERROR
// lines of the libraries' loggers reach the console: they tell the causes of failures.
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

// Blocks SIGINT and SIGTERM so that the program takes them with sigwait and ends in
// order: make it before any thread starts, since threads inherit the signal mask.
class StopSignals {
public:
    StopSignals() {
        sigemptyset(&m_signals);
        sigaddset(&m_signals, SIGINT);
        sigaddset(&m_signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    void wait() {
        int signal = 0;
        sigwait(&m_signals, &signal);
        m_stopped = true;
    }
    // Waits at most `limit` for SIGINT or SIGTERM; true once one has come.
    bool waitFor(std::chrono::milliseconds limit) {
        if (m_stopped) return true;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
        const timespec timeout{static_cast<time_t>(seconds.count()),
                               static_cast<long>(std::chrono::nanoseconds(limit - seconds).count())};
        m_stopped = sigtimedwait(&m_signals, nullptr, &timeout) > 0;
        return m_stopped;
    }

private:
    sigset_t m_signals;
    bool m_stopped = false;
};

// The class of `e` as the compiler names it ("qor::tov::TimeoutException"), without the
// wrapper that boost::throw_exception puts around what it throws.
inline std::string className(const std::exception& e) {
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), &std::free);
    std::string name = status == 0 && demangled ? demangled.get() : typeid(e).name();
    const std::string wrapper = "boost::wrapexcept<";
    if (name.compare(0, wrapper.size(), wrapper) == 0 && name.back() == '>')
        name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
    return name;
}

// A failure as a program reports it: the class of what it caught and the description,
// what() unless the exception keeps its description apart (the service exceptions
// answer what() with their class name only).
inline std::string describe(const std::exception& e, const std::string& description) {
    return className(e) + ": " + description;
}
inline std::string describe(const std::exception& e) { return describe(e, e.what()); }

// Waits, at most `limit` in all, until the service `service` at `endpoint` answers: first
// until each of `clients` has a connection, then until `answers()` returns without
// throwing (a service that is still being registered answers "Unknown service").
// Throws the cause when the time is up.
template <class Answers>
void waitForService(const char* program, const std::string& service, const std::string& endpoint,
                    std::initializer_list<::qor::tov::rr::ClientRrEntity*> clients, Answers answers,
                    std::chrono::seconds limit = std::chrono::seconds(15)) {
    std::cout << "[" << program << "] waiting up to " << limit.count() << " s for " << service << " at " << endpoint
              << std::endl;
    const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::seconds(limit.count());
    for (auto* client : clients) {
        if (client->asyncConnect().wait_until(deadline) != boost::future_status::ready)
            throw std::runtime_error("no service at " + endpoint + ": no connection within " +
                                     std::to_string(limit.count()) + " s");
    }
    for (;;) {
        try {
            answers();
            return;
        } catch (const std::exception& e) {
            if (boost::chrono::steady_clock::now() >= deadline)
                throw std::runtime_error(service + " at " + endpoint + " did not answer within " +
                                         std::to_string(limit.count()) + " s; the last attempt: " + describe(e));
        }
        // Paces the attempts; a service that is starting takes a moment to register.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace example
