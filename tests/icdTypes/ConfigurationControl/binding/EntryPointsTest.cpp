// The library as the middleware core sees it: loaded by file name, entry points found by name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "qor/config/service/control/ConfigurationControl.h"

// The type of what a schema's descriptor-table getter returns.
namespace google::protobuf::internal {
struct DescriptorTable;
}

namespace {

namespace cc = qor::config::service::control;

struct Library {
    Library() : handle(dlopen(BINDING_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {}
    ~Library() {
        if (handle) dlclose(handle);
    }
    void* handle;
};

TEST(EntryPoints, EveryDataEntityFactoryIsFoundAndCreatesAnEmptyEntity) {
    Library library;
    ASSERT_NE(library.handle, nullptr) << dlerror();
    int found = 0;
#define CHECK_FACTORY(Name, Hash)                                                                 \
    {                                                                                             \
        using Factory = cc::Name* (*)();                                                          \
        auto factory = reinterpret_cast<Factory>(                                                 \
            dlsym(library.handle, "generated_wob_DataEntity_qor_config_service_control_" #Name)); \
        ASSERT_NE(factory, nullptr) << #Name;                                                     \
        cc::Name* first = factory();                                                              \
        cc::Name* second = factory();                                                             \
        ASSERT_NE(first, nullptr);                                                                \
        EXPECT_NE(first, second);                                                                 \
        EXPECT_FALSE(first->hasKey());                                                            \
        delete first;                                                                             \
        delete second;                                                                            \
        ++found;                                                                                  \
    }
    TOV_CC_ENTITIES(CHECK_FACTORY)
#undef CHECK_FACTORY
    EXPECT_EQ(found, 13);
}

// The whole contract with the middleware core: four factories per entity type, two
// clients and two server registrations, found by name, and no other entry point.
TEST(EntryPoints, TheLibraryExportsExactlyThe56EntryPoints) {
    std::set<std::string> expected = {
        "generated_wob_Client_qor_config_service_control_ConfigurationServiceControlAsync",
        "generated_wob_Client_qor_config_service_control_ConfigurationServiceControlSync",
        "generated_wob_Server_registerService_qor_config_service_control_AsyncConfigurationServiceControl",
        "generated_wob_Server_registerService_qor_config_service_control_ConfigurationServiceControl",
    };
#define EXPECT_KINDS(Name, Hash)                                                        \
    for (const char* kind : {"DataEntity", "Publisher", "Subscriber", "MrvSubscriber"}) \
        expected.insert(std::string("generated_wob_") + kind + "_qor_config_service_control_" #Name);
    TOV_CC_ENTITIES(EXPECT_KINDS)
#undef EXPECT_KINDS
    ASSERT_EQ(expected.size(), 56u);

    Library library;
    ASSERT_NE(library.handle, nullptr) << dlerror();
    for (const auto& name : expected) EXPECT_NE(dlsym(library.handle, name.c_str()), nullptr) << name;

    // What the dynamic symbol table holds under the entry points' prefix, unmangled.
    std::set<std::string> exported;
    FILE* nm = popen(NM_PROGRAM " -D --defined-only " BINDING_LIBRARY, "r");
    ASSERT_NE(nm, nullptr);
    char line[1024];
    while (fgets(line, sizeof line, nm)) {
        std::string text(line);
        const auto at = text.find("generated_wob_");
        if (at == std::string::npos) continue;
        exported.insert(text.substr(at, text.find_first_of(" \n", at) - at));
    }
    EXPECT_EQ(pclose(nm), 0);
    EXPECT_EQ(exported, expected);
}

TEST(EntryPoints, SchemaDescriptorTableAndItsGetterAreExported) {
    Library library;
    ASSERT_NE(library.handle, nullptr) << dlerror();
    void* table = dlsym(library.handle, "descriptor_table_ConfigurationControl_2eproto");
    ASSERT_NE(table, nullptr);
    // The getter has C++ linkage: a function without arguments, mangled by its name's length.
    const std::string getter = "descriptor_table_ConfigurationControl_2eproto_getter";
    using Getter = const ::google::protobuf::internal::DescriptorTable* (*)();  // exactly: UBSan checks the call
    const std::string mangled = "_Z" + std::to_string(getter.size()) + getter + "v";
    auto get = reinterpret_cast<Getter>(dlsym(library.handle, mangled.c_str()));
    ASSERT_NE(get, nullptr);
    EXPECT_EQ(get(), table);
}

TEST(EntryPoints, LoadingTwiceIsHarmless) {
    // Generated schema code must survive a second load in one process.
    {
        Library first;
        ASSERT_NE(first.handle, nullptr);
    }
    Library second;
    EXPECT_NE(second.handle, nullptr);
}

}  // namespace
