#pragma once
// A transport core for client tests: it hands out real DEALERs connected to a ROUTER
// that the test reads requests from, and a reply socket that is one end of an inproc
// pair whose other end the test writes replies to. Events reach the handler from a
// thread of the double's own, as they would from the core thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "qor/tov/Tov.h"
#include "qor/tov/wob/detail/Frames.h"
#include "qor/tov/wob/detail/WobTov.h"

namespace qor::tov::test {

using qor::tov::wob::detail::EventsHandler;
using qor::tov::wob::detail::WobTovEvent;

class ScriptedTransport {
public:
    static constexpr std::uint32_t WOB_VERSION = qor::tov::wob::detail::WobTov::WOB_VERSION;

    struct Unregistration {
        std::string identity;
        bool withHandler = false;
        std::thread::id thread;
    };

    // `answerRegistration`: whether registerClient is answered with REGISTERED.
    explicit ScriptedTransport(bool answerRegistration = true)
        : answerRegistration(answerRegistration), name("inproc://scripted-" + std::to_string(nextId())) {
        for (zmq::socket_t* socket : {&server, &replyPeer, replySocket.get()}) socket->set(zmq::sockopt::linger, 0);
        server.set(zmq::sockopt::router_mandatory, 1);
        server.bind(name + "-server");
        replyPeer.bind(name + "-reply");
        replySocket->connect(name + "-reply");
        worker = std::thread([this] { run(); });
    }
    ScriptedTransport(const ScriptedTransport&) = delete;
    ScriptedTransport& operator=(const ScriptedTransport&) = delete;
    ~ScriptedTransport() {
        if (std::this_thread::get_id() == worker.get_id()) {
            // The last engine let go of this transport inside one of its own events, as
            // a real core allows: the worker must not join itself, and leaves its loop
            // without touching this object once the current task returns.
            destroyedOnWorker = true;
            worker.detach();
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        if (worker.joinable()) worker.join();
    }

    // ---- what the client engine calls ----
    std::unique_ptr<zmq::socket_t> createDealer() {
        auto dealer = std::make_unique<zmq::socket_t>(context, zmq::socket_type::dealer);
        dealer->set(zmq::sockopt::routing_id, "client-" + std::to_string(nextId()));
        dealer->set(zmq::sockopt::linger, 0);
        dealer->connect(name + "-server");
        return dealer;
    }
    void registerClient(const std::string& identity, const std::string& uri,
                        const std::weak_ptr<EventsHandler>& handler, const Tov::Properties&) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            this->handler = handler;
            registeredIdentity = identity;
            registeredUri = uri;
        }
        if (answerRegistration) post(wob::detail::REGISTERED);
    }
    void unregisterClient(const std::string& identity, const std::weak_ptr<EventsHandler>& by,
                          const std::shared_ptr<zmq::socket_t>&) {
        const bool withHandler = !by.expired();
        {
            std::lock_guard<std::mutex> lock(mutex);
            unregistrations.push_back({identity, withHandler, std::this_thread::get_id()});
        }
        if (withHandler && answerUnregistration) {
            postTo(by, wob::detail::UNREGISTERED);
        }
    }

    // ---- what tests call ----
    // Delivers an event from the double's thread; returns once the handler returned.
    void deliver(WobTovEvent event) { post(event).wait(); }
    std::future<void> post(WobTovEvent event) {
        std::weak_ptr<EventsHandler> target;
        {
            std::lock_guard<std::mutex> lock(mutex);
            target = handler;
        }
        return postTo(target, event);
    }
    // Runs `task` on the double's thread while it holds the handler, as the core does
    // during a delivery; the handler is released only after `task` has returned.
    std::future<void> holdHandlerWhile(std::function<void()> task) {
        std::weak_ptr<EventsHandler> target;
        {
            std::lock_guard<std::mutex> lock(mutex);
            target = handler;
        }
        return enqueue([target, task = std::move(task)] {
            auto held = target.lock();
            task();
        });
    }

    // Returns once the double's thread has run every task queued so far. It then holds
    // no handler until the next delivery: the delivery of REGISTERED may still hold the
    // engine when its init() has returned, and the last reference would then be this
    // thread's, not the test's.
    void settle() {
        enqueue([] {}).wait();
    }

    // Writes one reply message to the engine's reply socket and signals it readable.
    void reply(const std::vector<std::string>& frames) {
        writeReply(frames);
        deliver(wob::detail::POLLER_READABLE);
    }
    // Writes one reply message to the engine's reply socket without signalling it.
    void writeReply(const std::vector<std::string>& frames) {
        std::vector<zmq::const_buffer> parts;
        for (const auto& frame : frames) parts.push_back(zmq::buffer(frame));
        zmq::send_multipart(replyPeer, parts);
    }

    // The next request that reached the server side, routing id first; empty on time-out.
    std::vector<zmq::message_t> receiveRequest(std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
        std::vector<zmq::message_t> frames;
        zmq::pollitem_t item{server.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, wait) <= 0) return frames;
        if (!zmq::recv_multipart(server, std::back_inserter(frames))) frames.clear();
        return frames;
    }

    std::vector<Unregistration> unregisterCalls() {
        std::lock_guard<std::mutex> lock(mutex);
        return unregistrations;
    }
    std::string registeredUriValue() {
        std::lock_guard<std::mutex> lock(mutex);
        return registeredUri;
    }
    std::thread::id threadId() const { return worker.get_id(); }
    // The double refuses no registration it answers.
    std::string registrationRefusal() const { return {}; }
    // The double's thread plays the core thread: no wait for its events may start there.
    bool onCoreThread() const { return std::this_thread::get_id() == worker.get_id(); }
    // Runs `task` on the double's thread; returns once it has run.
    void runOnWorker(std::function<void()> task) { enqueue(std::move(task)).get(); }
    // Whether the engine's reply socket still has an unread message waiting.
    bool replyPending() {
        std::promise<bool> result;
        enqueue([&] { result.set_value((replySocket->get(zmq::sockopt::events) & ZMQ_POLLIN) != 0); }).wait();
        return result.get_future().get();
    }

    std::atomic<bool> answerUnregistration{true};

private:
    static int nextId() {
        static std::atomic<int> counter{0};
        return counter++;
    }

    std::future<void> postTo(const std::weak_ptr<EventsHandler>& target, WobTovEvent event) {
        return enqueue([this, target, event] {
            if (auto live = target.lock()) live->events(replySocket, event);
        });
    }

    std::future<void> enqueue(std::function<void()> task) {
        auto packaged = std::make_shared<std::packaged_task<void()>>(std::move(task));
        auto done = packaged->get_future();
        {
            std::lock_guard<std::mutex> lock(mutex);
            tasks.push_back([packaged] { (*packaged)(); });
        }
        wake.notify_all();
        return done;
    }

    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return stopping || !tasks.empty(); });
                if (tasks.empty()) return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            task();
            if (destroyedOnWorker) {
                destroyedOnWorker = false;
                return;
            }
        }
    }
    static inline thread_local bool destroyedOnWorker = false;

    const bool answerRegistration;
    const std::string name;
    zmq::context_t context;
    zmq::socket_t server{context, zmq::socket_type::router};
    zmq::socket_t replyPeer{context, zmq::socket_type::pair};
    std::shared_ptr<zmq::socket_t> replySocket = std::make_shared<zmq::socket_t>(context, zmq::socket_type::pair);

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    std::weak_ptr<EventsHandler> handler;
    std::string registeredIdentity;
    std::string registeredUri;
    std::vector<Unregistration> unregistrations;
    std::thread worker;
};

}  // namespace qor::tov::test
