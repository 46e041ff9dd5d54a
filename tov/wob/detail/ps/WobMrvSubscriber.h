#pragma once
// The most-recent-value subscriber of one entity type: the twin of WobSubscriber whose
// samples go to the most-recent-value store that it is (its first base) instead of a
// queue engine; the application reads them with readMostRecent. The application holds
// it through WobMrvSubscriberDelegator.
#include <memory>
#include <string>
#include <zmq.hpp>

#include "qor/tov/Tov.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "tov/ps/queue/MapMrvSubscriber.h"
#include "tov/wob/detail/ps/WobSubscriberBase.h"

namespace qor::tov::wob::detail::ps {

template <class T, class ST>
class WobMrvSubscriber : public qor::tov::ps::queue::MapMrvSubscriber<T, ST>,
                         public qor::tov::wob::detail::EventsHandler,
                         public std::enable_shared_from_this<WobMrvSubscriber<T, ST>>,
                         private WobSubscriberBase<T, ST, MrvSubscriberKind> {
    using Store = qor::tov::ps::queue::MapMrvSubscriber<T, ST>;
    using Transport = WobSubscriberBase<T, ST, MrvSubscriberKind>;

public:
    using QosList = typename Transport::QosList;

    // Starts with an empty store; checks and parses the URI; registers nothing. The
    // quality of service is only kept: the store applies none. Must be owned by a shared
    // pointer before init() runs.
    WobMrvSubscriber(const std::string& uri, const QosList& qos, const qor::tov::Tov::Properties& properties,
                     const std::shared_ptr<WobTov>& transportCore)
        : Transport(uri, qos, properties, transportCore) {}
    // A subscriber still registered unregisters without a handler and without waiting;
    // the store is closed and emptied.
    ~WobMrvSubscriber() override;

    // Registers and waits at most 5000 ms for the subscription socket.
    void init() { this->registerAndWait(this->shared_from_this()); }
    // The transport core's callback, on its thread: true, except for a REGISTERED after close()
    // and a POLLER_READABLE left unread before init() or after close().
    bool events(std::shared_ptr<zmq::socket_t>& socket, WobTovEvent event) override {
        return this->dispatchEvent(*this, socket, event);
    }
    // Unregisters, waits at most 5000 ms for UNREGISTERED and closes the store. Takes
    // effect once; a later call only writes a WARN line.
    void close() override {
        if (this->closeRegistration(*this)) Store::close();
    }
    // Reads one sample into the store; called by events() on POLLER_READABLE. It reads the
    // socket of the last REGISTERED, so a test can feed it a socket of its own that way.
    void readData() {
        this->readSample([this](std::shared_ptr<ST> entity, const qor::tov::wob::rr::WobHeader&) {
            Store::newData(std::move(entity));
        });
    }
};

// Left registered, the transport core would keep the socket and the registration of a
// handler that can no longer be locked.
template <class T, class ST>
WobMrvSubscriber<T, ST>::~WobMrvSubscriber() {
    this->closeOnDestruction(*this);
}

}  // namespace qor::tov::wob::detail::ps
