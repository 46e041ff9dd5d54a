#pragma once
// The four service exceptions of the configuration-control interface and their
// bindings over the wire records that carry them from server to client.
#include <memory>
#include <string>

#include "ConfigurationControl.pb.h"
#include "ConfigurationControlTable.h"
#include "tov/TovException.h"

namespace qor::config::service::control {

// Each holds its description in an attribute block that copies share. `what()` is
// the class's own qualified name, never the description.
#define TOV_CC_SERVICE_EXCEPTION(Name, outField)                                           \
    class TOV_EXCEPTION_API Name : public ::qor::tov::TovException {                       \
    public:                                                                                \
        struct Attributes {                                                                \
            std::string description;                                                       \
        };                                                                                 \
        Name() : ::qor::tov::TovException(""), m_attributes(new Attributes()) {}           \
        /* What an implementation raises to report why the operation failed. */           \
        explicit Name(const std::string& description)                                      \
            : ::qor::tov::TovException(""), m_attributes(new Attributes{description}) {}   \
        Name(const Name&) = default;                                                       \
        const char* what() const noexcept override {                                       \
            return "::qor::config::service::control::" #Name;                              \
        }                                                                                  \
        virtual std::string getDescription() const { return m_attributes->description; }   \
                                                                                           \
    private:                                                                               \
        std::shared_ptr<Attributes> m_attributes;                                          \
    };
TOV_CC_EXCEPTIONS(TOV_CC_SERVICE_EXCEPTION)
#undef TOV_CC_SERVICE_EXCEPTION

namespace wob {

// A binding shares its wire record with its copies; its inherited attribute block stays empty.
#define TOV_CC_SERVICE_EXCEPTION_BINDING(Name, outField)                                              \
    class TOV_EXCEPTION_API Name##Impl : public Name {                                                \
    public:                                                                                           \
        using Record = ::generated::wob::qor::config::service::control::Name;                        \
        Name##Impl() : m_record(std::make_shared<Record>()) {}                                        \
        /* Takes the description that `exception` reports, through its virtual getter. */            \
        explicit Name##Impl(const Name& exception) : Name##Impl() {                                   \
            m_record->set_description(exception.getDescription());                                    \
        }                                                                                             \
        explicit Name##Impl(const Record& record) : Name##Impl() { m_record->CopyFrom(record); }      \
        Name##Impl(const Name##Impl&) = default;                                                      \
        std::string getDescription() const override { return m_record->description(); }              \
        const Record& record() const { return *m_record; }                                            \
                                                                                                      \
    private:                                                                                          \
        std::shared_ptr<Record> m_record;                                                             \
    };
TOV_CC_EXCEPTIONS(TOV_CC_SERVICE_EXCEPTION_BINDING)
#undef TOV_CC_SERVICE_EXCEPTION_BINDING

}  // namespace wob
}  // namespace qor::config::service::control
