// Loads the configuration-control binding library as the middleware core does,
// creates an entity of every type through its factory and prints its encoding.
//   print-entities [library file]
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "../BindingLibrary.h"
#include "../ExampleSupport.h"
#include "ConfigurationControlEntryPoints.h"
#include "qor/config/service/control/ConfigurationControl.h"
#include "tov/wob/detail/ps/WobDataEntity.h"

namespace cc = qor::config::service::control;

// A library that fails to load ends the run at once, while a missing entry point or a failed
// encoding is only counted, so one run still reports on every entity type before it exits with 1.
int main(int argc, char** argv) {
    // Declared outside the try block so that the library outlives the block: the factories called
    // further down are looked up in it.
    std::unique_ptr<example::BindingLibrary> library;
    try {
        library = argc > 1 ? std::make_unique<example::BindingLibrary>(argv[1])
                           : std::make_unique<example::BindingLibrary>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[entities] failed: %s\n", example::describe(e).c_str());
        return 1;
    }
    int failures = 0;
    auto show = [&failures](const char* name, auto* entity) {
        using T = std::remove_pointer_t<decltype(entity)>;
        // The generic lambda keeps each entity's static type, which picks the matching
        // WobDataEntity<T>. The cast gives null when the object has no such base, and that counts
        // as a failure just as a failed encoding does.
        auto* wire = dynamic_cast<qor::tov::wob::detail::ps::WobDataEntity<T>*>(entity);
        std::string bytes;
        if (!wire || !wire->toByteArray(bytes)) {
            std::printf("%-26s cannot encode\n", name);
            ++failures;
            return;
        }
        std::string hex;
        // The unsigned type keeps the table index in range: byte 0xAB gives 10 and 11, hence "ab",
        // whereas a negative char would shift to a negative index.
        for (unsigned char c : bytes) {
            static const char digits[] = "0123456789abcdef";
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        std::printf("%-26s %3zu bytes  %s\n", name, bytes.size(), hex.c_str());
    };
#define SHOW(Name, Hash)                                                                                               \
    {                                                                                                                  \
        auto factory = EXAMPLE_FIND_ENTRY_POINT(*library, generated_wob_DataEntity_qor_config_service_control_##Name); \
        if (!factory) {                                                                                                \
            std::printf("%-26s entry point missing\n", #Name);                                                         \
            ++failures;                                                                                                \
        } else {                                                                                                       \
            cc::Name* entity = factory();                                                                              \
            fill(*entity);                                                                                             \
            show(#Name, entity);                                                                                       \
            delete entity;                                                                                             \
        }                                                                                                              \
    }
    // Sets every scalar field from its name, so each encoding shows its fields.
#define FILL_String(Name) entity.set##Name(#Name);
#define FILL_UInt32(Name) entity.set##Name(42u);
#define FILL_Int32(Name) entity.set##Name(-1);
#define FILL_AttrType(Name) entity.set##Name(qor::common::STRING);
// Entity lists stay as the factory left them, so the output shows no nested elements that were set
// here.
#define FILL_EntityList(Name)
#define FILL_StringList(Name) entity.set##Name({"first", "second"});
// Pasting the kind selects the setter macro: the row FIELD(UInt32, Version, version, _) becomes
// FILL_UInt32(Version) and then entity.setVersion(42u).
#define FILL_FIELD(Kind, Name, wire, Elem) FILL_##Kind(Name)
    struct Filler {
// One overload per entity type. MetadataClassList and ConfigurationClassList have nothing but an
// EntityList field, so their bodies are empty and the parameter goes unused.
#define FILL_OVERLOAD(Name, Hash) \
    void operator()([[maybe_unused]] cc::Name& entity) const { TOV_CC_FIELDS_##Name(FILL_FIELD) }
        TOV_CC_ENTITIES(FILL_OVERLOAD)
#undef FILL_OVERLOAD
    } fill;
    // Must follow the definition of fill, which each expanded block calls.
    TOV_CC_ENTITIES(SHOW)
#undef SHOW
    return failures == 0 ? 0 : 1;
}
