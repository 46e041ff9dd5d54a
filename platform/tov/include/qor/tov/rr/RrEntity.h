#pragma once
// Common bases of request/reply clients and services.
#include <functional>
#include <memory>

#include "qor/tov/export.h"
#include "qor/tov/future.h"

namespace qor::tov {
class Tov;
}

namespace qor::tov::rr {

class TOV_API RrEntity {
public:
    virtual ~RrEntity();
};

class TOV_API ClientRrEntity : public virtual RrEntity {
public:
    ~ClientRrEntity() override;
    virtual std::shared_ptr<Tov> getTov() const = 0;
    virtual void close() = 0;
    // Ready once the service is reachable; made ready on the transport's core thread, where
    // a continuation attached with boost::launch::sync then runs.
    virtual future<void> asyncConnect() = 0;
    // The listener hears true when the service becomes reachable, false when it is lost;
    // calling the returned callable removes it. It runs on the core thread of the client's
    // transport (WobTov), which delivers nothing else meanwhile: it must not wait for that
    // transport, so a synchronous call through a client of it fails there at once
    // (IllegalStateException; call asynchronously instead). See docs/transport.md.
    virtual std::function<void()> registerConnectionListener(std::function<void(bool)> listener) = 0;
};

}  // namespace qor::tov::rr
