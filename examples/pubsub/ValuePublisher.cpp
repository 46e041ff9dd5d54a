// The publishing side of the publish/subscribe example: a publisher of configuration
// values, made through the binding library's entry point. It publishes a round of
// three values of one threshold and repeats the round until it is stopped (SIGINT or
// SIGTERM), so that subscribers that join late still see a whole round. At most 60 s.
//   value-publisher <port>
#include <chrono>
#include <iostream>

#include "../BindingLibrary.h"
#include "../ExampleSupport.h"
#include "ConfigurationControlEntryPoints.h"
#include "qor/config/service/control/ConfigurationControl.h"
#include "qor/tov/ps/Publisher.h"
#include "qor/tov/wob/detail/WobTov.h"

namespace {

namespace control = ::qor::config::service::control;

}  // namespace

int main(int argc, char** argv) {
    example::Logging logging;
    const char* port = example::portArgument(argc, argv, "value-publisher");
    if (!port) return 2;
    example::StopSignals stopSignals;
    try {
        example::BindingLibrary library;
        auto newPublisher =
            EXAMPLE_ENTRY_POINT(library, generated_wob_Publisher_qor_config_service_control_ConfigurationValue);
        auto transport = std::make_shared<::qor::tov::wob::detail::WobTov>();
        std::unique_ptr<::qor::tov::ps::Publisher<control::ConfigurationValue>> publisher(
            newPublisher(std::string("wob://127.0.0.1:") + port + "/plant/thresholds", {}, {}, transport));
        // run-example.sh starts the subscribers once it reads this line.
        std::cout << "[publisher] publishing thresholds of sensor-7 on /plant/thresholds" << std::endl;

        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool stopped = false;
        for (int round = 1; !stopped && std::chrono::steady_clock::now() < end; ++round) {
            for (int version = 1; version <= 3 && !stopped; ++version) {
                auto value = publisher->createDataEntity();
                value->setMetadataInstance("sensor-7");
                value->setMetadataInstanceVersion(version);
                value->setMetadataInstanceType("Sensor");
                value->setAttributeName("threshold");
                value->setAttributeType(::qor::common::INTEGER);
                value->setAttributeValue(std::to_string(10 * version));
                value->setAttributeFile("");
                value->setComment("round " + std::to_string(round));
                publisher->publish(*value, std::chrono::seconds(1));
                if (round == 1)
                    std::cout << "[publisher] published threshold=" << value->getAttributeValue() << " (version "
                              << version << ")" << std::endl;
                stopped = stopSignals.waitFor(std::chrono::milliseconds(100));
            }
            if (round == 1) std::cout << "[publisher] repeating the round until stopped" << std::endl;
            stopped = stopped || stopSignals.waitFor(std::chrono::milliseconds(300));
        }
        publisher->close();
    } catch (const std::exception& e) {
        std::cerr << "[publisher] failed: " << example::describe(e) << std::endl;
        return 1;
    }
    return 0;
}
