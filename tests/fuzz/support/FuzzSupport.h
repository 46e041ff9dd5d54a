#pragma once
// What every fuzz target needs around the code it drives: logging that formats every
// line (TRACE included) and drops it, quiet protobuf, and a way to report a broken
// property as a crash, so that the fuzzer keeps the input as a reproducer.
#include <google/protobuf/stubs/logging.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <zmq.hpp>

namespace fuzzsupport {

inline void initProcess() {
    static log4cplus::Initializer initializer;
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    root.removeAllAppenders();
    root.addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
    // Every log statement builds its line, so the formatting of untrusted values runs too.
    root.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    // The library's own complaints about refused messages would flood the output.
    google::protobuf::SetLogHandler(nullptr);
}

[[noreturn]] inline void propertyBroken(const char* what) {
    std::fprintf(stderr, "fuzz property broken: %s\n", what);
    std::abort();
}

inline void require(bool holds, const char* what) {
    if (!holds) propertyBroken(what);
}

// The fuzzer's timer signal interrupts ZeroMQ calls of the harness now and then
// (EINTR); such a call is made again.
template <class Call>
auto uninterrupted(Call&& call) {
    for (;;) {
        try {
            return call();
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) throw;
        }
    }
}

}  // namespace fuzzsupport
