// The server's request path of telemetry management (support/RequestHarness.h): a
// synchronous service ("sync", through the adapter) and an asynchronous one ("async"),
// registered through the entry points, behind a real transport server.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "QesTelemetryManagement.pb.h"
#include "qor/tov/util/tracing/Tracing.h"
#include "support/FuzzSupport.h"
#include "support/RequestHarness.h"
#include "support/TelemetryFuzzServices.h"

namespace {

using Exchange =
    fuzzsupport::RequestExchange<::generated::wob::qor::telemetry::management::TelemetryServiceManagement_Reply>;

Exchange& exchange() {
    static Exchange instance("inproc://telemetry-request-fuzz", [](auto& server, const auto& tov) {
        generated_wob_Server_registerService_qor_telemetry_management_TelemetryServiceManagement(
            server, std::make_shared<fuzzsupport::TelemetrySyncService>(), "sync", "", tov);
        generated_wob_Server_registerService_qor_telemetry_management_AsyncTelemetryServiceManagement(
            server, std::make_shared<fuzzsupport::TelemetryAsyncService>(), "async", "", tov);
    });
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::initProcess();
    // Trace contexts in request headers are parsed only while tracing is on.
    qor::tov::util::tracing::setTracingEnabled(true);
    (void)exchange();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    exchange().run(data, size);
    return 0;
}
