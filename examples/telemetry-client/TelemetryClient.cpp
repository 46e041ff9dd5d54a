// A short client scenario against the example telemetry service: refresh some captures
// synchronously, all of them through a future, then an unknown one, which raises the
// declared QesSerializableException. Exits non-zero on failure.
#include <chrono>
#include <iostream>
#include <thread>

#include "../BindingLibrary.h"
#include "../ExampleSupport.h"
#include "qor/telemetry/management/QesTelemetryManagement.h"
#include "qor/tov/rr/qos/QoS.h"
#include "qor/tov/wob/detail/WobTov.h"

namespace {

namespace tm = ::qor::telemetry::management;
using ::qor::error::icd::QesSerializableException;
using QosList = std::vector<std::shared_ptr<::qor::tov::rr::qos::QoS>>;
using Transport = std::shared_ptr<::qor::tov::wob::detail::WobTov>;
template <class Client>
using NewClient = Client*(const std::string&, const QosList&, const ::qor::tov::Tov::Properties&, const Transport&);

// The client factory of interface `Client`, found by the name its type traits give.
template <class Client>
NewClient<Client>* clientFactory(const example::BindingLibrary& library) {
    return library.entryPoint<NewClient<Client>>(std::string("generated_wob_Client_") +
                                                 ::qor::tov::TovTypeTraits<Client, true>::name);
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
            ::qor::tov::TovTypeTraits<tm::TelemetryServiceManagementSync, true>::libraryName + ".so.6.0");
        auto transport = std::make_shared<::qor::tov::wob::detail::WobTov>();
        const std::string uri = std::string("wob://127.0.0.1:") + port + "/TelemetryService";
        const QosList qos{std::make_shared<::qor::tov::rr::qos::ReplyTime>(std::chrono::milliseconds(3000))};
        std::unique_ptr<tm::TelemetryServiceManagementSync> client(
            clientFactory<tm::TelemetryServiceManagementSync>(library)(uri, qos, {}, transport));
        std::unique_ptr<tm::TelemetryServiceManagementAsync> asyncClient(
            clientFactory<tm::TelemetryServiceManagementAsync>(library)(uri, qos, {}, transport));

        // The service may still be starting: wait (bounded) until both clients reach it.
        for (::qor::tov::rr::ClientRrEntity* each : {static_cast<::qor::tov::rr::ClientRrEntity*>(client.get()),
                                                     static_cast<::qor::tov::rr::ClientRrEntity*>(asyncClient.get())}) {
            if (each->asyncConnect().wait_for(boost::chrono::seconds(10)) != boost::future_status::ready)
                throw std::runtime_error("the telemetry service did not come up");
        }
        std::cout << "[client] connected to the telemetry service" << std::endl;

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
        std::cerr << "[client] failed: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
