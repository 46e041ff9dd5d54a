// The client's reply path of telemetry management (support/ReplyHarness.h): four calls
// whose operations the first four input bytes choose (operation 1 + byte % 2), the
// replies, and the stub's decoding of both reply kinds, the declared exception included,
// which is read whole.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "icdTypes/QesTelemetryManagement/wob/QesTelemetryManagementWobImpl.h"
#include "support/FuzzSupport.h"
#include "support/ReplyHarness.h"

namespace {

namespace client = qor::telemetry::management::wob::client;
using Engine = fuzzsupport::ReplyEngine<client::Interface>;

// Every attribute of a declared exception that arrived, read as an application would.
void readDeclared(const std::exception& failure) {
    if (auto* e = dynamic_cast<const qor::error::icd::QesSerializableException*>(&failure)) {
        (void)e->getQesType(), (void)e->getQesMethodName(), (void)e->getQesClassName(), (void)e->getQesFileName();
        (void)e->getQesHostName(), (void)e->getQesStackTrace(), (void)e->getQesExceptionStack();
        (void)e->getQesMessage(), (void)e->getQesDetails(), (void)e->getQesCreationDate();
    }
}

std::function<void()> call(Engine& engine, std::uint8_t choice) {
    switch (1 + choice % 2) {
#define FUZZ_CALL0(n, op, ...)                                               \
    case n:                                                                  \
        return fuzzsupport::pendingCall<client::Interface, client::Op_##op>( \
            engine, [] {}, readDeclared);
#define FUZZ_CALL1(n, op, ...) FUZZ_CALL0(n, op)
        TOV_TM_OPERATIONS(FUZZ_CALL0, FUZZ_CALL1)
#undef FUZZ_CALL0
#undef FUZZ_CALL1
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::initProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::runReplies<client::Interface>("wob://127.0.0.1:5555/telemetry", data, size, call);
    return 0;
}
