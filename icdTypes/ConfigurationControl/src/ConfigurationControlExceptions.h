#pragma once
// The four service exceptions of the configuration-control interface, which an
// implementation raises to report why an operation failed and which a client catches
// by their types. They need nothing of the wire schema: the interface header carries
// them, so an application catches them without the binding library's headers.
#include <memory>
#include <string>

#include "ConfigurationControlTable.h"
#include "tov/TovException.h"

namespace qor::config::service::control {

// Each holds its description in an attribute block that copies share. `what()` is
// the class's own qualified name, never the description.
#define TOV_CC_SERVICE_EXCEPTION(Name, outField)                                                         \
    class TOV_EXCEPTION_API Name : public ::qor::tov::TovException {                                     \
    public:                                                                                              \
        struct Attributes {                                                                              \
            std::string description;                                                                     \
        };                                                                                               \
        Name() : ::qor::tov::TovException(""), m_attributes(new Attributes()) {}                         \
        /* What an implementation raises to report why the operation failed. */                          \
        explicit Name(const std::string& description)                                                    \
            : ::qor::tov::TovException(""), m_attributes(new Attributes{description}) {}                 \
        Name(const Name&) = default;                                                                     \
        const char* what() const noexcept override { return "::qor::config::service::control::" #Name; } \
        virtual std::string getDescription() const { return m_attributes->description; }                 \
                                                                                                         \
    private:                                                                                             \
        std::shared_ptr<Attributes> m_attributes;                                                        \
    };
TOV_CC_EXCEPTIONS(TOV_CC_SERVICE_EXCEPTION)
#undef TOV_CC_SERVICE_EXCEPTION

}  // namespace qor::config::service::control
