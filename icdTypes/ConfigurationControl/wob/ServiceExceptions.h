#pragma once
// The bindings of the four service exceptions of the configuration-control interface
// over the wire records that carry them from server to client.
#include <memory>
#include <string>

#include "ConfigurationControl.pb.h"
#include "ConfigurationControlExceptions.h"

namespace qor::config::service::control::wob {

// A binding shares its wire record with its copies; its inherited attribute block stays empty.
#define TOV_CC_SERVICE_EXCEPTION_BINDING(Name, outField)                                         \
    class TOV_EXCEPTION_API Name##Impl : public Name {                                           \
    public:                                                                                      \
        using Record = ::generated::wob::qor::config::service::control::Name;                    \
        Name##Impl() : m_record(std::make_shared<Record>()) {}                                   \
        /* Takes the description that `original` reports, through its virtual getter. */         \
        explicit Name##Impl(const Name& original) : Name##Impl() {                               \
            m_record->set_description(original.getDescription());                                \
        }                                                                                        \
        explicit Name##Impl(const Record& record) : Name##Impl() { m_record->CopyFrom(record); } \
        Name##Impl(const Name##Impl&) = default;                                                 \
        std::string getDescription() const override { return m_record->description(); }          \
        const Record& record() const { return *m_record; }                                       \
                                                                                                 \
    private:                                                                                     \
        std::shared_ptr<Record> m_record;                                                        \
    };
TOV_CC_EXCEPTIONS(TOV_CC_SERVICE_EXCEPTION_BINDING)
#undef TOV_CC_SERVICE_EXCEPTION_BINDING

}  // namespace qor::config::service::control::wob
