#pragma once
// The configuration-control request dispatcher: the transport server calls it for
// every request addressed to the registered service name.
#include <memory>
#include <string>

#include <boost/exception_ptr.hpp>
#include <log4cplus/logger.h>
#include <zmq.hpp>

#include "ConfigurationControl.pb.h"
#include "opentelemetry/trace/span.h"
#include "qor/config/service/control/ConfigurationControl.h"
#include "qor/tov/Tov.h"
#include "qor/tov/wob/detail/rr/WobRrEntity.h"
#include "qor/tov/wob/detail/rr/WobServer.h"
#include "wob.pb.h"

namespace qor::config::service::control::wob {

// Exported so that tests and tools can drive processRequest directly. Owned by a shared
// pointer (reply continuations hold it weakly).
class __attribute__((visibility("default"))) AsyncConfigurationServiceControlImpl
    : public virtual ::qor::tov::wob::detail::rr::WobRrEntity,
      public std::enable_shared_from_this<AsyncConfigurationServiceControlImpl> {
public:
    using Return = ::generated::wob::qor::config::service::control::ConfigurationServiceControl_Return;
    using ReplyHeader = ::qor::tov::wob::rr::ReplyHeader;

    // `server` and `tov` are not owned: the transport server owns this dispatcher, and the
    // registering caller keeps its shared pointer to the middleware instance alive while
    // the service is registered (server contexts read it through this address).
    AsyncConfigurationServiceControlImpl(::qor::tov::wob::detail::rr::WobServer* server,
                                         std::shared_ptr<AsyncConfigurationServiceControl> implementation,
                                         std::string serviceName, const std::shared_ptr<::qor::tov::Tov>* tov);
    AsyncConfigurationServiceControlImpl(const AsyncConfigurationServiceControlImpl&) = delete;
    AsyncConfigurationServiceControlImpl& operator=(const AsyncConfigurationServiceControlImpl&) = delete;

    std::string serviceName() const override;
    std::string serviceDescription() const override;
    void processRequest(zmq::socket_t& socket, const std::string& a, const std::string& b, const std::string& c,
                        const ::qor::tov::wob::rr::WobHeader& header) override;
    ~AsyncConfigurationServiceControlImpl() override;

    // Reply senders; a, b and c are those that processRequest was given.
    void sendReply(zmq::socket_t& socket, const std::string& a, const std::string& b, const std::string& c,
                   std::unique_ptr<ReplyHeader> header, std::unique_ptr<Return> data);
    void sendCompletedReply(zmq::socket_t& socket, const std::string& a, const std::string& b, const std::string& c,
                            std::unique_ptr<Return> data);
    void sendUnhandledExceptionReply(zmq::socket_t& socket, const std::string& a, const std::string& b,
                                     const std::string& c, boost::exception_ptr error);
    void sendNoReturnValueReply(zmq::socket_t& socket, const std::string& a, const std::string& b,
                                const std::string& c, const std::string& text);

    const log4cplus::Logger& logger() const { return m_logger; }

private:
    template <class Op, class Call>
    void attach(zmq::socket_t& socket, const std::string& a, const std::string& b, const std::string& c,
                std::shared_ptr<::opentelemetry::trace::Span> span, Call&& call);
    template <class Kind>
    void installContext() const;

    ::qor::tov::wob::detail::rr::WobServer* m_server;
    std::shared_ptr<AsyncConfigurationServiceControl> m_implementation;
    std::string m_serviceName;
    const std::shared_ptr<::qor::tov::Tov>* m_tov;
};

}  // namespace qor::config::service::control::wob

// Server registration entry points, found by name by the middleware core. The fourth
// argument is not read. `tov` is kept by address: the caller keeps that shared pointer
// alive while the service is registered.
extern "C" __attribute__((visibility("default"))) void
generated_wob_Server_registerService_qor_config_service_control_AsyncConfigurationServiceControl(
    ::qor::tov::wob::detail::rr::WobServer& server, const std::shared_ptr<::qor::tov::rr::RrEntity>& implementation,
    const std::string& serviceName, const std::string& unused, const std::shared_ptr<::qor::tov::Tov>& tov);
extern "C" __attribute__((visibility("default"))) void
generated_wob_Server_registerService_qor_config_service_control_ConfigurationServiceControl(
    ::qor::tov::wob::detail::rr::WobServer& server, const std::shared_ptr<::qor::tov::rr::RrEntity>& implementation,
    const std::string& serviceName, const std::string& unused, const std::shared_ptr<::qor::tov::Tov>& tov);
