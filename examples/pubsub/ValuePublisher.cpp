// The publishing side of the publish/subscribe example: a publisher of configuration
// values, made through the binding library's entry point. It publishes a round of
// three values of one threshold and repeats the round until it is stopped (SIGTERM),
// so that subscribers that join late still see a whole round. At most 60 s.
//   value-publisher <port>
#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

#include "../BindingLibrary.h"
#include "../ExampleSupport.h"
#include "qor/config/service/control/ConfigurationControl.h"
#include "qor/tov/ps/Publisher.h"
#include "qor/tov/ps/qos/QoS.h"
#include "qor/tov/wob/detail/WobTov.h"

namespace {

namespace control = ::qor::config::service::control;
using QosList = std::vector<std::shared_ptr<::qor::tov::ps::qos::QoS>>;
using Transport = std::shared_ptr<::qor::tov::wob::detail::WobTov>;
using NewPublisher = ::qor::tov::ps::Publisher<control::ConfigurationValue>*(const std::string&, const QosList&,
                                                                             const ::qor::tov::Tov::Properties&,
                                                                             const Transport&);

volatile std::sig_atomic_t stopped = 0;

}  // namespace

int main(int argc, char** argv) {
    example::Logging logging;
    const char* port = example::portArgument(argc, argv, "value-publisher");
    if (!port) return 2;
    std::signal(SIGTERM, [](int) { stopped = 1; });
    try {
        example::BindingLibrary library;
        auto newPublisher =
            library.entryPoint<NewPublisher>("generated_wob_Publisher_qor_config_service_control_ConfigurationValue");
        auto transport = std::make_shared<::qor::tov::wob::detail::WobTov>();
        std::unique_ptr<::qor::tov::ps::Publisher<control::ConfigurationValue>> publisher(
            newPublisher(std::string("wob://127.0.0.1:") + port + "/plant/thresholds", {}, {}, transport));
        std::cout << "[publisher] publishing thresholds of sensor-7 on /plant/thresholds" << std::endl;

        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (round == 1) std::cout << "[publisher] repeating the round until stopped" << std::endl;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        publisher->close();
    } catch (const std::exception& e) {
        std::cerr << "[publisher] failed: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
