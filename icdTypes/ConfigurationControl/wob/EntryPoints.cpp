// Data-entity factories of the configuration-control binding library. The
// middleware core finds every entry point by its plain name and owns what it returns.
#include "ConfigurationControlEntryPoints.h"
#include "EntityBindings.h"

using namespace qor::config::service::control;

#define TOV_CC_DATA_ENTITY_FACTORY(Name, TypeHash)                                          \
    TOV_CC_ENTRY_POINT Name* generated_wob_DataEntity_qor_config_service_control_##Name() { \
        return new wob::Name##Impl();                                                       \
    }
TOV_CC_ENTITIES(TOV_CC_DATA_ENTITY_FACTORY)
#undef TOV_CC_DATA_ENTITY_FACTORY
