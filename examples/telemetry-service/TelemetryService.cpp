// A small telemetry service: a synchronous implementation of the telemetry-management
// interface that knows a few data captures and refreshes their configurations, served on
// tcp://127.0.0.1:<port> until SIGINT/SIGTERM. An unknown capture raises the declared
// QesSerializableException with its attributes filled.
//   telemetry-service <port>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../BindingLibrary.h"
#include "../ExampleSupport.h"
#include "QesTelemetryManagementEntryPoints.h"
#include "qor/telemetry/management/QesTelemetryManagement.h"
#include "qor/tov/Tov.h"
#include "qor/tov/wob/detail/rr/WobServer.h"

namespace {

namespace management = ::qor::telemetry::management;
using ::qor::error::icd::QesSerializableException;
using ::qor::tov::wob::detail::rr::WobServer;

class CaptureRegistry : public management::TelemetryServiceManagement {
public:
    void refreshConfigurations(const std::vector<std::string>& dataCaptureIds) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& id : dataCaptureIds) {
            if (m_captures.count(id) == 0) throw unknownCapture(id);
        }
        for (const auto& id : dataCaptureIds) std::cout << "[telemetry] refreshed " << id << std::endl;
    }
    void refreshAllConfigurations() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::cout << "[telemetry] refreshed all " << m_captures.size() << " captures" << std::endl;
    }

private:
    // The attributes say where and how the failure arose.
    static QesSerializableException unknownCapture(const std::string& id) {
        QesSerializableException::Attributes attributes;
        attributes.qesType = "CONFIGURATION";
        attributes.qesMethodName = "refreshConfigurations";
        attributes.qesClassName = "CaptureRegistry";
        attributes.qesFileName = __FILE__;
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        attributes.qesHostName = host;
        attributes.qesExceptionStack = {"unknown data capture " + id};
        attributes.qesMessage = "unknown data capture";
        attributes.qesDetails = id;
        attributes.qesCreationDate =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        return QesSerializableException(std::move(attributes));
    }

    std::mutex m_mutex;
    const std::set<std::string> m_captures{"capture-1", "capture-2", "capture-3"};
};

}  // namespace

int main(int argc, char** argv) {
    example::Logging logging;
    const char* port = example::portArgument(argc, argv, "telemetry-service");
    if (port == nullptr) return 2;
    example::StopSignals stopSignals;
    try {
        example::BindingLibrary library("libtov-wob-qestelemetrymanagement.so.6.0");
        auto registerService = EXAMPLE_ENTRY_POINT(
            library, generated_wob_Server_registerService_qor_telemetry_management_TelemetryServiceManagement);
        // Kept alive while the service is registered: the registration holds it by address.
        auto tov = std::make_shared<::qor::tov::Tov>("telemetry-service");
        WobServer server(std::string("tcp://127.0.0.1:") + port);
        registerService(server, std::make_shared<CaptureRegistry>(), "TelemetryService", "", tov);
        // run-example.sh starts the client once it reads this line.
        std::cout << "[telemetry] serving TelemetryService on " << server.endpoint() << std::endl;
        stopSignals.wait();
        std::cout << "[telemetry] stopping" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "[telemetry] failed: " << example::describe(e) << std::endl;
        return 1;
    }
    return 0;
}
