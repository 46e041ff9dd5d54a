#pragma once
// Mechanisms shared by every entity binding: the wire-form rule, list fields and
// trace-context carry-over (bounded encoding and decoding: WireCodec.h).
#include <google/protobuf/repeated_ptr_field.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "QesCommonTypes.pb.h"
#include "qor/tov/ps/Traceable.h"
#include "tov/wob/detail/binding/StringList.h"
#include "tov/wob/detail/binding/WireCodec.h"

namespace qor::tov::wob::detail::binding {

// A value outside the enumeration is never stored.
inline ::generated::wob::qor::common::AttributeType checkedAttributeType(int value) {
    if (!::generated::wob::qor::common::AttributeType_IsValid(value))
        throw std::invalid_argument("attribute type outside its enumeration");
    return static_cast<::generated::wob::qor::common::AttributeType>(value);
}

// Copies the wire form of `entity` into `destination`: a binding's own message,
// or that of a temporary binding filled through the entity's getters.
template <class TImpl, class T, class M>
void copyWireForm(const T& entity, M& destination) {
    if (auto* impl = dynamic_cast<const TImpl*>(&entity)) {
        destination.CopyFrom(*impl->m_message);
        return;
    }
    TImpl temporary;
    temporary.copy(entity);
    destination.Swap(temporary.m_message.get());
}

// One new element binding per wire element, each with a deep copy of it.
template <class T, class TImpl, class M>
std::vector<std::shared_ptr<T>> createVector(const google::protobuf::RepeatedPtrField<M>& field) {
    std::vector<std::shared_ptr<T>> result;
    result.reserve(static_cast<std::size_t>(field.size()));
    for (const M& element : field) {
        auto binding = std::make_shared<TImpl>();
        binding->m_message->CopyFrom(element);
        result.push_back(std::move(binding));
    }
    return result;
}

// The list becomes copies of the entities' wire forms; the old elements' storage is reused.
template <class TImpl, class T, class M>
void setList(google::protobuf::RepeatedPtrField<M>& field, const std::vector<std::shared_ptr<T>>& entities) {
    field.Clear();
    for (const auto& entity : entities) {
        if (!entity) throw std::invalid_argument("null element in an entity list");
        copyWireForm<TImpl>(*entity, *field.Add());
    }
}

// Carries the trace context over when both entities are traceable.
template <class A, class B>
void copyTraceContext(const A& from, B& to) {
    auto* source = dynamic_cast<const qor::tov::ps::Traceable*>(&from);
    auto* target = dynamic_cast<qor::tov::ps::Traceable*>(&to);
    if (source && target) target->setTraceContext(source->getTraceContext());
}

}  // namespace qor::tov::wob::detail::binding
