// The client's reply path of configuration control (support/ReplyHarness.h): four calls
// whose operations the first four input bytes choose (operation 1 + byte % 27), the
// replies, and the stub's decoding of all 27 reply kinds. A result that decoded reads whole.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>

#include "icdTypes/ConfigurationControl/wob/ConfigurationControlWobImpl.h"
#include "support/EntityReader.h"
#include "support/FuzzSupport.h"
#include "support/ReplyHarness.h"

namespace {

namespace control = qor::config::service::control;
namespace client = control::wob::client;
using Engine = fuzzsupport::ReplyEngine<client::Interface>;

template <class R>
void readResult(const R& value) {
    if constexpr (!std::is_same_v<R, bool> && !std::is_same_v<R, unsigned int>) {
        fuzzsupport::require(value != nullptr, "a call decoded to an empty entity");
        fuzzsupport::readAll(*value);
    }
}

std::function<void()> call(Engine& engine, std::uint8_t choice) {
    switch (1 + choice % 27) {
#define FUZZ_CALL(n, op, ...)                                                       \
    case n:                                                                         \
        return fuzzsupport::pendingCall<client::Interface, client::Op_##op>(engine, \
                                                                            [](const auto& r) { readResult(r); });
        TOV_CC_OPERATIONS(FUZZ_CALL, FUZZ_CALL, FUZZ_CALL)
#undef FUZZ_CALL
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::initProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::runReplies<client::Interface>("wob://127.0.0.1:5555/config", data, size, call);
    return 0;
}
