// Publisher factories of the configuration-control binding library, one per entity
// type. Each returns a new publisher, registered and ready to publish, that the caller
// owns and deletes.
#include "EntityBindings.h"
#include "EntryPoints.h"
#include "tov/wob/detail/ps/WobPublisherDelegator.h"

using namespace qor::config::service::control;

using PsQosList = std::vector<std::shared_ptr<qor::tov::ps::qos::QoS>>;
using Transport = std::shared_ptr<qor::tov::wob::detail::WobTov>;

#define TOV_CC_PUBLISHER_FACTORY(Name, TypeHash)                                                                 \
    TOV_CC_ENTRY_POINT qor::tov::ps::Publisher<Name>* generated_wob_Publisher_qor_config_service_control_##Name( \
        const std::string& uri, const PsQosList& qos, const qor::tov::Tov::Properties& properties,               \
        const Transport& transport) {                                                                            \
        return new qor::tov::wob::detail::ps::WobPublisherDelegator<Name, wob::Name##Impl>(uri, qos, properties, \
                                                                                           transport);           \
    }
TOV_CC_ENTITIES(TOV_CC_PUBLISHER_FACTORY)
#undef TOV_CC_PUBLISHER_FACTORY
