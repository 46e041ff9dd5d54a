#pragma once
// Interface library of the configuration-control service: the 13 entity interfaces
// and the four service interfaces, declared from the interface's tables, with the
// four service exceptions that the operations declare.
#include <memory>
#include <string>
#include <vector>

#include "ConfigurationControlExceptions.h"
#include "ConfigurationControlTypes.h"
#include "qor/tov/export.h"
#include "qor/tov/future.h"
#include "qor/tov/ps/DataEntity.h"
#include "qor/tov/rr/RrEntity.h"

namespace qor::config::service::control {

#define TOV_CC_INTERFACE_ACCESSORS(Kind, Name, wire, Elem)             \
    virtual TOV_CC_FIELD_VALUE(Kind, Elem) get##Name() const = 0;      \
    virtual void set##Name(TOV_CC_FIELD_PARAM(Kind, Elem) value) = 0;

#define TOV_CC_INTERFACE_ENTITY(Name, TypeHash)                                     \
    class TOV_API Name : public ::qor::tov::ps::DataEntity<Name> {                  \
    public:                                                                         \
        static constexpr unsigned int typeHash = TypeHash;                          \
        ~Name() override;                                                           \
        TOV_CC_FIELDS_##Name(TOV_CC_INTERFACE_ACCESSORS)                            \
    };
TOV_CC_ENTITIES(TOV_CC_INTERFACE_ENTITY)
#undef TOV_CC_INTERFACE_ENTITY
#undef TOV_CC_INTERFACE_ACCESSORS

// The operations, in table order, with result type R(...) of each kind. Each one's
// signature, asynchronous result and declared exception are listed, written from this
// table, in docs/configuration-control-operations.md of the source tree.
#define TOV_CC_DECLARE_OP0(n, name, wire, R, Ex) virtual RESULT(R) name() = 0;
#define TOV_CC_DECLARE_OP1(n, name, wire, R, Ex, K1, a1, w1) virtual RESULT(R) name(cc::Arg<cc::K1> a1) = 0;
#define TOV_CC_DECLARE_OP2(n, name, wire, R, Ex, K1, a1, w1, K2, a2, w2) \
    virtual RESULT(R) name(cc::Arg<cc::K1> a1, cc::Arg<cc::K2> a2) = 0;

// The synchronous interface that a service implements and a synchronous client offers.
class TOV_API ConfigurationServiceControl : public virtual ::qor::tov::rr::RrEntity {
public:
    ~ConfigurationServiceControl() override;
#define RESULT(R) cc::Result<cc::R>
    TOV_CC_OPERATIONS(TOV_CC_DECLARE_OP0, TOV_CC_DECLARE_OP1, TOV_CC_DECLARE_OP2)
#undef RESULT
    // The interface's XML description; a new string.
    static std::string serviceDescription();
};

// The asynchronous form: every operation returns a future of its result.
class TOV_API AsyncConfigurationServiceControl : public virtual ::qor::tov::rr::RrEntity {
public:
    ~AsyncConfigurationServiceControl() override;
#define RESULT(R) ::qor::tov::future<cc::Result<cc::R>>
    TOV_CC_OPERATIONS(TOV_CC_DECLARE_OP0, TOV_CC_DECLARE_OP1, TOV_CC_DECLARE_OP2)
#undef RESULT
    static std::string serviceDescription();
};

#undef TOV_CC_DECLARE_OP0
#undef TOV_CC_DECLARE_OP1
#undef TOV_CC_DECLARE_OP2

class TOV_API ConfigurationServiceControlAsync : public virtual AsyncConfigurationServiceControl,
                                                 public virtual ::qor::tov::rr::ClientRrEntity {
public:
    ~ConfigurationServiceControlAsync() override;
};

class TOV_API ConfigurationServiceControlSync : public virtual ConfigurationServiceControl,
                                                public virtual ::qor::tov::rr::ClientRrEntity {
public:
    ~ConfigurationServiceControlSync() override;
};

}  // namespace qor::config::service::control
