#pragma once
// Publish/subscribe quality of service: the base of every kind, and the two kinds
// that a subscriber's sample queue reads (latency and deadline).
#include <chrono>

#include "qor/tov/export.h"

namespace qor::tov::ps::qos {

class TOV_API QoS {
public:
    virtual ~QoS();
};

// A quality of service that is a single duration.
class TOV_API DurationBasedQoS : public virtual QoS {
public:
    explicit DurationBasedQoS(std::chrono::milliseconds duration) : m_duration(duration) {}
    ~DurationBasedQoS() override;
    std::chrono::milliseconds getDuration() const { return m_duration; }

private:
    std::chrono::milliseconds m_duration;
};

// The oldest a sample may be, against its source time, when it is received; 0 = no limit.
class TOV_API Latency : public virtual DurationBasedQoS {
public:
    explicit Latency(std::chrono::milliseconds duration) : DurationBasedQoS(duration) {}
    ~Latency() override;
};

// How long after its source time a sample stays valid, received or queued; 0 = no limit.
class TOV_API Deadline : public virtual DurationBasedQoS {
public:
    explicit Deadline(std::chrono::milliseconds duration) : DurationBasedQoS(duration) {}
    ~Deadline() override;
};

}  // namespace qor::tov::ps::qos
