#pragma once
// The request/reply server: a ROUTER bound at the service endpoint and one server
// thread that runs processRequest, sends every reply and runs every pool task.
//
// That one thread serves every registered service, one request at a time: an
// implementation call that blocks holds up every service of the server, and a request
// runs also after its caller has timed out. A service whose calls may take long should
// complete its futures on threads of its own, or have a server of its own.
#include <memory>
#include <string>
#include <zmq.hpp>

#include "qor/tov/export.h"
#include "qor/tov/wob/detail/WobTovSettings.h"
#include "qor/tov/wob/detail/rr/WobRrEntity.h"
#include "qor/tov/wob/detail/rr/pollable_thread_pool.h"

namespace qor::tov::wob::detail::rr {

class TOV_API WobServer {
public:
    // Binds at `endpoint` ("tcp://host:port") and starts the server thread.
    // A bind failure throws qor::tov::TovException. "tcp://127.0.0.1:*" binds a free port,
    // which endpoint() then tells.
    explicit WobServer(const std::string& endpoint);
    WobServer(const std::string& endpoint, const WobTovSettings& settings);
    // Stops reading requests, runs the queued tasks and joins the server thread, so it
    // waits for the implementation call in progress (never cut off). On the server thread
    // itself it returns at once; the thread ends once the current call returns.
    ~WobServer();
    WobServer(const WobServer&) = delete;
    WobServer& operator=(const WobServer&) = delete;

    bool registerService(const std::string& name, const std::shared_ptr<WobRrEntity>& entity);
    // Sends the topic-id frame, a WobHeader with the request's sampleSeq and `reply`;
    // a, b and c are what processRequest was given. Never blocks; from another thread
    // the reply is queued for the server thread. A `reply` over the settings'
    // maxMessageSize would make the client's ZeroMQ drop the connection: the call gets
    // code 7 naming the size and the limit instead, and an ERROR line is logged.
    void sendReply(zmq::socket_t& socket, const std::string& a, const std::string& b, const std::string& c,
                   const std::string& reply);
    detail::pollable_thread_pool& getTaskPool();
    // The endpoint actually bound ("tcp://127.0.0.1:40123").
    std::string endpoint() const;
    // The ZeroMQ context of the server's sockets. A server bound at an "inproc://"
    // endpoint is reached only by sockets made from it (in-process drivers, fuzz targets).
    zmq::context_t& context();

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

}  // namespace qor::tov::wob::detail::rr
