// A short client scenario against the example configuration service: add, get, list,
// version, update, delete and one declared service exception. Each run works on a
// metadata class of its own, so the scenario runs any number of times against one
// service. Exits non-zero on failure.
//   configuration-client <port>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "../BindingLibrary.h"
#include "../ExampleSupport.h"
#include "ConfigurationControlEntryPoints.h"
#include "qor/config/service/control/ConfigurationControl.h"
#include "qor/tov/rr/qos/QoS.h"
#include "qor/tov/wob/detail/WobTov.h"

namespace {

namespace control = ::qor::config::service::control;

// Throws instead of returning a status, so the scenario stops at the first step that goes wrong
// and the handler in main turns it into exit code 1. A failed add reads "unexpected result: add".
void check(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error("unexpected result: " + what);
}

// A service exception tells its cause through getDescription(); what() names its class.
std::string describeFailure(const std::exception& e) {
// A pointer dynamic_cast gives null on a mismatch, so each expansion either returns from
// describeFailure or falls through to the next exception class. An exception that matches none of
// them is described by what().
#define EXAMPLE_SERVICE_EXCEPTION(Name, outField) \
    if (auto* failure = dynamic_cast<const control::Name*>(&e)) return example::describe(e, failure->getDescription());
    TOV_CC_EXCEPTIONS(EXAMPLE_SERVICE_EXCEPTION)
#undef EXAMPLE_SERVICE_EXCEPTION
    return example::describe(e);
}

}  // namespace

int main(int argc, char** argv) {
    example::Logging logging;
    const char* port = example::portArgument(argc, argv, "configuration-client");
    // 2 marks a wrong command line, 1 a scenario that failed.
    if (port == nullptr) return 2;
    try {
        example::BindingLibrary library;
        auto newClient = EXAMPLE_ENTRY_POINT(
            library, generated_wob_Client_qor_config_service_control_ConfigurationServiceControlSync);
        auto newClass = EXAMPLE_ENTRY_POINT(library, generated_wob_DataEntity_qor_config_service_control_MetadataClass);
        auto transport = std::make_shared<::qor::tov::wob::detail::WobTov>();
        // Without a reply time a call would wait for its reply without end.
        const std::vector<std::shared_ptr<::qor::tov::rr::qos::QoS>> qos{
            std::make_shared<::qor::tov::rr::qos::ReplyTime>(std::chrono::milliseconds(3000))};
        // The factory returns a raw pointer, which the unique_ptr takes over at once, so the
        // client is also destroyed when a later step throws.
        std::unique_ptr<control::ConfigurationServiceControlSync> client(
            newClient(std::string("wob://127.0.0.1:") + port + "/ConfigurationService", qos, {}, transport));

        example::waitForService("client", "ConfigurationService", std::string("tcp://127.0.0.1:") + port,
                                {client.get()}, [&] { check(client->heartbeat(), "heartbeat"); });
        std::cout << "[client] heartbeat: service is up" << std::endl;

        // Process 4711 works on "Sensor-4711". The service refuses to add a name it already holds,
        // so a fixed name would make overlapping runs fail at the add.
        const std::string name = "Sensor-" + std::to_string(::getpid());
        std::shared_ptr<control::MetadataClass> sensor(newClass());
        sensor->setName(name);
        sensor->setParent("Device");
        sensor->setGenericType(static_cast<::qor::common::AttributeType>(1));
        check(client->addMetadataClass(sensor), "add");
        std::cout << "[client] addMetadataClass(" << name << "): true" << std::endl;

        auto got = client->getMetadataClass(name);
        // The null test comes first, so an empty answer is reported as a failed "get" rather than
        // dereferenced.
        check(got && got->getParent() == "Device", "get");
        std::cout << "[client] getMetadataClass(" << name << "): parent " << got->getParent() << std::endl;

        const auto classes = client->getMetadataClassList()->getMetadataClasses();
        std::cout << "[client] getMetadataClassList:";
        for (const auto& node : classes) std::cout << " " << node->getItem();
        std::cout << std::endl;
        // Looks for this run's class only: the service may also hold classes of other clients, so
        // neither the length nor the whole content of the list can be expected.
        check(std::any_of(classes.begin(), classes.end(), [&](const auto& node) { return node->getItem() == name; }),
              "list");

        // This has to come before the update. The service counts from 0 and raises the number on
        // each update too, so after one update the answer would be 2 and the check below would
        // fail.
        const unsigned int version = client->increaseMetadataInstanceVersion(name);
        std::cout << "[client] increaseMetadataInstanceVersion(" << name << "): " << version << std::endl;
        check(version == 1, "version");

        // Changes only the local object; the service sees the new parent once updateMetadataClass
        // sends it.
        sensor->setParent("Machine");
        check(client->updateMetadataClass(sensor), "update");
        std::cout << "[client] updateMetadataClass(" << name << "): parent now "
                  << client->getMetadataClass(name)->getParent() << std::endl;

        check(client->deleteMetadataClass(name), "delete");
        std::cout << "[client] deleteMetadataClass(" << name << "): true" << std::endl;

        // Here the exception is the expected result. If the call returns, the runtime_error is not
        // a RetrieveFailedException, so it passes the inner handler and reaches the outer one as a
        // failure, as does an exception of another kind.
        try {
            client->getMetadataClass(name);
            throw std::runtime_error("getMetadataClass of a deleted class succeeded");
        } catch (const control::RetrieveFailedException& e) {
            std::cout << "[client] getMetadataClass(" << name << ") raised " << e.what() << ": " << e.getDescription()
                      << std::endl;
        }
        std::cout << "[client] scenario complete" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "[client] failed: " << describeFailure(e) << std::endl;
        return 1;
    }
    return 0;
}
