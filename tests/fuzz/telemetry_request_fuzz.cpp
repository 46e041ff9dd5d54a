// The server's request path of telemetry management (support/RequestHarness.h): a
// synchronous service ("sync", through the adapter) and an asynchronous one ("async"),
// registered through the entry points, behind a real transport server.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "QesTelemetryManagement.pb.h"
#include "support/RequestHarness.h"
#include "support/TelemetryFuzzServices.h"

namespace {
using Reply = ::generated::wob::qor::telemetry::management::TelemetryServiceManagement_Reply;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::initRequestTarget<Reply>("inproc://telemetry-request-fuzz", [](auto& server, const auto& tov) {
        generated_wob_Server_registerService_qor_telemetry_management_TelemetryServiceManagement(
            server, std::make_shared<fuzzsupport::TelemetrySyncService>(), "sync", "", tov);
        generated_wob_Server_registerService_qor_telemetry_management_AsyncTelemetryServiceManagement(
            server, std::make_shared<fuzzsupport::TelemetryAsyncService>(), "async", "", tov);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::runRequestTarget<Reply>(data, size);
    return 0;
}
