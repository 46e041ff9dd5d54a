#pragma once
// Shared by the tests and the peer process: small helpers over the raw frame protocol.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "qor/tov/util/TovUtil.h"
#include "qor/tov/wob/UriHelper.h"
#include "qor/tov/wob/detail/Frames.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "wob.pb.h"

namespace wobtest {

// A TCP port that was free a moment ago (bind port 0 and let it go).
inline int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

inline std::string headerWithSeq(uint32_t seq, uint32_t typeHash = 0) {
    qor::tov::wob::rr::WobHeader h;
    h.set_sampleseq(seq);
    if (typeHash) h.set_typehash(typeHash);
    return h.SerializeAsString();
}

}  // namespace wobtest
