// The request/reply server: a ROUTER bound at the service endpoint and one server thread
// that reads requests, runs processRequest, sends every reply and runs every task of
// the pool.
//
// A request is read whole (routing id, topic-id frame, WobHeader, request) and checked
// before any entity sees it. The entity then gets an inproc PAIR socket positioned after
// the header frame, from which exactly the request frame can be read; whatever it leaves
// unread is discarded, so a bad request never desynchronises the ROUTER.
//
// a, b, c of processRequest/sendReply: a = the client's routing id, b = the topic-id
// frame and c = the encoded WobHeader of the reply (the request's sampleSeq only). Both
// are made once per request, so sending a reply parses and encodes nothing more.
#include "qor/tov/wob/detail/rr/WobServer.h"

#include <log4cplus/loggingmacros.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "PortText.h"
#include "SocketUtil.h"
#include "qor/tov/util/TovUtil.h"
#include "qor/tov/wob/UriHelper.h"
#include "qor/tov/wob/detail/Frames.h"
#include "qor/tov/wob/detail/SpinWait.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "tov/TovException.h"
#include "wob.pb.h"

namespace qor::tov::wob::detail::rr {

namespace {
std::atomic<uint64_t> g_servers{0};

// ZeroMQ binds port 70000 as 4464: a TCP port outside 1..65535 (or "*", any free one)
// is refused, as a client's URI is.
void checkPort(const std::string& endpoint) {
    if (endpoint.rfind("tcp://", 0) != 0) return;
    const std::string port = endpoint.substr(endpoint.rfind(':') + 1);
    if (port != "*" && !internal::portFromText(port)) throw std::invalid_argument("port must be 1..65535");
}
}  // namespace

struct WobServer::Impl {
    struct Service {
        std::string name;
        std::shared_ptr<WobRrEntity> entity;
    };

    Impl(const std::string& endpointText, const WobTovSettings& s)
        : settings(s),
          logger(log4cplus::Logger::getInstance("qes.tov.wob.server")),
          ctx(1),
          router(ctx, zmq::socket_type::router),
          feedIn(ctx, zmq::socket_type::pair),
          feedOut(ctx, zmq::socket_type::pair) {
        internal::configureNetworkSocket(router, settings, internal::endpointIsIpv6(endpointText));
        try {
            checkPort(endpointText);
            router.bind(endpointText);
        } catch (const std::exception& e) {
            closeSockets();
            throw qor::tov::TovException("WobServer failed to bind " + endpointText + ": " + e.what());
        }
        boundEndpoint = router.get(zmq::sockopt::last_endpoint);
        std::string feedEp =
            "inproc://wob-server-feed-" + std::to_string(::getpid()) + "-" + std::to_string(++g_servers);
        feedIn.set(zmq::sockopt::linger, 0);
        feedOut.set(zmq::sockopt::linger, 0);
        feedOut.set(zmq::sockopt::rcvtimeo, settings.handedSocketReceiveTimeoutMs);
        feedIn.bind(feedEp);
        feedOut.connect(feedEp);
        pool->set_notifier([this]() { wake.wake(); });
    }

    ~Impl() {
        // The pool may outlive the server (continuations share it): it must never call
        // the notifier of a freed server, nor keep tasks that refer to one.
        pool->close();
        pool->discard_queued();
        closeSockets();
        ctx.shutdown();
        ctx.close();
    }

    void closeSockets() {
        router.close();
        feedIn.close();
        feedOut.close();
    }

