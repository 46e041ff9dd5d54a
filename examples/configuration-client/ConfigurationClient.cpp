// A short client scenario against the example configuration service: add, get, list,
// version, update, delete and one declared service exception. Exits non-zero on failure.
#include <chrono>
#include <iostream>
#include <thread>

#include "../BindingLibrary.h"
#include "../ExampleSupport.h"
#include "ServiceExceptions.h"
#include "qor/config/service/control/ConfigurationControl.h"
#include "qor/tov/rr/qos/QoS.h"
#include "qor/tov/wob/detail/WobTov.h"

namespace {

namespace control = ::qor::config::service::control;
using QosList = std::vector<std::shared_ptr<::qor::tov::rr::qos::QoS>>;
using Transport = std::shared_ptr<::qor::tov::wob::detail::WobTov>;
using NewSyncClient = control::ConfigurationServiceControlSync*(const std::string&, const QosList&,
                                                               const ::qor::tov::Tov::Properties&, const Transport&);

void check(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error("unexpected result: " + what);
}

}  // namespace

int main(int argc, char** argv) {
    example::Logging logging;
    const char* port = example::portArgument(argc, argv, "configuration-client");
    if (port == nullptr) return 2;
    try {
        example::BindingLibrary library;
        auto newClient = library.entryPoint<NewSyncClient>(
            "generated_wob_Client_qor_config_service_control_ConfigurationServiceControlSync");
        auto newClass = library.entryPoint<control::MetadataClass*()>(
            "generated_wob_DataEntity_qor_config_service_control_MetadataClass");
        auto transport = std::make_shared<::qor::tov::wob::detail::WobTov>();
        const QosList qos{std::make_shared<::qor::tov::rr::qos::ReplyTime>(std::chrono::milliseconds(3000))};
        std::unique_ptr<control::ConfigurationServiceControlSync> client(
            newClient(std::string("wob://127.0.0.1:") + port + "/ConfigurationService", qos, {}, transport));

        // The service may still be starting: wait (bounded) until it answers.
        bool up = false;
        for (int attempt = 0; attempt < 50 && !up; ++attempt) {
            try {
                up = client->heartbeat();
            } catch (const ::qor::tov::TovException&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        check(up, "heartbeat");
        std::cout << "[client] heartbeat: service is up" << std::endl;

        std::shared_ptr<control::MetadataClass> sensor(newClass());
        sensor->setName("Sensor");
        sensor->setParent("Device");
        sensor->setGenericType(static_cast<::qor::common::AttributeType>(1));
        check(client->addMetadataClass(sensor), "add");
        std::cout << "[client] addMetadataClass(Sensor): true" << std::endl;

        auto got = client->getMetadataClass("Sensor");
        check(got && got->getParent() == "Device", "get");
        std::cout << "[client] getMetadataClass(Sensor): parent " << got->getParent() << std::endl;

        auto list = client->getMetadataClassList();
        std::cout << "[client] getMetadataClassList:";
        for (const auto& node : list->getMetadataClasses()) std::cout << " " << node->getItem();
        std::cout << std::endl;
        check(list->getMetadataClasses().size() == 1, "list");

        const unsigned int version = client->increaseMetadataInstanceVersion("Sensor");
        std::cout << "[client] increaseMetadataInstanceVersion(Sensor): " << version << std::endl;
        check(version == 1, "version");

        sensor->setParent("Machine");
        check(client->updateMetadataClass(sensor), "update");
        std::cout << "[client] updateMetadataClass(Sensor): parent now "
                  << client->getMetadataClass("Sensor")->getParent() << std::endl;

        check(client->deleteMetadataClass("Sensor"), "delete");
        std::cout << "[client] deleteMetadataClass(Sensor): true" << std::endl;

        try {
            client->getMetadataClass("Sensor");
            throw std::runtime_error("getMetadataClass of a deleted class succeeded");
        } catch (const control::RetrieveFailedException& e) {
            std::cout << "[client] getMetadataClass(Sensor) raised " << e.what() << ": " << e.getDescription()
                      << std::endl;
        }
        std::cout << "[client] scenario complete" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "[client] failed: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
