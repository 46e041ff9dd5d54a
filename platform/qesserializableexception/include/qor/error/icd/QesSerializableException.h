#pragma once
// The serialisable exception that the middleware's services declare: a failure with
// where it arose and how. Its attributes live in one block that every copy shares,
// so copying it (into a future, across threads) duplicates nothing.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tov/TovException.h"

namespace qor::error::icd {

class TOV_EXCEPTION_API QesSerializableException : public ::qor::tov::TovException {
public:
    // The attributes, in the member order of the interface description.
    struct Attributes {
        std::string qesType;
        std::string qesMethodName;
        std::string qesClassName;
        std::string qesFileName;
        std::string qesHostName;
        std::string qesStackTrace;
        std::vector<std::string> qesExceptionStack;
        std::string qesMessage;
        std::string qesDetails;
        std::int64_t qesCreationDate = 0;
    };

    // Every attribute empty, the creation date 0.
    QesSerializableException() : QesSerializableException(Attributes()) {}
    // What an implementation raises: fill an Attributes and hand it over, e.g.
    //   QesSerializableException::Attributes a;
    //   a.qesMessage = "capture 7 unknown";
    //   throw QesSerializableException(std::move(a));
    explicit QesSerializableException(Attributes attributes)
        : ::qor::tov::TovException(""), m_attributes(std::make_shared<const Attributes>(std::move(attributes))) {}
    QesSerializableException(const QesSerializableException&) = default;
    ~QesSerializableException() override = default;

    // The class's qualified name, never the message.
    const char* what() const noexcept override { return "::qor::error::icd::QesSerializableException"; }

    virtual std::string getQesType() const { return m_attributes->qesType; }
    virtual std::string getQesMethodName() const { return m_attributes->qesMethodName; }
    virtual std::string getQesClassName() const { return m_attributes->qesClassName; }
    virtual std::string getQesFileName() const { return m_attributes->qesFileName; }
    virtual std::string getQesHostName() const { return m_attributes->qesHostName; }
    virtual std::string getQesStackTrace() const { return m_attributes->qesStackTrace; }
    virtual std::vector<std::string> getQesExceptionStack() const { return m_attributes->qesExceptionStack; }
    virtual std::string getQesMessage() const { return m_attributes->qesMessage; }
    virtual std::string getQesDetails() const { return m_attributes->qesDetails; }
    virtual std::int64_t getQesCreationDate() const { return m_attributes->qesCreationDate; }

private:
    // Never changed after construction, so copies on other threads read it without a lock.
    std::shared_ptr<const Attributes> m_attributes;
};

}  // namespace qor::error::icd
