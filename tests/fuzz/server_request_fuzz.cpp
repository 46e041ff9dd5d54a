// The server's request path of configuration control (support/RequestHarness.h): a
// synchronous service ("sync", through the adapter) and an asynchronous one ("async"),
// registered through the entry points, behind a real transport server.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ConfigurationControl.pb.h"
#include "support/FuzzServices.h"
#include "support/RequestHarness.h"

namespace {
using Reply = ::generated::wob::qor::config::service::control::ConfigurationServiceControl_Reply;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::initRequestTarget<Reply>("inproc://server-request-fuzz", [](auto& server, const auto& tov) {
        generated_wob_Server_registerService_qor_config_service_control_ConfigurationServiceControl(
            server, std::make_shared<fuzzsupport::SyncService>(), "sync", "", tov);
        generated_wob_Server_registerService_qor_config_service_control_AsyncConfigurationServiceControl(
            server, std::make_shared<fuzzsupport::AsyncService>(), "async", "", tov);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::runRequestTarget<Reply>(data, size);
    return 0;
}
