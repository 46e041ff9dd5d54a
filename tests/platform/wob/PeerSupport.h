#pragma once
// Shared by the tests and the peer process: small helpers over the raw frame protocol.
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

inline std::string headerWithSeq(uint32_t seq, uint32_t typeHash = 0) {
    qor::tov::wob::rr::WobHeader h;
    h.set_sampleseq(seq);
    if (typeHash) h.set_typehash(typeHash);
    return h.SerializeAsString();
}

}  // namespace wobtest
