#pragma once
// The inside of a WobTov: one ZeroMQ context and the core thread that owns every socket
// it creates. An inproc ROUTER receives everything that the DEALERs made by
// createDealer() send; requests of a client go out, unchanged, on that client's own TCP
// DEALER (the socket handed over with REGISTERED, on which replies come back); samples of
// a publisher go out on the PUB socket bound at its endpoint; subscribers get a SUB
// socket. Register/unregister calls only queue a command and wake the core thread
// through an eventfd.
//
// By subject: CoreRegistrations.cpp (commands, registrations, closing), CoreLoop.cpp (the
// poll loop, reading handed-over sockets, timers), CoreConnections.cpp (socket monitors,
// connection losses, reconnection), CoreRouting.cpp (what the dealers send).
#include <log4cplus/logger.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "SocketUtil.h"
#include "qor/tov/wob/detail/SpinWait.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "qor/tov/wob/detail/WobTovSettings.h"

namespace qor::tov::wob::detail {

struct WobTov::Core {
    using Clock = std::chrono::steady_clock;

    enum class CmdKind { RegClient, UnregClient, RegPub, UnregPub, RegSub, UnregSub };
    struct Command {
        CmdKind kind;
        std::string identity;    // clients, publishers
        std::string endpoint;    // where to connect (clients, subscribers) or bind (publishers)
        std::string uri;         // subscribers
        std::string topicFrame;  // subscribers
        std::weak_ptr<EventsHandler> handler;
        std::shared_ptr<zmq::socket_t> socket;  // unregistration: the socket handed over
    };
    // A connection that the core makes for a client or subscriber; its socket is the one
    // handed over with REGISTERED.
    struct ConnectionReg {
        std::string endpoint;
        std::weak_ptr<EventsHandler> handler;
        std::shared_ptr<zmq::socket_t> socket;
        std::unique_ptr<zmq::socket_t> monitor;  // PAIR receiving the socket's monitor events
        // Lost, to be made afresh once the socket has been read dry: a disconnect must not
        // come between the frames of a message that the socket holds (a SUB takes in the
        // first frame of the next message whenever ZMQ_EVENTS is read).
        bool lossPending = false;
    };
    struct ClientReg : ConnectionReg {  // TCP DEALER to the service
        bool connected = false;
    };
    struct PublisherReg {
        std::string endpoint;
        std::weak_ptr<EventsHandler> handler;
    };
    // A publisher that has left: what its dealer sent before it unregistered may reach
    // the ROUTER only afterwards, and still goes out until `until`.
    struct RetiredPublisher {
        std::string endpoint;
        Clock::time_point until;
    };
    struct PubEndpoint {
        std::unique_ptr<zmq::socket_t> socket;
        int refs = 0;
        Clock::time_point closeAt{};
        int sentSinceLook = 0;  // samples sent since the core last looked at its ZMQ_EVENTS
    };
    struct SubscriberReg : ConnectionReg {  // SUB connected to the publisher's endpoint
        std::string uri;
        std::string topicFrame;
    };
    enum class ItemKind { Wake, Router, ClientReply, ClientMonitor, Subscriber, SubscriberMonitor };
    struct ItemTag {
        ItemKind kind;
        std::string clientId;
        uint64_t subId = 0;
        std::size_t reader = 0;  // monitors: the item of the socket they watch
    };
    // What a read of a handed-over socket left.
    enum class ReadOutcome {
        Dry,     // ZMQ_EVENTS showed no input (or the registration is gone)
        Left,    // input left for the next turn
        Unread,  // the handler took nothing (answered false): retried later
    };
    // How long a socket whose handler took nothing waits before it is offered again,
    // unless its descriptor signals first.
    static constexpr std::chrono::milliseconds kUnreadRetry{10};

    explicit Core(const WobTovSettings& s);
    ~Core();

    // ---- any thread (CoreRegistrations.cpp) ----------------------------------------------
    void post(Command c);
    bool onCoreThread() const { return std::this_thread::get_id() == threadId.load(); }
    void postOrRun(Command c);

    // ---- fault injection, any thread but the core's (CoreLoop.cpp) -----------------------
    void hold();
    void release();

    // ---- core thread: commands and registrations (CoreRegistrations.cpp) -----------------
    void processCommands();
    void execute(Command& c);
    void commandFailed(Command& c, const char* cause);
    void updateCount() { regCount.store(clients.size() + publishers.size() + subscribers.size()); }
    zmq::socket_t makeNetworkSocket(zmq::socket_type type, const std::string& endpoint);
    void doRegisterClient(Command& c);
    void drain(zmq::socket_t& s);
    void closeConnection(ConnectionReg& reg);
    void dropClient(const std::string& id);
    void doUnregisterClient(Command& c);
    void doRegisterPublisher(Command& c);
    void dropPublisher(const std::string& id);
    void doUnregisterPublisher(Command& c);
    void doRegisterSubscriber(Command& c);
    void dropSubscriber(uint64_t id);
    void closeRetiredSubscribers();
    void doUnregisterSubscriber(Command& c);
    void shutdownAll();

