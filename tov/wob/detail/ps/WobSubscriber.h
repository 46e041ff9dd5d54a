#pragma once
// The subscriber of one entity type: the transport object behind every queued
// subscriber. It registers with the transport core under its topic-id frame, reads each
// sample that arrives on the subscription socket and hands it to the queue engine that
// its first base (the QueuedSubscriber facade) holds; reads, polls and subscriptions are
// the engine's. The application holds it through WobSubscriberDelegator.
#include <memory>
#include <string>
#include <zmq.hpp>

#include "qor/tov/Tov.h"
#include "qor/tov/util/TovUtil.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "tov/ps/queue/QueuedSubscriber.h"
#include "tov/wob/detail/ps/WobSubscriberBase.h"

namespace qor::tov::wob::detail::ps {

template <class T, class ST>
class WobSubscriber : public qor::tov::ps::queue::QueuedSubscriber<T, ST>,
                      public std::enable_shared_from_this<WobSubscriber<T, ST>>,
                      public qor::tov::wob::detail::EventsHandler,
                      private WobSubscriberBase<T, ST, QueuedSubscriberKind> {
    using Facade = qor::tov::ps::queue::QueuedSubscriber<T, ST>;
    using Transport = WobSubscriberBase<T, ST, QueuedSubscriberKind>;

public:
    using QosList = typename Transport::QosList;

    // Makes the queue engine, checks and parses the URI; registers nothing. Must be owned
    // by a shared pointer before init() runs.
    WobSubscriber(const std::string& uri, const QosList& qos, const qor::tov::Tov::Properties& properties,
                  const std::shared_ptr<WobTov>& transportCore)
        : Facade(qos), Transport(uri, qos, properties, transportCore) {}
    // Closes a subscriber that is not closed yet: unregisters without waiting.
    ~WobSubscriber() override;

    // Registers and waits at most 5000 ms for the subscription socket.
    void init() { this->registerAndWait(this->shared_from_this()); }
    // The transport core's callback, on its thread: true, except for a REGISTERED after close()
    // and a POLLER_READABLE left unread before init() or after close().
    bool events(std::shared_ptr<zmq::socket_t>& socket, WobTovEvent event) override {
        return this->dispatchEvent(*this, socket, event);
    }
    // Unregisters, waits at most 5000 ms for UNREGISTERED and closes the engine. Takes
    // effect once; a later call only writes a WARN line.
    void close() override {
        if (this->closeRegistration(*this)) Facade::close();
    }
    // Reads one sample into the engine; called by events() on POLLER_READABLE. It reads the
    // socket of the last REGISTERED, so a test can feed it a socket of its own that way.
    void readData();

private:
    const std::int32_t alive = 1;
};

template <class T, class ST>
WobSubscriber<T, ST>::~WobSubscriber() {
    this->closeOnDestruction(*this);
}

template <class T, class ST>
void WobSubscriber<T, ST>::readData() {
    // The engine's own share: a callback that deletes this subscriber must not take the
    // engine away while it runs.
    this->readSample([engine = this->impl, alive = static_cast<long>(alive)](
                         std::shared_ptr<ST> entity, const qor::tov::wob::rr::WobHeader& header) {
        const double sourceTimestamp = header.sourcetimestamp();
        engine->newData(std::move(entity), sourceTimestamp, alive, qor::tov::util::currentTimeMillis());
    });
}

}  // namespace qor::tov::wob::detail::ps
