/*
 * Turns the tokens used in the tables into C++ types. The entity list is expanded twice, first to
 * forward declarations and then to aliases inside cc, so that a result or argument token resolves
 * as cc::Token whether it names an entity or one of the tag structs. ResultOf and ArgOf map that
 * token to a return or parameter type, and the field macros do the same for entity fields by token
 * pasting.
 */
#pragma once
// C++ types of the table kinds in ConfigurationControlTable.h.
#include <memory>
#include <string>
#include <vector>

#include "ConfigurationControlTable.h"
#include "qor/common/AttributeType.h"

namespace qor::config::service::control {

#define TOV_CC_DECLARE(Name, ...) class Name;
TOV_CC_ENTITIES(TOV_CC_DECLARE)
#undef TOV_CC_DECLARE

namespace cc {

// Kinds of operation arguments and results besides the entity types.
struct Bool {};
struct UInt {};
struct String {};
struct None {};
#define TOV_CC_ALIAS(Name, ...) using Name = control::Name;
TOV_CC_ENTITIES(TOV_CC_ALIAS)
#undef TOV_CC_ALIAS

template <class K>
struct ResultOf {
    using type = std::shared_ptr<K>;
};
// Without a specialization a tag would fall to the entity default: cc::Result<cc::Bool> is bool,
// but an unlisted tag K gives std::shared_ptr<K>.
template <>
struct ResultOf<Bool> {
    using type = bool;
};
template <>
struct ResultOf<UInt> {
    using type = unsigned int;
};
template <class K>
using Result = typename ResultOf<K>::type;

template <class K>
struct ArgOf {
    using type = const std::shared_ptr<K>&;
};
template <>
struct ArgOf<String> {
    using type = const std::string&;
};
template <>
struct ArgOf<UInt> {
    using type = unsigned int;
};
template <class K>
using Arg = typename ArgOf<K>::type;

}  // namespace cc
}  // namespace qor::config::service::control

// Field kinds of the entity tables: the value a getter returns and a setter takes.
#define TOV_CC_FIELD_VALUE_String(Elem) std::string
#define TOV_CC_FIELD_VALUE_UInt32(Elem) unsigned int
#define TOV_CC_FIELD_VALUE_Int32(Elem) int
#define TOV_CC_FIELD_VALUE_AttrType(Elem) ::qor::common::AttributeType
#define TOV_CC_FIELD_VALUE_EntityList(Elem) std::vector<std::shared_ptr<::qor::config::service::control::Elem>>
#define TOV_CC_FIELD_VALUE_StringList(Elem) std::vector<std::string>
// Kind is pasted, so it must match a suffix above exactly; only EntityList reads Elem.
#define TOV_CC_FIELD_VALUE(Kind, Elem) TOV_CC_FIELD_VALUE_##Kind(Elem)

#define TOV_CC_FIELD_PARAM_String(Elem) const std::string&
#define TOV_CC_FIELD_PARAM_UInt32(Elem) unsigned int
#define TOV_CC_FIELD_PARAM_Int32(Elem) int
#define TOV_CC_FIELD_PARAM_AttrType(Elem) ::qor::common::AttributeType
#define TOV_CC_FIELD_PARAM_EntityList(Elem) const TOV_CC_FIELD_VALUE_EntityList(Elem)&
#define TOV_CC_FIELD_PARAM_StringList(Elem) const std::vector<std::string>&
#define TOV_CC_FIELD_PARAM(Kind, Elem) TOV_CC_FIELD_PARAM_##Kind(Elem)