    // ---- core thread: the poll loop (CoreLoop.cpp) ---------------------------------------
    void stayHeld();
    void run();
    bool deliver(const std::shared_ptr<EventsHandler>& h, const std::shared_ptr<zmq::socket_t>& socket,
                 WobTovEvent event);
    void rebuildItems();
    long pollTimeoutMs();
    bool serviceDueItems();
    void waitForSignals();
    bool spinWorthIt();
    void requestForwarded();
    void replyDelivered();
    void afterRead(const std::shared_ptr<zmq::socket_t>& s);
    template <class Registered, class Delivered>
    ReadOutcome deliverWaiting(const std::shared_ptr<EventsHandler>& h, const std::shared_ptr<zmq::socket_t>& socket,
                               Registered registered, Delivered delivered);
    // The handler of registration `id` in `regs` while it lives, with its socket in
    // `socket`; null when there is none, and a registration whose handler has gone is
    // dropped (`drop`) on the way.
    template <class Regs, class Key>
    std::shared_ptr<EventsHandler> liveHandler(Regs& regs, const typename Regs::key_type& id,
                                               std::shared_ptr<zmq::socket_t>& socket, void (Core::*drop)(Key)) {
        auto it = regs.find(id);
        if (it == regs.end()) return nullptr;
        auto h = it->second.handler.lock();
        if (!h) {
            (this->*drop)(id);
            return nullptr;
        }
        socket = it->second.socket;
        return h;
    }
    ReadOutcome readClient(const std::string& id);
    ReadOutcome readSubscriber(uint64_t id);
    void retryUnread(Clock::time_point now);
    void housekeeping();

    // ---- core thread: monitors and reconnection (CoreConnections.cpp) --------------------
    std::unique_ptr<zmq::socket_t> startMonitor(zmq::socket_t& socket);
    bool readMonitorEvents(zmq::socket_t& mon, bool up);
    void readSubscriberMonitor(const ItemTag& tag);
    void readMonitor(const ItemTag& tag);
    void connectionLost(ConnectionReg& reg, std::size_t reader);
    void readerDry(const ItemTag& tag);
    void notifyClient(const std::string& id, WobTovEvent event);
    void restartConnection(const std::string& id, ConnectionReg& reg);

    // ---- core thread: routing (CoreRouting.cpp) ------------------------------------------
    void markClientDue(const std::string& id);
    bool readRouter();
    void routeFromDealer(std::vector<zmq::message_t>& frames, std::size_t payload);
    bool sendFrames(zmq::socket_t& s, std::vector<zmq::message_t>& frames);
    void keepPubCurrent(PubEndpoint& ep);

    WobTovSettings settings;
    log4cplus::Logger logger;
    uint64_t instanceId;
    zmq::context_t ctx;
    std::string routerEndpoint;
    zmq::socket_t router;
    internal::WakeFd wake;
    std::mutex cmdMutex;
    std::deque<Command> commands;
    std::atomic<bool> pendingCommands{false};  // set with cmdMutex held; lets a turn skip the swap
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> dealerCounter{0};
    std::atomic<std::size_t> regCount{0};
    std::atomic<std::uint64_t> turns{0};  // written by the core thread only
    std::thread thread;
    std::atomic<std::thread::id> threadId{std::thread::id()};
    // holdCoreThread(): the core thread waits between turns while holdRequested.
    std::mutex holdMutex;
    std::condition_variable holdCondition;
    std::atomic<bool> holdRequested{false};
    bool held = false;  // under holdMutex

    // Core thread only.
    std::string refusal;  // during a REGISTRATION_REFUSED delivery: endpoint and cause
    std::map<std::string, ClientReg> clients;
    std::map<std::string, PublisherReg> publishers;
    std::map<std::string, PubEndpoint> pubEndpoints;
    std::map<std::string, RetiredPublisher> retiredPublishers;
    std::map<uint64_t, SubscriberReg> subscribers;
    std::vector<SubscriberReg> retiredSubscribers;  // sockets to close at the next turn
    uint64_t nextSubId = 1;
    uint64_t monitorCounter = 0;
    bool itemsDirty = true;
    std::vector<zmq_pollitem_t> items;
    std::vector<ItemTag> tags;
    std::vector<pollfd> pollfds;                     // one per item: eventfd or ZMQ_FD
    std::vector<char> due;                           // per item: look at its ZMQ_EVENTS
    std::vector<Clock::time_point> retryAt;          // per item: offered again then (Unread)
    std::size_t unreadItems = 0;                     // items with a retryAt
    std::map<std::string, std::size_t> clientItems;  // client id -> its reply item
    int callsInFlight = 0;                           // requests forwarded minus replies read
    Clock::time_point lastTraffic;
    SpinWait spin{settings.spinBudgetUs, kClientRoadThreads};
    Clock::time_point nextHeartbeat;
};

// The name of an event in log lines.
const char* eventName(WobTovEvent e);

}  // namespace qor::tov::wob::detail
