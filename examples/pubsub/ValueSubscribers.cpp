// The subscribing side of the publish/subscribe example: a queued subscriber and a
// most-recent-value subscriber of configuration values, made through the binding
// library's entry points. The queued one prints a whole round of values in order; then
// the most-recent-value one prints what it holds once that is no older than the last
// value the queued one printed (each subscriber receives on its own connection, so one
// may be ahead of the other). Exits non-zero when no round arrives within 30 s or the
// store does not catch up within 5 s; ends early on SIGINT or SIGTERM.
//   value-subscribers <port>
#include <chrono>
#include <iostream>
#include <utility>

#include "../BindingLibrary.h"
#include "../ExampleSupport.h"
#include "ConfigurationControlEntryPoints.h"
#include "qor/config/service/control/ConfigurationControl.h"
#include "qor/tov/ps/MrvSubscriber.h"
#include "qor/tov/ps/Subscriber.h"
#include "qor/tov/wob/detail/WobTov.h"

namespace {

namespace control = ::qor::config::service::control;
using Value = control::ConfigurationValue;

std::string describe(const Value& value) {
    return value.getMetadataInstance() + " " + value.getAttributeName() + "=" + value.getAttributeValue() +
           " (version " + std::to_string(value.getMetadataInstanceVersion()) + ", " + value.getComment() + ")";
}

// Where a value stands in what the publisher sends: its round ("round <n>"), then its version.
std::pair<long, int> position(const Value& value) {
    const std::string& comment = value.getComment();
    const auto digits = comment.find_first_of("0123456789");
    return {digits == std::string::npos ? 0 : std::stol(comment.substr(digits)), value.getMetadataInstanceVersion()};
}

}  // namespace

int main(int argc, char** argv) {
    example::Logging logging;
    const char* port = example::portArgument(argc, argv, "value-subscribers");
    if (!port) return 2;
    example::StopSignals stopSignals;
    try {
        example::BindingLibrary library;
        auto newSubscriber =
            EXAMPLE_ENTRY_POINT(library, generated_wob_Subscriber_qor_config_service_control_ConfigurationValue);
        auto newMrvSubscriber =
            EXAMPLE_ENTRY_POINT(library, generated_wob_MrvSubscriber_qor_config_service_control_ConfigurationValue);
        auto transport = std::make_shared<::qor::tov::wob::detail::WobTov>();
        const std::string uri = std::string("wob://127.0.0.1:") + port + "/plant/thresholds";
        const std::string from = "/plant/thresholds from a publisher at tcp://127.0.0.1:" + std::string(port);
        std::unique_ptr<::qor::tov::ps::Subscriber<Value>> queued(newSubscriber(uri, {}, {}, transport));
        std::unique_ptr<::qor::tov::ps::MrvSubscriber<Value>> mostRecent(newMrvSubscriber(uri, {}, {}, transport));
        // A subscriber cannot tell whether a publisher is there: it hears nothing until one sends.
        std::cout << "[subscribers] waiting up to 30 s for a whole round of values (versions 1 to 3) on " << from
                  << std::endl;

        // A round begins with version 1; a subscriber that joined mid-round waits for the next.
        int expected = 1;
        std::pair<long, int> last{0, 0};
        long received = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (expected <= 3 && std::chrono::steady_clock::now() < end) {
            if (stopSignals.waitFor(std::chrono::milliseconds(0))) return 0;
            std::vector<std::shared_ptr<::qor::tov::ps::DataEvent<Value>>> events;
            queued->readDataEvents({}, events, 1, std::chrono::milliseconds(200));
            received += static_cast<long>(events.size());
            for (const auto& event : events) {
                const Value& value = *event->getData();
                if (value.getMetadataInstanceVersion() != expected) {
                    expected = 1;
                    if (value.getMetadataInstanceVersion() != 1) continue;
                }
                std::cout << "[queued subscriber] received " << describe(value) << std::endl;
                last = position(value);
                ++expected;
            }
        }
        if (received == 0) throw std::runtime_error("no value arrived on " + from + " within 30 s");
        if (expected <= 3)
            throw std::runtime_error("no whole round of values arrived on " + from + " within 30 s (" +
                                     std::to_string(received) + " values arrived, but no versions 1 to 3 in a row)");

        // The store keeps the latest value: wait until it holds the queued one's last or a later one.
        std::vector<std::shared_ptr<Value>> held;
        const auto caughtUp = [&] { return held.size() == 1 && position(*held.front()) >= last; };
        const auto storeEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!caughtUp() && std::chrono::steady_clock::now() < storeEnd) {
            if (stopSignals.waitFor(std::chrono::milliseconds(0))) return 0;
            held = mostRecent->readMostRecent(std::chrono::milliseconds(100));
        }
        if (!caughtUp()) throw std::runtime_error("the most-recent-value store did not catch up within 5 s");
        std::cout << "[most-recent-value subscriber] holds " << describe(*held.front()) << std::endl;
        queued->close();
        mostRecent->close();
    } catch (const std::exception& e) {
        std::cerr << "[subscribers] failed: " << example::describe(e) << std::endl;
        return 1;
    }
    return 0;
}
