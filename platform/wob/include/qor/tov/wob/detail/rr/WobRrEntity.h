#pragma once
// Base of every server entity that the transport server dispatches requests to.
#include <log4cplus/logger.h>

#include <string>
#include <zmq.hpp>

#include "qor/tov/export.h"
#include "qor/tov/rr/RrEntity.h"
#include "wob.pb.h"

namespace qor::tov::wob::detail::rr {

class TOV_API WobRrEntity : public virtual qor::tov::rr::RrEntity {
public:
    WobRrEntity();
    ~WobRrEntity() override;
    // `socket` is positioned before the request frame; a, b and c go back unchanged to sendReply.
    virtual void processRequest(zmq::socket_t& socket, const std::string& a, const std::string& b, const std::string& c,
                                const qor::tov::wob::rr::WobHeader& header) = 0;
    virtual std::string serviceName() const { return {}; }
    virtual std::string serviceDescription() const { return {}; }

protected:
    log4cplus::Logger m_logger;
};

}  // namespace qor::tov::wob::detail::rr
