// The public face of the transport core stand-in: a WobTov is a handle on its Core
// (Core.h), shared with the core thread. What the core does lives by subject in the
// Core*.cpp files beside this one.
#include "qor/tov/wob/detail/WobTov.h"

#include <log4cplus/loggingmacros.h>
#include <unistd.h>

#include <stdexcept>

#include "Core.h"
#include "qor/tov/wob/UriHelper.h"

namespace qor::tov::wob::detail {

namespace {
std::atomic<uint64_t> g_instances{0};
}  // namespace

const char* eventName(WobTovEvent e) {
    switch (e) {
        case POLLER_READABLE:
            return "POLLER_READABLE";
        case REGISTERED:
            return "REGISTERED";
        case UNREGISTERED:
            return "UNREGISTERED";
        case CONNECTED:
            return "CONNECTED";
        case DISCONNECTED:
            return "DISCONNECTED";
        case HEARTBEAT_REQUEST:
            return "HEARTBEAT_REQUEST";
        case REGISTRATION_REFUSED:
            return "REGISTRATION_REFUSED";
        default:
            return "NO_EVENT";
    }
}

WobTov::Core::Core(const WobTovSettings& s)
    : settings(s),
      logger(log4cplus::Logger::getInstance("qes.tov.wob.core")),
      instanceId(++g_instances),
      ctx(1),
      routerEndpoint("inproc://wob-core-" + std::to_string(::getpid()) + "-" + std::to_string(instanceId)),
      router(ctx, zmq::socket_type::router) {
    router.set(zmq::sockopt::linger, 0);
    router.set(zmq::sockopt::rcvhwm, settings.receiveHighWaterMark);
    router.bind(routerEndpoint);
}

WobTov::Core::~Core() {
    // All core sockets are closed by the core thread (shutdownAll). Dealers made by
    // createDealer() belong to their owners and must be gone before the WobTov.
    router.close();
    ctx.shutdown();
    ctx.close();
}

WobTov::WobTov() : WobTov(WobTovSettings()) {}

WobTov::WobTov(const WobTovSettings& settings) : m_core(std::make_shared<Core>(settings)) {
    internal::startLoop(m_core);
}

// Released inside `events` (on the core thread), the loop stops after the current call
// returns and the core tears itself down on that thread, unjoined; anywhere else this joins it.
WobTov::~WobTov() {
    m_core->release();
    internal::stopLoop(*m_core);
}

std::unique_ptr<zmq::socket_t> WobTov::createDealer() {
    auto s = std::make_unique<zmq::socket_t>(m_core->ctx, zmq::socket_type::dealer);
    s->set(zmq::sockopt::linger, 0);
    s->set(zmq::sockopt::sndhwm, m_core->settings.dealerSendHighWaterMark);
    std::string id = "wob-" + std::to_string(::getpid()) + "-" + std::to_string(m_core->instanceId) + "-" +
                     std::to_string(++m_core->dealerCounter);
    s->set(zmq::sockopt::routing_id, id);
    s->connect(m_core->routerEndpoint);
    return s;
}

void WobTov::registerClient(const std::string& identity, const std::string& serviceUri,
                            const std::weak_ptr<EventsHandler>& handler, const Tov::Properties&) {
    Core::Command c{Core::CmdKind::RegClient, identity, UriHelper::endpointOf(serviceUri), serviceUri, {}, handler, {}};
    m_core->postOrRun(std::move(c));
}

void WobTov::unregisterClient(const std::string& identity, const std::weak_ptr<EventsHandler>& handler,
                              const std::shared_ptr<zmq::socket_t>& replySocket) {
    try {
        m_core->post(Core::Command{Core::CmdKind::UnregClient, identity, {}, {}, {}, handler, replySocket});
    } catch (...) {
    }
}

void WobTov::registerPublisher(const std::string& endpoint, const std::string& identity,
                               const std::weak_ptr<EventsHandler>& handler, const Tov::Properties&) {
    if (endpoint.rfind("tcp://", 0) != 0 || endpoint.size() <= 6)
        throw std::invalid_argument("Invalid publisher endpoint '" + endpoint + "': must be tcp://host:port");
    m_core->postOrRun(Core::Command{Core::CmdKind::RegPub, identity, endpoint, {}, {}, handler, {}});
}

void WobTov::unregisterPublisher(const std::string& endpoint, const std::string& identity,
                                 std::weak_ptr<EventsHandler>& handler) {
    try {
        // Done at once on the core thread: it touches no socket that a handler may be reading.
        m_core->postOrRun(Core::Command{Core::CmdKind::UnregPub, identity, endpoint, {}, {}, handler, {}});
    } catch (...) {
    }
}

void WobTov::registerSubscriber(const std::string& uri, const std::string& topicFrame,
                                const std::weak_ptr<EventsHandler>& handler) {
    m_core->postOrRun(
        Core::Command{Core::CmdKind::RegSub, {}, UriHelper::endpointOf(uri), uri, topicFrame, handler, {}});
}

void WobTov::unregisterSubscriber(std::shared_ptr<zmq::socket_t>& socket,
                                  std::weak_ptr<EventsHandler>& handler) noexcept {
    try {
        // Done at once on the core thread: the sockets are closed only at the next turn.
        m_core->postOrRun(Core::Command{Core::CmdKind::UnregSub, {}, {}, {}, {}, handler, socket});
    } catch (...) {
    }
}

bool WobTov::onCoreThread() const { return m_core->onCoreThread(); }

std::string WobTov::registrationRefusal() const { return onCoreThread() ? m_core->refusal : std::string(); }

std::size_t WobTov::registrationCount() const { return m_core->regCount.load(); }

std::uint64_t WobTov::spinCount() const { return m_core->spin.spins(); }

std::uint64_t WobTov::turnCount() const { return m_core->turns.load(std::memory_order_relaxed); }

void WobTov::holdCoreThread() { m_core->hold(); }

void WobTov::releaseCoreThread() { m_core->release(); }

void WobTov::terminateContext() { m_core->ctx.shutdown(); }

const WobTovSettings& WobTov::settings() const { return m_core->settings; }

}  // namespace qor::tov::wob::detail
