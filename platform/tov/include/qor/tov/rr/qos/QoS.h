#pragma once
// Request/reply quality of service.
#include <chrono>

#include "qor/tov/export.h"

namespace qor::tov::rr::qos {

class TOV_API QoS {
public:
    virtual ~QoS();
};

// How long a caller waits for a reply.
class TOV_API ReplyTime : public virtual QoS {
public:
    explicit ReplyTime(std::chrono::milliseconds duration) : m_duration(duration) {}
    std::chrono::milliseconds getDuration() const { return m_duration; }

private:
    std::chrono::milliseconds m_duration;
};

}  // namespace qor::tov::rr::qos
