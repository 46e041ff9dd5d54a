#pragma once
// The raw request/reply client of support/RawClient.h with configuration control's envelopes.
#include "ConfigurationControl.pb.h"
#include "ConfigurationControlTable.h"
#include "support/RawClient.h"

namespace servertest {

namespace wire = ::generated::wob::qor::config::service::control;

using RawClient = testsupport::BasicRawClient<wire::ConfigurationServiceControl_Request,
                                              wire::ConfigurationServiceControl_Reply, TOV_CC_INTERFACE_TYPE_HASH>;
using RawReply = RawClient::Received;

}  // namespace servertest
