/*
 * The entity table macros are expanded here into test data, so an entity or field added to the
 * tables is covered without a handwritten case. One expansion generates a plain class for each
 * interface and maps the interface to that class and to its binding. A later one specializes
 * fill() and sameFields(), which pick a macro for each field by its kind and recurse into entity
 * lists through makeList(). Values derive from a seed, so filling two entities with the same seed
 * makes them equal whatever their implementation. The type list at the end drives the typed tests.
 */
#pragma once
// Test-side expansion of the entity tables: the binding of each interface, a plain
// implementation that is not a binding, filling an entity with distinct values and
// comparing two entities through their getters.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "icdTypes/ConfigurationControl/wob/ConfigurationControlWobImpl.h"

namespace samples {

namespace cc = qor::config::service::control;

// Left undefined on purpose of the lookup: an interface without a specialization from the table
// fails to compile.
template <class T>
struct BindingOf;

template <class T>
struct PlainOf;

// A foreign implementation: fields held in plain members.
#define SAMPLES_PLAIN_FIELD(Kind, Name, wire, Elem)                                         \
    TOV_CC_FIELD_VALUE(Kind, Elem) m##Name{};                                                \
    TOV_CC_FIELD_VALUE(Kind, Elem) get##Name() const override { return m##Name; }           \
    void set##Name(TOV_CC_FIELD_PARAM(Kind, Elem) value) override { m##Name = value; }
// Setters and getters pass the stored value through, so a plain entity hands out the very list
// nodes it was given, and clone() shares them too. The deep copies the tests look for can
// therefore only come from the binding.
#define SAMPLES_TYPES(Name, Hash)                                                                   \
    class Plain##Name : public cc::Name {                                                           \
    public:                                                                                         \
        TOV_CC_FIELDS_##Name(SAMPLES_PLAIN_FIELD)                                                   \
        std::unique_ptr<cc::Name> clone() const override { return std::make_unique<Plain##Name>(*this); } \
        bool keyEquals(const cc::Name&) const override { return false; }                            \
        std::unique_ptr<cc::Name> cloneKey() const override { return std::make_unique<Plain##Name>(); } \
        bool hasKey() const override { return false; }                                              \
    };                                                                                              \
    template <>                                                                                     \
    struct BindingOf<cc::Name> {                                                                    \
        using type = cc::wob::Name##Impl;                                                           \
    };                                                                                              \
    template <>                                                                                     \
    struct PlainOf<cc::Name> {                                                                      \
        using type = Plain##Name;                                                                   \
    };
TOV_CC_ENTITIES(SAMPLES_TYPES)
#undef SAMPLES_TYPES
#undef SAMPLES_PLAIN_FIELD

inline std::string text(int seed, const char* field) { return std::string(field) + "-" + std::to_string(seed); }

// Declared ahead of makeList(), which calls it; the definitions are the specializations generated
// further down.
template <class T>
void fill(T& entity, int seed);
template <class T>
bool sameFields(const T& a, const T& b);

// Two elements: a binding and a plain implementation, so list setters see both kinds.
template <class Elem>
std::vector<std::shared_ptr<Elem>> makeList(int seed) {
    auto first = std::make_shared<typename BindingOf<Elem>::type>();
    auto second = std::make_shared<typename PlainOf<Elem>::type>();
    // Seed 3 gives its elements the seeds 31 and 32, so the two differ from each other and from
    // those of seed 4, which get 41 and 42.
    fill<Elem>(*first, seed * 10 + 1);
    fill<Elem>(*second, seed * 10 + 2);
    return {first, second};
}

// Seed 3 turns a field called Name into "Name-3", so two string fields swapped by mistake would
// not compare equal.
#define SAMPLES_FILL_String(Name, Elem) entity.set##Name(text(seed, #Name));
// Stays near the upper limit, 4294967292 for seed 3, to show a value that is squeezed through a
// signed type.
#define SAMPLES_FILL_UInt32(Name, Elem) entity.set##Name(4294967295u - static_cast<unsigned>(seed));
#define SAMPLES_FILL_Int32(Name, Elem) entity.set##Name(-1 - seed);
// Keeps the value in 1 to 8, since a binding's setter throws for one outside the enumeration. Seed
// 3 gives 4, and seeds that are 8 apart give the same value.
#define SAMPLES_FILL_AttrType(Name, Elem) entity.set##Name(static_cast<qor::common::AttributeType>(1 + seed % 8));
// The empty string and the repeated element must both survive, in this order.
#define SAMPLES_FILL_StringList(Name, Elem) entity.set##Name({text(seed, "a"), "", text(seed, "a")});
#define SAMPLES_FILL_EntityList(Name, Elem) entity.set##Name(makeList<cc::Elem>(seed));
#define SAMPLES_FILL_FIELD(Kind, Name, wire, Elem) SAMPLES_FILL_##Kind(Name, Elem)

// Returns from the enclosing sameFields() at the first difference; a and b are that function's
// parameters.
#define SAMPLES_SAME_SCALAR(Name) \
    if (a.get##Name() != b.get##Name()) return false;
#define SAMPLES_SAME_String(Name, Elem) SAMPLES_SAME_SCALAR(Name)
#define SAMPLES_SAME_UInt32(Name, Elem) SAMPLES_SAME_SCALAR(Name)
#define SAMPLES_SAME_Int32(Name, Elem) SAMPLES_SAME_SCALAR(Name)
#define SAMPLES_SAME_AttrType(Name, Elem) SAMPLES_SAME_SCALAR(Name)
#define SAMPLES_SAME_StringList(Name, Elem) SAMPLES_SAME_SCALAR(Name)
// The braces give la and lb a scope of their own, so an entity may have several lists. Sizes are
// compared first, which keeps the index valid for both, and elements are then compared pairwise,
// so order counts.
#define SAMPLES_SAME_EntityList(Name, Elem)                         \
    {                                                               \
        auto la = a.get##Name();                                    \
        auto lb = b.get##Name();                                    \
        if (la.size() != lb.size()) return false;                   \
        for (std::size_t i = 0; i < la.size(); ++i)                 \
            if (!sameFields<cc::Elem>(*la[i], *lb[i])) return false; \
    }
#define SAMPLES_SAME_FIELD(Kind, Name, wire, Elem) SAMPLES_SAME_##Kind(Name, Elem)

// An element type must stand before the entity that lists it in the table: its specialization has
// to be declared before the first call that uses it.
#define SAMPLES_DEFINE(Name, Hash)                                           \
    template <>                                                              \
    inline void fill<cc::Name>(cc::Name & entity, int seed) {                \
        TOV_CC_FIELDS_##Name(SAMPLES_FILL_FIELD)                             \
    }                                                                        \
    template <>                                                              \
    inline bool sameFields<cc::Name>(const cc::Name& a, const cc::Name& b) { \
        TOV_CC_FIELDS_##Name(SAMPLES_SAME_FIELD) return true;                \
    }
TOV_CC_ENTITIES(SAMPLES_DEFINE)
#undef SAMPLES_DEFINE

// The 13 entity types as a gtest type list.
template <class Dummy, class... Ts>
struct DropFirst {
    using type = ::testing::Types<Ts...>;
};
// Each entry brings its own leading comma, so the table needs a first argument in front of it.
// DropFirst takes void for that and discards it.
#define SAMPLES_TYPE_NAME(Name, Hash) , cc::Name
using AllEntities = DropFirst<void TOV_CC_ENTITIES(SAMPLES_TYPE_NAME)>::type;
#undef SAMPLES_TYPE_NAME

}  // namespace samples
