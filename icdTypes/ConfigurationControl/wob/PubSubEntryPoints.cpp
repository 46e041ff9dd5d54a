// Publisher, subscriber and most-recent-value subscriber factories of the
// configuration-control binding library, one of each per entity type. Each returns a
// new delegator, registered and ready, that the caller owns and deletes.
#include "ConfigurationControlEntryPoints.h"
#include "EntityBindings.h"
#include "tov/wob/detail/ps/WobMrvSubscriberDelegator.h"
#include "tov/wob/detail/ps/WobPublisherDelegator.h"
#include "tov/wob/detail/ps/WobSubscriberDelegator.h"

using namespace qor::config::service::control;

using PsQosList = std::vector<std::shared_ptr<qor::tov::ps::qos::QoS>>;
using Transport = std::shared_ptr<qor::tov::wob::detail::WobTov>;

// Kind: the entry point's kind; Interface: what the caller gets; Delegator: what it is.
#define TOV_CC_PS_FACTORY(Kind, Interface, Delegator, Name)                                                      \
    TOV_CC_ENTRY_POINT qor::tov::ps::Interface<Name>* generated_wob_##Kind##_qor_config_service_control_##Name(  \
        const std::string& uri, const PsQosList& qos, const qor::tov::Tov::Properties& properties,               \
        const Transport& transport) {                                                                            \
        return new qor::tov::wob::detail::ps::Delegator<Name, wob::Name##Impl>(uri, qos, properties, transport); \
    }
#define TOV_CC_PS_FACTORIES(Name, TypeHash)                                 \
    TOV_CC_PS_FACTORY(Publisher, Publisher, WobPublisherDelegator, Name)    \
    TOV_CC_PS_FACTORY(Subscriber, Subscriber, WobSubscriberDelegator, Name) \
    TOV_CC_PS_FACTORY(MrvSubscriber, MrvSubscriber, WobMrvSubscriberDelegator, Name)
TOV_CC_ENTITIES(TOV_CC_PS_FACTORIES)
#undef TOV_CC_PS_FACTORIES
#undef TOV_CC_PS_FACTORY