    void run() {
        threadId.store(std::this_thread::get_id());
        pool->set_owner(std::this_thread::get_id());
        zmq_pollitem_t items[2] = {{nullptr, wake.fd(), ZMQ_POLLIN, 0}, {router.handle(), 0, ZMQ_POLLIN, 0}};
        pollfd fds[2] = {{wake.fd(), POLLIN, 0}, {router.get(zmq::sockopt::fd), POLLIN, 0}};
        bool served = false;
        while (!stopping.load()) {
            // Right after serving, the next request of a pipelining client is near: spin
            // for it before sleeping (never when idle). The router was read until empty,
            // so its descriptor signals the next one.
            if (served && spin.enabled()) spin.spin([&] { return ::poll(fds, 2, 0) != 0; });
            int rc = zmq_poll(items, 2, -1);
            if (rc < 0) {
                int err = zmq_errno();
                if (err == EINTR) continue;
                if (err == ETERM) break;
                LOG4CPLUS_ERROR(logger, "zmq_poll failed: " << zmq_strerror(err));
                continue;
            }
            if (items[0].revents & ZMQ_POLLIN) wake.clear();
            served = pool->run_queued() > 0;
            if (items[1].revents & ZMQ_POLLIN) served = readRequests() > 0 || served;
        }
        // Queued continuations still run, on this thread, while dispatchers and sockets live.
        while (pool->try_executing_one()) {
        }
        pool->close();  // from here on, a future completed late runs nothing
        while (pool->try_executing_one()) {
        }
        pool->set_owner(std::thread::id());
        closeSockets();
    }

    // Reads the requests waiting now (at most maxMessagesPerTurn); returns how many.
    int readRequests() {
        const std::size_t maxFrames = static_cast<std::size_t>(std::max(settings.maxFramesPerMessage, 4));
        int n = 0;
        std::vector<zmq::message_t> frames;
        for (; n < settings.maxMessagesPerTurn && !stopping.load(); ++n) {
            std::size_t total = 0;
            try {
                if (!internal::receiveBounded(router, frames, maxFrames, total)) return n;
            } catch (const zmq::error_t& e) {
                LOG4CPLUS_ERROR(logger, "Receiving a request failed: " << e.what());
                return n;
            }
            try {
                handleRequest(frames, total - 1);
            } catch (const std::exception& e) {
                LOG4CPLUS_ERROR(logger, "Handling a request failed: " << e.what());
            } catch (...) {
                LOG4CPLUS_ERROR(logger, "Handling a request failed with an unknown exception");
            }
            pool->run_queued();
        }
        return n;
    }

    void handleRequest(std::vector<zmq::message_t>& frames, std::size_t payload) {
        if (payload < 1) {
            LOG4CPLUS_WARN(logger, "Empty request refused");
            return;
        }
        std::string rid = frames[0].to_string();
        std::string topic = frames[1].to_string();
        if (topic.size() < 8) {
            LOG4CPLUS_WARN(logger, "Request refused: topic-id frame of " << topic.size() << " bytes");
            return;
        }
        if (getFrame0Version(topic) != WobTov::WOB_VERSION) {
            LOG4CPLUS_WARN(logger, "Request refused: transport version " << getFrame0Version(topic));
            return;
        }
        if (payload < 2) {
            LOG4CPLUS_WARN(logger, "Request refused: missing header frame");
            return;
        }
        qor::tov::wob::rr::WobHeader header;
        if (!header.ParseFromArray(frames[2].data(), static_cast<int>(frames[2].size()))) {
            LOG4CPLUS_WARN(logger, "Request refused: WobHeader does not parse");
            return;
        }
        if (payload == 2 && frames[2].size() == 0) {
            LOG4CPLUS_TRACE(logger, "Heartbeat answer ignored");
            return;
        }
        // What every reply to this request carries as its first two frames.
        const std::string frame0 = createFrame0(getFrame0TopicId(topic));
        std::string replyHeader;
        {
            qor::tov::wob::rr::WobHeader answer;
            if (header.has_sampleseq()) answer.set_sampleseq(header.sampleseq());
            replyHeader = answer.SerializeAsString();
        }
        if (payload != 3 || frames.size() != 4) {
            LOG4CPLUS_WARN(logger, "Request refused: " << payload << " frames instead of 3");
            if (header.has_sampleseq())
                replyCode(rid, frame0, replyHeader, qor::tov::wob::rr::INVALID_REQUEST,
                          payload == 2 ? "missing request frame" : "malformed request: wrong number of frames");
            return;
        }
        std::shared_ptr<WobRrEntity> entity;
        {
            std::lock_guard<std::mutex> lock(servicesMutex);
            auto it = services.find(getFrame0TopicId(topic));
            if (it != services.end()) entity = it->second.entity;
        }
        if (!entity) {
            LOG4CPLUS_WARN(logger, "Request for unknown service, topic id " << getFrame0TopicId(topic));
            replyCode(rid, frame0, replyHeader, qor::tov::wob::rr::UNKNOWN_REQUEST, "Unknown service");
            return;
        }
        // Position the request socket after the header frame, before the request frame.
        if (!feedIn.send(frames[2], zmq::send_flags::sndmore | zmq::send_flags::dontwait) ||
            !feedIn.send(frames[3], zmq::send_flags::dontwait)) {
            LOG4CPLUS_ERROR(logger, "Internal request feed refused a request");
            discardFrames(feedOut);
            return;
        }
        zmq::message_t headerCopy;
        if (!feedOut.recv(headerCopy, zmq::recv_flags::none)) {
            LOG4CPLUS_ERROR(logger, "Internal request feed lost a request");
            return;
        }
        current.active = true;
        current.replied = false;
        current.rid = rid;
        current.header = replyHeader;
        try {
            entity->processRequest(feedOut, rid, frame0, replyHeader, header);
        } catch (const std::exception& e) {
            LOG4CPLUS_WARN(logger, "processRequest failed: " << e.what());
            if (!current.replied) replyCode(rid, frame0, replyHeader, qor::tov::wob::rr::UNHANDLED_EXCEPTION, e.what());
        } catch (...) {
            LOG4CPLUS_WARN(logger, "processRequest failed with an unknown exception");
            if (!current.replied)
                replyCode(rid, frame0, replyHeader, qor::tov::wob::rr::UNHANDLED_EXCEPTION, "Unknown");
        }
        current.active = false;
        discardFrames(feedOut);
    }

