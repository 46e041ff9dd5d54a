#pragma once
// A loopback TCP port for a server that a test starts in another process.
//
// Not one that bind(0) hands out and the test lets go of: such a port lies in the
// kernel's ephemeral range, so until the server binds it, any outgoing connection of
// any process on the machine may take it as its source port (the server then fails to
// bind), and a client reconnecting to it while no server listens may connect to itself
// through it. Under full parallelism both happen. Outside that range only explicit binds
// compete, and only for the moment between this check and the server's bind.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

namespace testsupport {

inline int serverPort() {
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    std::vector<std::pair<int, int>> ranges;  // inclusive
    if (low > 10000) ranges.emplace_back(10000, low - 1);
    if (high < 65535) ranges.emplace_back(high + 1, 65535);
    if (ranges.empty()) throw std::runtime_error("no TCP ports outside the ephemeral range");
    // Uniform over all of them: suites side by side then meet on one as seldom as can be.
    int count = 0;
    for (const auto& range : ranges) count += range.second - range.first + 1;
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int port = std::uniform_int_distribution<int>(0, count - 1)(random);
        for (const auto& range : ranges) {
            if (port <= range.second - range.first) {
                port += range.first;
                break;
            }
            port -= range.second - range.first + 1;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free) return port;
    }
    throw std::runtime_error("no free TCP port outside the ephemeral range");
}

}  // namespace testsupport
