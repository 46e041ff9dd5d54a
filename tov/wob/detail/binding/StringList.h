#pragma once
// Repeated string fields of wire messages and the vectors of the interfaces.
#include <google/protobuf/repeated_ptr_field.h>

#include <string>
#include <vector>

namespace qor::tov::wob::detail::binding {

// A copy of every element in field order; the capacity is exactly the element count.
inline std::vector<std::string> createVector(const google::protobuf::RepeatedPtrField<std::string>& field) {
    return {field.begin(), field.end()};
}

// The field becomes the values in order, empty strings and duplicates included.
inline void setStrings(google::protobuf::RepeatedPtrField<std::string>& field, const std::vector<std::string>& values) {
    field.Clear();
    for (const auto& value : values) *field.Add() = value;
}

}  // namespace qor::tov::wob::detail::binding
