#pragma once
// The most-recent-value subscriber that the application owns: it creates and initialises
// the shared WobMrvSubscriber and forwards close() and readMostRecent() to it. Deleting
// it only lets go of the subscriber, which then unregisters itself unless close() came
// first.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "qor/tov/Tov.h"
#include "qor/tov/ps/MrvSubscriber.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "tov/wob/detail/ps/WobMrvSubscriber.h"

namespace qor::tov::wob::detail::ps {

template <class T, class ST>
class WobMrvSubscriberDelegator : public qor::tov::ps::MrvSubscriber<T> {
public:
    using QosList = typename WobMrvSubscriber<T, ST>::QosList;

    // Registered and ready to receive, or throws (and leaves nothing behind).
    WobMrvSubscriberDelegator(const std::string& uri, const QosList& qos, const qor::tov::Tov::Properties& properties,
                              const std::shared_ptr<WobTov>& transportCore)
        : subscriber(std::make_shared<WobMrvSubscriber<T, ST>>(uri, qos, properties, transportCore)) {
        subscriber->init();
    }

    void close() override { subscriber->close(); }
    std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) override {
        return subscriber->readMostRecent(timeout);
    }

private:
    const std::shared_ptr<WobMrvSubscriber<T, ST>> subscriber;
};

}  // namespace qor::tov::wob::detail::ps
