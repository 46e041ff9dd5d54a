// The subscribing side of the publish/subscribe example: a queued subscriber and a
// most-recent-value subscriber of configuration values, made through the binding
// library's entry points. Started before the publisher, they receive once it is up:
// the queued one prints a whole round of values in order, then the most-recent-value
// one prints what it holds. Exits non-zero when no round arrives within 30 s.
//   value-subscribers <port>
#include <chrono>
#include <iostream>

#include "../BindingLibrary.h"
#include "../ExampleSupport.h"
#include "qor/config/service/control/ConfigurationControl.h"
#include "qor/tov/ps/MrvSubscriber.h"
#include "qor/tov/ps/Subscriber.h"
#include "qor/tov/ps/qos/QoS.h"
#include "qor/tov/wob/detail/WobTov.h"

namespace {

namespace control = ::qor::config::service::control;
using Value = control::ConfigurationValue;
using QosList = std::vector<std::shared_ptr<::qor::tov::ps::qos::QoS>>;
using Transport = std::shared_ptr<::qor::tov::wob::detail::WobTov>;
template <class Interface>
using NewSubscriber = Interface*(const std::string&, const QosList&, const ::qor::tov::Tov::Properties&,
                                 const Transport&);

std::string describe(const Value& value) {
    return value.getMetadataInstance() + " " + value.getAttributeName() + "=" + value.getAttributeValue() +
           " (version " + std::to_string(value.getMetadataInstanceVersion()) + ", " + value.getComment() + ")";
}

}  // namespace

int main(int argc, char** argv) {
    example::Logging logging;
    const char* port = example::portArgument(argc, argv, "value-subscribers");
    if (!port) return 2;
    try {
        example::BindingLibrary library;
        auto newSubscriber = library.entryPoint<NewSubscriber<::qor::tov::ps::Subscriber<Value>>>(
            "generated_wob_Subscriber_qor_config_service_control_ConfigurationValue");
        auto newMrvSubscriber = library.entryPoint<NewSubscriber<::qor::tov::ps::MrvSubscriber<Value>>>(
            "generated_wob_MrvSubscriber_qor_config_service_control_ConfigurationValue");
        auto transport = std::make_shared<::qor::tov::wob::detail::WobTov>();
        const std::string uri = std::string("wob://127.0.0.1:") + port + "/plant/thresholds";
        std::unique_ptr<::qor::tov::ps::Subscriber<Value>> queued(newSubscriber(uri, {}, {}, transport));
        std::unique_ptr<::qor::tov::ps::MrvSubscriber<Value>> mostRecent(newMrvSubscriber(uri, {}, {}, transport));
        std::cout << "[subscribers] waiting on /plant/thresholds" << std::endl;

        // A round begins with version 1; a subscriber that joined mid-round waits for the next.
        int expected = 1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (expected <= 3 && std::chrono::steady_clock::now() < end) {
            std::vector<std::shared_ptr<::qor::tov::ps::DataEvent<Value>>> events;
            queued->readDataEvents({}, events, 1, std::chrono::milliseconds(1000));
            for (const auto& event : events) {
                const Value& value = *event->getData();
                if (value.getMetadataInstanceVersion() != expected) {
                    expected = 1;
                    if (value.getMetadataInstanceVersion() != 1) continue;
                }
                std::cout << "[queued subscriber] received " << describe(value) << std::endl;
                ++expected;
            }
        }
        if (expected <= 3) throw std::runtime_error("no whole round of values arrived");
        for (const auto& value : mostRecent->readMostRecent(std::chrono::milliseconds(0)))
            std::cout << "[most-recent-value subscriber] holds " << describe(*value) << std::endl;
        queued->close();
        mostRecent->close();
    } catch (const std::exception& e) {
        std::cerr << "[subscribers] failed: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
