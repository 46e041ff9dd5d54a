#pragma once
// Binding of the declared serialisable exception over its wire record: built from a
// reply's record on the client, from the exception an implementation raised on the
// server, whose record then goes into the reply.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QesSerializableException.pb.h"
#include "qor/error/icd/QesSerializableException.h"
#include "tov/wob/detail/rr/throw_exception.h"

namespace qor::error::icd::wob {

// Getters read the wire record, never the inherited attribute block, which keeps its
// defaults: a copy cut down to QesSerializableException reports empty attributes.
class TOV_EXCEPTION_API QesSerializableExceptionImpl : public QesSerializableException {
public:
    using Record = ::generated::wob::qor::error::icd::QesSerializableException;

    // A deep copy of `message`, every field with its presence.
    explicit QesSerializableExceptionImpl(const Record& message);
    // All ten attributes of `e`, read through its getters (a plain exception or a
    // binding alike); every singular field is marked present, also when empty or 0.
    explicit QesSerializableExceptionImpl(const QesSerializableException& e);
    // Shares the wire record; the base part gets a new default block.
    QesSerializableExceptionImpl(const QesSerializableExceptionImpl& other);
    ~QesSerializableExceptionImpl() override;

    std::string getQesType() const override;
    std::string getQesMethodName() const override;
    std::string getQesClassName() const override;
    std::string getQesFileName() const override;
    std::string getQesHostName() const override;
    std::string getQesStackTrace() const override;
    std::vector<std::string> getQesExceptionStack() const override;
    std::string getQesMessage() const override;
    std::string getQesDetails() const override;
    std::int64_t getQesCreationDate() const override;

    // The record that a reply carries; never changed after construction.
    const Record& record() const { return *m_message; }

private:
    // Runs only inside the constructor, on the binding's own new record: copies on
    // other threads share the record and read it without a lock.
    void copy(const QesSerializableException& e);

    std::shared_ptr<Record> m_message;
};

}  // namespace qor::error::icd::wob
