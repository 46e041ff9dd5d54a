#pragma once
// The 56 entry points of the configuration-control binding library
// (libtov-wob-configurationcontrol.so.6.0), which the middleware core finds by their plain
// names: "generated_wob_" + kind + "_" + the qualified type name with "::" as "_". Every
// object they return is new and owned by the caller. A program that loads the library
// takes the type of what dlsym finds from here:
//   auto* factory =
//   reinterpret_cast<decltype(&generated_wob_DataEntity_qor_config_service_control_ConfigurationValue)>(
//       dlsym(library, "generated_wob_DataEntity_qor_config_service_control_ConfigurationValue"));
// The library's own sources include this header, so the compiler holds them to it.
#include <memory>
#include <string>
#include <vector>

#include "qor/config/service/control/ConfigurationControl.h"
#include "qor/tov/Tov.h"
#include "qor/tov/ps/MrvSubscriber.h"
#include "qor/tov/ps/Publisher.h"
#include "qor/tov/ps/Subscriber.h"
#include "qor/tov/ps/qos/QoS.h"
#include "qor/tov/rr/RrEntity.h"
#include "qor/tov/rr/qos/QoS.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "qor/tov/wob/detail/rr/WobServer.h"

#define TOV_CC_ENTRY_POINT extern "C" __attribute__((visibility("default")))

// For each of the 13 entity types <Name> of TOV_CC_ENTITIES (TreeStructureNode ...
// ConfigurationInstanceList), four entry points:
//   <Name>* generated_wob_DataEntity_qor_config_service_control_<Name>();
//       a new empty entity;
//   qor::tov::ps::Publisher<<Name>>* generated_wob_Publisher_qor_config_service_control_<Name>(
//       const std::string& uri, const std::vector<std::shared_ptr<qor::tov::ps::qos::QoS>>& qos,
//       const qor::tov::Tov::Properties& properties,
//       const std::shared_ptr<qor::tov::wob::detail::WobTov>& transport);
//   qor::tov::ps::Subscriber<<Name>>* generated_wob_Subscriber_qor_config_service_control_<Name>(
//       the same four arguments);
//   qor::tov::ps::MrvSubscriber<<Name>>* generated_wob_MrvSubscriber_qor_config_service_control_<Name>(
//       the same four arguments);
// a publisher, a queued subscriber and a most-recent-value subscriber of "wob://host:port/topic",
// registered with `transport` and ready.
#define TOV_CC_DECLARE_PS_FACTORY(Kind, Name)                                                          \
    TOV_CC_ENTRY_POINT ::qor::tov::ps::Kind<::qor::config::service::control::Name>*                    \
        generated_wob_##Kind##_qor_config_service_control_##Name(                                      \
            const std::string& uri, const std::vector<std::shared_ptr<::qor::tov::ps::qos::QoS>>& qos, \
            const ::qor::tov::Tov::Properties& properties,                                             \
            const std::shared_ptr<::qor::tov::wob::detail::WobTov>& transport);
#define TOV_CC_DECLARE_ENTITY_ENTRY_POINTS(Name, TypeHash)            \
    TOV_CC_ENTRY_POINT ::qor::config::service::control::Name*         \
        generated_wob_DataEntity_qor_config_service_control_##Name(); \
    TOV_CC_DECLARE_PS_FACTORY(Publisher, Name)                        \
    TOV_CC_DECLARE_PS_FACTORY(Subscriber, Name)                       \
    TOV_CC_DECLARE_PS_FACTORY(MrvSubscriber, Name)
TOV_CC_ENTITIES(TOV_CC_DECLARE_ENTITY_ENTRY_POINTS)
#undef TOV_CC_DECLARE_ENTITY_ENTRY_POINTS
#undef TOV_CC_DECLARE_PS_FACTORY

// Client factories: a new client of the service at "wob://host:port/<service name>",
// registered with `transport`. With no ReplyTime in `qos` and no "wob.rr.callTimeoutSec" in
// `properties`, a call waits for its reply without end.
TOV_CC_ENTRY_POINT ::qor::config::service::control::ConfigurationServiceControlAsync*
generated_wob_Client_qor_config_service_control_ConfigurationServiceControlAsync(
    const std::string& uri, const std::vector<std::shared_ptr<::qor::tov::rr::qos::QoS>>& qos,
    const ::qor::tov::Tov::Properties& properties, const std::shared_ptr<::qor::tov::wob::detail::WobTov>& transport);
TOV_CC_ENTRY_POINT ::qor::config::service::control::ConfigurationServiceControlSync*
generated_wob_Client_qor_config_service_control_ConfigurationServiceControlSync(
    const std::string& uri, const std::vector<std::shared_ptr<::qor::tov::rr::qos::QoS>>& qos,
    const ::qor::tov::Tov::Properties& properties, const std::shared_ptr<::qor::tov::wob::detail::WobTov>& transport);

// Server registration of an implementation of AsyncConfigurationServiceControl, or of
// ConfigurationServiceControl (served through an adapter), under `serviceName`. The fourth
// argument is not read; `tov` is kept by address, so the caller keeps that shared pointer
// alive while the service is registered.
TOV_CC_ENTRY_POINT void
generated_wob_Server_registerService_qor_config_service_control_AsyncConfigurationServiceControl(
    ::qor::tov::wob::detail::rr::WobServer& server, const std::shared_ptr<::qor::tov::rr::RrEntity>& implementation,
    const std::string& serviceName, const std::string& unused, const std::shared_ptr<::qor::tov::Tov>& tov);
TOV_CC_ENTRY_POINT void generated_wob_Server_registerService_qor_config_service_control_ConfigurationServiceControl(
    ::qor::tov::wob::detail::rr::WobServer& server, const std::shared_ptr<::qor::tov::rr::RrEntity>& implementation,
    const std::string& serviceName, const std::string& unused, const std::shared_ptr<::qor::tov::Tov>& tov);
