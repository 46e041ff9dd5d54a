/*
 * Keeps the attributes of a serialisable exception in a protocol-buffer record and answers its
 * getters from there. A binding either clones a received record or fills a new one through another
 * exception's getters; both happen before the constructor returns. Copies then share that finished
 * record.
 */
#include "QesSerializableExceptionImpl.h"

#include "tov/wob/detail/binding/StringList.h"

namespace qor::error::icd::wob {

QesSerializableExceptionImpl::QesSerializableExceptionImpl(const Record& message)
    : QesSerializableException(), m_message(std::make_shared<Record>()) {
    // The clone makes the binding independent of `message`, so the exception can outlive the reply
    // it came from.
    m_message->CopyFrom(message);
}

QesSerializableExceptionImpl::QesSerializableExceptionImpl(const QesSerializableException& e)
    : QesSerializableException(), m_message(std::make_shared<Record>()) {
    copy(e);
}

// Copying costs a reference count instead of ten fields. No move constructor is declared, so
// moving lands here too and the source keeps a usable record.
QesSerializableExceptionImpl::QesSerializableExceptionImpl(const QesSerializableExceptionImpl& other)
    : QesSerializableException(), m_message(other.m_message) {}

QesSerializableExceptionImpl::~QesSerializableExceptionImpl() = default;

// An attribute left out of this list would raise no error; the receiver would simply read its
// default.
void QesSerializableExceptionImpl::copy(const QesSerializableException& e) {
    m_message->set_qestype(e.getQesType());
    m_message->set_qesmethodname(e.getQesMethodName());
    m_message->set_qesclassname(e.getQesClassName());
    m_message->set_qesfilename(e.getQesFileName());
    m_message->set_qeshostname(e.getQesHostName());
    m_message->set_qesstacktrace(e.getQesStackTrace());
    ::qor::tov::wob::detail::binding::setStrings(*m_message->mutable_qesexceptionstack(), e.getQesExceptionStack());
    m_message->set_qesmessage(e.getQesMessage());
    m_message->set_qesdetails(e.getQesDetails());
    m_message->set_qescreationdate(e.getQesCreationDate());
}

// The getters return copies, and a field that the sender left unset reads as its schema default.
std::string QesSerializableExceptionImpl::getQesType() const { return m_message->qestype(); }
std::string QesSerializableExceptionImpl::getQesMethodName() const { return m_message->qesmethodname(); }
std::string QesSerializableExceptionImpl::getQesClassName() const { return m_message->qesclassname(); }
std::string QesSerializableExceptionImpl::getQesFileName() const { return m_message->qesfilename(); }
std::string QesSerializableExceptionImpl::getQesHostName() const { return m_message->qeshostname(); }
std::string QesSerializableExceptionImpl::getQesStackTrace() const { return m_message->qesstacktrace(); }
std::vector<std::string> QesSerializableExceptionImpl::getQesExceptionStack() const {
    // Builds a new vector on every call, so iterators taken from two separate calls do not belong
    // together; keep the result in a variable before looping.
    return ::qor::tov::wob::detail::binding::createVector(m_message->qesexceptionstack());
}
std::string QesSerializableExceptionImpl::getQesMessage() const { return m_message->qesmessage(); }
std::string QesSerializableExceptionImpl::getQesDetails() const { return m_message->qesdetails(); }
std::int64_t QesSerializableExceptionImpl::getQesCreationDate() const { return m_message->qescreationdate(); }

}  // namespace qor::error::icd::wob
