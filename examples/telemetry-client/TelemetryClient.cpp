// A short client scenario against the example telemetry service: refresh some captures
// synchronously, all of them through a future, then an unknown one, which raises the
// declared QesSerializableException. Exits non-zero on failure.
//   telemetry-client <port>
#include <chrono>
#include <iostream>

#include "../BindingLibrary.h"
#include "../ExampleSupport.h"
#include "QesTelemetryManagementEntryPoints.h"
#include "qor/telemetry/management/QesTelemetryManagement.h"
#include "qor/tov/rr/qos/QoS.h"
#include "qor/tov/wob/detail/WobTov.h"

namespace {

namespace management = ::qor::telemetry::management;
using ::qor::error::icd::QesSerializableException;

// The declared exception tells its cause through its attributes; what() names its class.
std::string describeFailure(const std::exception& e) {
    if (auto* failure = dynamic_cast<const QesSerializableException*>(&e))
        return example::describe(e, failure->getQesMessage() + " (" + failure->getQesDetails() + ")");
    return example::describe(e);
}

}  // namespace

int main(int argc, char** argv) {
    example::Logging logging;
    const char* port = example::portArgument(argc, argv, "telemetry-client");
    if (port == nullptr) return 2;
    try {
        // The binding library's file name follows from the traits' library name.
        example::BindingLibrary library(
            std::string("libtov-wob-") +
            ::qor::tov::TovTypeTraits<management::TelemetryServiceManagementSync, true>::libraryName + ".so.6.0");
        auto newSyncClient =
            EXAMPLE_ENTRY_POINT(library, generated_wob_Client_qor_telemetry_management_TelemetryServiceManagementSync);
        auto newAsyncClient =
            EXAMPLE_ENTRY_POINT(library, generated_wob_Client_qor_telemetry_management_TelemetryServiceManagementAsync);
        auto transport = std::make_shared<::qor::tov::wob::detail::WobTov>();
        const std::string endpoint = std::string("tcp://127.0.0.1:") + port;
        const std::string uri = std::string("wob://127.0.0.1:") + port + "/TelemetryService";
        // Without a reply time a call would wait for its reply without end.
        const std::vector<std::shared_ptr<::qor::tov::rr::qos::QoS>> qos{
            std::make_shared<::qor::tov::rr::qos::ReplyTime>(std::chrono::milliseconds(3000))};
        std::unique_ptr<management::TelemetryServiceManagementSync> client(newSyncClient(uri, qos, {}, transport));
        std::unique_ptr<management::TelemetryServiceManagementAsync> asyncClient(
            newAsyncClient(uri, qos, {}, transport));

        // Each client connects on its own. The interface has no call without an effect, so
        // the connections are all that is waited for: whether the program there serves
        // TelemetryService, the first call tells.
        example::waitForService("client", "TelemetryService", endpoint, {client.get(), asyncClient.get()}, [] {});
        std::cout << "[client] connected to " << endpoint << "; calling " << uri << std::endl;

        client->refreshConfigurations({"capture-1", "capture-2"});
        std::cout << "[client] refreshConfigurations(capture-1, capture-2): done" << std::endl;

        auto all = asyncClient->refreshAllConfigurations();
        all.get();
        std::cout << "[client] refreshAllConfigurations() through a future: done" << std::endl;

        try {
            client->refreshConfigurations({"capture-9"});
            throw std::runtime_error("refreshing an unknown capture succeeded");
        } catch (const QesSerializableException& e) {
            std::cout << "[client] refreshConfigurations(capture-9) raised " << e.what() << ": " << e.getQesMessage()
                      << " (" << e.getQesDetails() << "), type " << e.getQesType() << ", from " << e.getQesClassName()
                      << "::" << e.getQesMethodName() << " on " << e.getQesHostName() << std::endl;
            if (e.getQesDetails() != "capture-9" || e.getQesExceptionStack().size() != 1)
                throw std::runtime_error("the exception's attributes did not arrive");
        }
        std::cout << "[client] telemetry scenario complete" << std::endl;
    } catch (const std::exception& e) {
        // "Unknown service" alone does not say which one was asked for.
        std::cerr << "[client] failed: " << describeFailure(e)
                  << " (asking for TelemetryService at tcp://127.0.0.1:" << port << ")" << std::endl;
        return 1;
    }
    return 0;
}
