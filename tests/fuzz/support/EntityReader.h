#pragma once
// Reads every field of a configuration-control entity through its getters, list
// elements included, as an application would read a received entity.
#include <memory>
#include <string>
#include <vector>

#include "icdTypes/ConfigurationControl/wob/ConfigurationControlWobImpl.h"
#include "support/FuzzSupport.h"

namespace fuzzsupport {

namespace control = ::qor::config::service::control;

#define FUZZ_DECLARE_READ(Name, TypeHash) void readAll(const control::Name& entity);
TOV_CC_ENTITIES(FUZZ_DECLARE_READ)
#undef FUZZ_DECLARE_READ

template <class T>
void readValue(const T&) {}
template <class T>
void readValue(const std::shared_ptr<T>& element) {
    require(element != nullptr, "a list getter returned a null element");
    readAll(*element);
}
template <class T>
void readValue(const std::vector<T>& values) {
    for (const auto& value : values) readValue(value);
}

#define FUZZ_READ_FIELD(Kind, Name, wireField, Elem) readValue(entity.get##Name());
#define FUZZ_DEFINE_READ(Name, TypeHash) \
    inline void readAll(const control::Name& entity) { TOV_CC_FIELDS_##Name(FUZZ_READ_FIELD) }
TOV_CC_ENTITIES(FUZZ_DEFINE_READ)
#undef FUZZ_DEFINE_READ
#undef FUZZ_READ_FIELD

}  // namespace fuzzsupport