    // A reply that carries only its header with `code`, readable by every interface's
    // client as a reply without data; never throws.
    void replyCode(const std::string& rid, const std::string& frame0, const std::string& replyHeader,
                   qor::tov::wob::rr::CompletionCode code, const std::string& message) {
        try {
            qor::tov::wob::rr::ErrorReply reply;
            reply.mutable_header()->set_code(code);
            if (!message.empty()) reply.mutable_header()->set_message(message);
            sendNow(rid, frame0, replyHeader, reply.SerializeAsString());
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger, "Sending an error reply failed: " << e.what());
        }
    }

    // ZeroMQ limits every frame that a socket receives to its ZMQ_MAXMSGSIZE and drops the
    // connection of a peer that sends a larger one: the client would lose every call in
    // flight on it and learn only "Client disconnected". So a reply frame over this
    // server's own limit (its peers are taken to share the settings) is never sent; the
    // other frames of a reply are a few bytes.
    bool fitsMessageLimit(std::size_t bytes) const {
        return settings.maxMessageSize < 0 || bytes <= static_cast<uint64_t>(settings.maxMessageSize);
    }

    // What answers a reply of `size` bytes that does not fit: code 7 naming the size and
    // the limit, logged with the request it answers. Empty when even that would not fit.
    std::string refusalOfOversized(const std::string& frame0, const std::string& replyHeader, std::size_t size) {
        const std::string why = "Reply of " + std::to_string(size) + " bytes exceeds the message limit of " +
                                std::to_string(settings.maxMessageSize) + " bytes";
        qor::tov::wob::rr::ErrorReply refusal;
        refusal.mutable_header()->set_code(qor::tov::wob::rr::UNHANDLED_EXCEPTION);
        refusal.mutable_header()->set_message(why);
        std::string bytes = refusal.SerializeAsString();
        const bool fits = fitsMessageLimit(bytes.size());
        qor::tov::wob::rr::WobHeader request;
        request.ParseFromString(replyHeader);
        LOG4CPLUS_ERROR(logger, why << " (maxMessageSize): not sent to request " << request.sampleseq()
                                    << " of service " << serviceNameOf(frame0) << ", "
                                    << (fits ? "which gets code 7 instead" : "nor can code 7 be sent"));
        if (!fits) bytes.clear();
        return bytes;
    }

    std::string serviceNameOf(const std::string& frame0) {
        const uint32_t id = frame0.size() < 8 ? 0 : getFrame0TopicId(frame0);
        std::lock_guard<std::mutex> lock(servicesMutex);
        auto it = services.find(id);
        return it != services.end() ? it->second.name : "with topic id " + std::to_string(id);
    }

