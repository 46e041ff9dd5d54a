#pragma once
// Application-facing publisher interfaces.
#include <chrono>
#include <memory>

#include "qor/tov/ps/DataEntityFactory.h"

namespace qor::tov {
class Tov;
}

namespace qor::tov::ps {

template <class T>
class InstancePublisher : public virtual DataEntityFactory<T> {
public:
    virtual std::shared_ptr<Tov> getTov() const = 0;
    // Sends `value` stamped with the current time; waits at most `timeout` for the send.
    // An entity whose required fields are not all set is refused before anything is sent
    // (no subscriber could decode it), with an exception naming its type and those fields.
    virtual void publish(const T& value, const std::chrono::milliseconds& timeout) = 0;
    // Sends `value` stamped with `sourceTimestamp` (seconds since the epoch).
    virtual void publish(double sourceTimestamp, const T& value, const std::chrono::milliseconds& timeout) = 0;
    virtual void close() = 0;
};

template <class T>
class Publisher : public virtual InstancePublisher<T> {
public:
    // A caller-owned publisher bound to a copy of `value`.
    virtual std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T& value) = 0;
};

}  // namespace qor::tov::ps
