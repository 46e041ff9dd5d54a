// The server process of the end-to-end tests: serves the configuration-control
// interface on tcp://127.0.0.1:<port> until it is killed or its stdin closes.
//   "async"   an asynchronous implementation (behaviour chosen by the name argument)
//   "sync"    a synchronous implementation through the adapter
//   "hash", "garbage", "unset"   the asynchronous one behind a front that spoils each
//             request (foreign type hash, undecodable frame, no operation) before the
//             dispatcher sees it
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "icdTypes/ConfigurationControl/server/FakeServices.h"
#include "qor/tov/util/tracing/Tracing.h"
#include "qor/tov/wob/detail/rr/WobServer.h"
#include "support/E2eServerMain.h"
#include "support/SpoilingFront.h"

namespace {

using namespace servertest;
using MetadataClassPtr = std::shared_ptr<control::MetadataClass>;
namespace tracing = ::qor::tov::util::tracing;

// getMetadataClass(name) of the asynchronous service, by name.
::qor::tov::future<MetadataClassPtr> behave(const std::string& name) {
    if (name == "missing")
        return boost::make_exceptional_future<MetadataClassPtr>(
            boost::copy_exception(withDescription<control::wob::RetrieveFailedExceptionImpl>("no class " + name)));
    if (name == "undeclared")
        return boost::make_exceptional_future<MetadataClassPtr>(boost::copy_exception(control::NotCreatedException()));
    if (name == "crash")
        return boost::make_exceptional_future<MetadataClassPtr>(boost::copy_exception(std::runtime_error("disk full")));
    if (name == "throw") throw std::runtime_error("thrown at once");
    if (name == "null") return boost::make_ready_future(MetadataClassPtr());
    if (name == "broken") return ::qor::tov::promise<MetadataClassPtr>().get_future();
    if (name == "trace") {
        // The server span's name and parent travel back in the result.
        auto span = tracing::ThreadLocalScopeManager::m_activeSpan;
        const auto* record = tracing::recordOf(span);
        auto result = std::make_shared<control::wob::MetadataClassImpl>();
        samples::fill<control::MetadataClass>(*result, 1);
        result->setName(record ? record->name : "no span");
        result->setParent(record ? record->parentContext : "");
        return boost::make_ready_future(MetadataClassPtr(result));
    }
    if (name.rfind("later", 0) == 0 || name == "slow") {
        // Completed from another thread; "slow" outlasts the clients' time-outs.
        auto promise = std::make_shared<::qor::tov::promise<MetadataClassPtr>>();
        auto future = promise->get_future();
        const auto delay = std::chrono::milliseconds(name == "slow" ? 4000 : 20);
        std::thread([promise, delay, name] {
            std::this_thread::sleep_for(delay);
            auto result = std::make_shared<control::wob::MetadataClassImpl>();
            samples::fill<control::MetadataClass>(*result, 8);
            result->setName(name);
            promise->set_value(result);
        }).detach();
        return future;
    }
    return boost::make_ready_future(Defaults<MetadataClassPtr>::make(8, ""));
}

}  // namespace

int main(int argc, char** argv) {
    return testsupport::serveEndToEnd(argc, argv, "e2e_server", [](auto& server, const auto& tov) {
        auto async = std::make_shared<FakeAsyncService>();
        async->on_getMetadataClass = behave;
        generated_wob_Server_registerService_qor_config_service_control_AsyncConfigurationServiceControl(
            server, async, "async", "", tov);
        auto sync = std::make_shared<FakeSyncService>();
        sync->on_getMetadataClass = [](const std::string& name) -> MetadataClassPtr {
            if (name == "missing") throw withDescription<control::wob::RetrieveFailedExceptionImpl>("sync: no " + name);
            if (name == "crash") throw std::runtime_error("not carried");
            return Defaults<MetadataClassPtr>::make(8, "");
        };
        // One operation per declared exception, each raising it with a description.
        sync->on_addMetadataClass = [](const MetadataClassPtr& c) -> bool {
            throw withDescription<control::wob::NotCreatedExceptionImpl>("exists: " + c->getName());
        };
        sync->on_updateMetadataClass = [](const MetadataClassPtr& c) -> bool {
            throw withDescription<control::wob::UpdateFailedExceptionImpl>("locked: " + c->getName());
        };
        sync->on_deleteMetadataClass = [](const std::string& name) -> bool {
            throw withDescription<control::wob::DeleteFailedExceptionImpl>("in use: " + name);
        };
        generated_wob_Server_registerService_qor_config_service_control_ConfigurationServiceControl(server, sync,
                                                                                                    "sync", "", tov);
        for (const char* mode : {"hash", "garbage", "unset"}) {
            auto inner =
                std::make_shared<control::wob::AsyncConfigurationServiceControlImpl>(&server, async, mode, &tov);
            server.registerService(mode, std::make_shared<testsupport::SpoilingFront>(inner, mode, 0x60B3194Cu));
        }
    });
}
