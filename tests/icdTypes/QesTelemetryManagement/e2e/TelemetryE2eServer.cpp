// The server process of the telemetry-management end-to-end tests: serves the interface
// on tcp://127.0.0.1:<port> until it is killed or its stdin closes.
//   "async"   an asynchronous implementation; refreshConfigurations behaves as its first
//             identifier says, refreshAllConfigurations completes
//   "sync"    a synchronous implementation through the adapter, likewise
//   "hash", "garbage", "unset"   the asynchronous one behind a front that spoils each
//             request (foreign type hash, undecodable frame, no operation)
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "icdTypes/QesTelemetryManagement/support/TelemetryTestSupport.h"
#include "qor/tov/util/tracing/Tracing.h"
#include "qor/tov/wob/detail/rr/WobServer.h"
#include "support/E2eServerMain.h"
#include "support/SpoilingFront.h"

namespace {

using namespace telemetrytest;
namespace tracing = ::qor::tov::util::tracing;

// The declared exception of both services: "declared" carries the sample attributes,
// "echo" the identifiers received as its stack, "trace" the server span's name and parent.
bool declared(const Ids& ids, QesSerializableException& out) {
    const std::string mode = ids.empty() ? "" : ids[0];
    QesSerializableException::Attributes attributes;
    if (mode == "declared") {
        attributes = sampleAttributes();
    } else if (mode == "echo") {
        attributes.qesExceptionStack = ids;
    } else if (mode == "trace") {
        const auto* record = tracing::recordOf(tracing::ThreadLocalScopeManager::m_activeSpan);
        attributes.qesMessage = record ? record->name : "no span";
        attributes.qesDetails = record ? record->parentContext : "";
    } else {
        return false;
    }
    out = QesSerializableException(std::move(attributes));
    return true;
}

::qor::tov::future<void> behave(const Ids& ids) {
    QesSerializableException failure;
    if (declared(ids, failure)) return failedWith(failure);
    const std::string mode = ids.empty() ? "" : ids[0];
    if (mode == "crash") return failedWith(std::runtime_error("disk full"));
    if (mode == "throw") throw std::runtime_error("thrown at once");
    if (mode == "broken") return ::qor::tov::promise<void>().get_future();
    if (mode.rfind("later", 0) == 0 || mode == "slow") {
        // Completed from another thread; "slow" outlasts the clients' time-outs.
        auto promise = std::make_shared<::qor::tov::promise<void>>();
        const auto delay = std::chrono::milliseconds(mode == "slow" ? 4000 : 20);
        std::thread([promise, delay] {
            std::this_thread::sleep_for(delay);
            promise->set_value();
        }).detach();
        return promise->get_future();
    }
    return boost::make_ready_future();
}

void behaveSynchronously(const Ids& ids) {
    QesSerializableException failure;
    if (declared(ids, failure)) throw failure;
    const std::string mode = ids.empty() ? "" : ids[0];
    if (mode == "timeout") throw ::qor::tov::TimeoutException("timeout");
    if (mode == "foreign") throw 42;
}

}  // namespace

int main(int argc, char** argv) {
    return testsupport::serveEndToEnd(argc, argv, "telemetry_e2e_server", [](auto& server, const auto& tov) {
        auto async = std::make_shared<FakeAsyncService>();
        async->on_refreshConfigurations = behave;
        generated_wob_Server_registerService_qor_telemetry_management_AsyncTelemetryServiceManagement(server, async,
                                                                                                      "async", "", tov);
        auto sync = std::make_shared<FakeSyncService>();
        sync->on_refreshConfigurations = behaveSynchronously;
        generated_wob_Server_registerService_qor_telemetry_management_TelemetryServiceManagement(server, sync, "sync",
                                                                                                 "", tov);
        for (const char* mode : {"hash", "garbage", "unset"}) {
            auto inner =
                std::make_shared<management::wob::AsyncTelemetryServiceManagementImpl>(&server, async, mode, &tov);
            // The foreign type hash is configuration control's.
            server.registerService(mode, std::make_shared<testsupport::SpoilingFront>(inner, mode, 0x718F721u));
        }
    });
}
