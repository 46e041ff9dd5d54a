#pragma once
// The server helper process of an end-to-end test: `program <port>` serves on
// tcp://127.0.0.1:<port>, prints "ready" once it does and runs until its standard input
// closes or it is killed. It can be killed and started again on the same port.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "support/ChildProcess.h"

namespace testsupport {

class ServerProcess {
public:
    ServerProcess(std::string program, uint16_t port) : m_program(std::move(program)), m_port(port) { start(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    void start() {
        m_process.emplace(m_program, std::vector<std::string>{std::to_string(m_port)});
        if (!m_process->waitFor("ready", nullptr, std::chrono::seconds(10)))
            ADD_FAILURE() << m_program << " did not start";
    }
    // Kills the process and waits for it to end.
    void kill() { m_process.reset(); }

    std::string uri(const std::string& service) const {
        return "wob://127.0.0.1:" + std::to_string(m_port) + "/" + service;
    }
    std::string endpoint() const { return "tcp://127.0.0.1:" + std::to_string(m_port); }

private:
    std::string m_program;
    uint16_t m_port;
    std::optional<qor::tov::test::ChildProcess> m_process;
};

}  // namespace testsupport
