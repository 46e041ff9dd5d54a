#pragma once
// The publisher that the application owns: it creates and initialises the shared
// WobPublisher and forwards every operation to it. Deleting it only lets go of the
// publisher, which closes itself once its instance publishers are gone too.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "qor/tov/Tov.h"
#include "qor/tov/ps/Publisher.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "tov/wob/detail/ps/WobPublisher.h"

namespace qor::tov::wob::detail::ps {

template <class T, class ST>
class WobPublisherDelegator : public qor::tov::ps::Publisher<T> {
public:
    using QosList = typename WobPublisher<T, ST>::QosList;

    // Registered and ready to publish, or throws (and leaves nothing behind).
    WobPublisherDelegator(const std::string& uri, const QosList& qos, const qor::tov::Tov::Properties& properties,
                          const std::shared_ptr<WobTov>& middleware)
        : publisher(std::make_shared<WobPublisher<T, ST>>(uri, qos, properties, middleware)) {
        publisher->init();
    }

    std::shared_ptr<T> createDataEntity() override { return publisher->createDataEntity(); }
    std::shared_ptr<qor::tov::Tov> getTov() const override { return publisher->getTov(); }
    void publish(const T& value, const std::chrono::milliseconds& timeout) override {
        publisher->publish(value, timeout);
    }
    void publish(double sourceTimestamp, const T& value, const std::chrono::milliseconds& timeout) override {
        publisher->publish(sourceTimestamp, value, timeout);
    }
    void close() override { publisher->close(); }
    // A new instance publisher of this publisher, holding its own copy of `value`.
    std::unique_ptr<qor::tov::ps::InstancePublisher<T>> createInstancePublisher(const T& value) override;

private:
    const std::shared_ptr<WobPublisher<T, ST>> publisher;
};

template <class T, class ST>
std::unique_ptr<qor::tov::ps::InstancePublisher<T>> WobPublisherDelegator<T, ST>::createInstancePublisher(
    const T& value) {
    publisher->checkState();
    auto instance = std::make_unique<WobInstancePublisher<T, ST>>(publisher);
    instance->instanceValue.copy(obtainImpl<T, ST>(value, instance->logger));
    {
        std::lock_guard<std::mutex> lock(publisher->instancesMutex);
        publisher->instancePublishers.push_back(instance.get());
    }
    return instance;
}

}  // namespace qor::tov::wob::detail::ps