    // `frame0` and `replyHeader` are the b and c made for the request.
    void sendNow(const std::string& rid, const std::string& frame0, const std::string& replyHeader,
                 const std::string& reply) {
        const auto more = zmq::send_flags::sndmore | zmq::send_flags::dontwait;
        // A ROUTER drops a message for a gone or congested peer silently: never blocks.
        if (!router.send(zmq::buffer(rid), more)) {
            LOG4CPLUS_WARN(logger, "Reply dropped: send queue full");
            return;
        }
        router.send(zmq::buffer(frame0), more);
        router.send(zmq::buffer(replyHeader), more);
        router.send(zmq::buffer(reply), zmq::send_flags::dontwait);
        if (current.active && rid == current.rid && replyHeader == current.header) current.replied = true;
    }

    WobTovSettings settings;
    log4cplus::Logger logger;
    zmq::context_t ctx;
    zmq::socket_t router;
    zmq::socket_t feedIn;
    zmq::socket_t feedOut;
    std::string boundEndpoint;
    internal::WakeFd wake;
    SpinWait spin{settings.spinBudgetUs, kServerRoadThreads};
    std::shared_ptr<detail::pollable_thread_pool> pool = std::make_shared<detail::pollable_thread_pool>();
    std::mutex servicesMutex;
    std::map<uint32_t, Service> services;
    std::atomic<bool> stopping{false};
    std::atomic<std::thread::id> threadId{std::thread::id()};
    std::thread thread;
    struct {
        bool active = false;
        bool replied = false;
        std::string rid;
        std::string header;
    } current;
};

WobServer::WobServer(const std::string& endpoint) : WobServer(endpoint, WobTovSettings()) {}

WobServer::WobServer(const std::string& endpoint, const WobTovSettings& settings)
    : m_impl(std::make_shared<Impl>(endpoint, settings)) {
    internal::startLoop(m_impl);
}

WobServer::~WobServer() {
    if (std::this_thread::get_id() == m_impl->threadId.load()) {
        // Destroyed on its own thread, inside processRequest or a task: this object is
        // gone once that call returns, and continuations reach the server through it, so
        // nothing queued may run any more.
        m_impl->pool->close();
        m_impl->pool->discard_queued();
    }
    internal::stopLoop(*m_impl);
}

bool WobServer::registerService(const std::string& name, const std::shared_ptr<WobRrEntity>& entity) {
    if (!entity) return false;
    std::string topicName = UriHelper::serviceTopicName(name);
    uint32_t id = util::topicNameHash(topicName);
    std::lock_guard<std::mutex> lock(m_impl->servicesMutex);
    auto it = m_impl->services.find(id);
    if (it != m_impl->services.end()) {
        LOG4CPLUS_WARN(m_impl->logger,
                       "Service " << name << " not registered: topic id " << id << " taken by " << it->second.name);
        return false;
    }
    m_impl->services.emplace(id, Impl::Service{name, entity});
    LOG4CPLUS_TRACE(m_impl->logger, "Service " << name << " registered, topic " << topicName << " id " << id);
    return true;
}

void WobServer::sendReply(zmq::socket_t&, const std::string& a, const std::string& b, const std::string& c,
                          const std::string& reply) {
    Impl* impl = m_impl.get();
    const std::string* bytes = &reply;
    std::string refusal;
    if (!impl->fitsMessageLimit(reply.size())) {
        refusal = impl->refusalOfOversized(b, c, reply.size());
        if (refusal.empty()) return;
        bytes = &refusal;
    }
    if (!impl->pool->is_owner_thread()) {
        // Replies leave from the server thread only.
        impl->pool->submit([impl, a, b, c, reply = *bytes]() { impl->sendNow(a, b, c, reply); });
        return;
    }
    impl->sendNow(a, b, c, *bytes);
}

detail::pollable_thread_pool& WobServer::getTaskPool() { return *m_impl->pool; }

std::string WobServer::endpoint() const { return m_impl->boundEndpoint; }

zmq::context_t& WobServer::context() { return m_impl->ctx; }

}  // namespace qor::tov::wob::detail::rr
