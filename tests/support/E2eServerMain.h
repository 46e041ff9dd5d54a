#pragma once
// The main of an end-to-end server helper process (support/ServerProcess.h starts it):
// quiet logging, tracing on, a transport server at tcp://127.0.0.1:<argv[1]> with the
// services that `registerServices(server, tov)` registers, "ready" on standard output,
// then serving until standard input closes or the process is killed.
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

#include <iostream>
#include <memory>
#include <string>

#include "qor/tov/Tov.h"
#include "qor/tov/util/tracing/Tracing.h"
#include "qor/tov/wob/detail/rr/WobServer.h"

namespace testsupport {

template <class Register>
int serveEndToEnd(int argc, char** argv, const char* program, Register&& registerServices) {
    log4cplus::Initializer initializer;
    log4cplus::BasicConfigurator::doConfigure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::FATAL_LOG_LEVEL);
    if (argc < 2) {
        std::cerr << "usage: " << program << " <port>\n";
        return 2;
    }
    ::qor::tov::util::tracing::setTracingEnabled(true);
    // Declared first: the dispatchers keep its address, so it outlives the server.
    auto tov = std::make_shared<::qor::tov::Tov>(program);
    ::qor::tov::wob::detail::rr::WobServer server(std::string("tcp://127.0.0.1:") + argv[1]);
    registerServices(server, tov);
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

}  // namespace testsupport
