// The binding library as the middleware core and other libraries see it: loaded by
// file name, its schema registered at load, its schema symbols and entry points exported.
#include <dlfcn.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

#include "qor/telemetry/management/QesTelemetryManagement.h"

// The type of what a schema's descriptor-table getter returns.
namespace google::protobuf::internal {
// A declaration is enough, since the tests only compare the pointer and never look inside the
// table.
struct DescriptorTable;
}

namespace {

// Holds the library open for the length of a scope. The constructor does not report a failed load,
// so each test checks the handle first and prints dlerror().
struct Library {
    // RTLD_NOW resolves function references during the load, so an undefined symbol fails here and
    // not at a later call. RTLD_LOCAL keeps the symbols out of the global scope, which is why
    // lookups go through the handle.
    Library() : handle(dlopen(BINDING_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {}
    ~Library() {
        if (handle) dlclose(handle);
    }
    void* handle;
};

// The order matters: the schema test compares entry i with message i of the file, so a new message
// belongs at its position in the schema.
const char* const messages[] = {
    "TelemetryServiceManagement_refreshConfigurations_In",
    "TelemetryServiceManagement_refreshAllConfigurations_In",
    "TelemetryServiceManagement_Call",
    "TelemetryServiceManagement_Request",
    "TelemetryServiceManagement_refreshConfigurations_Out",
    "TelemetryServiceManagement_refreshAllConfigurations_Out",
    "TelemetryServiceManagement_Return",
    "TelemetryServiceManagement_Reply",
};

// generated::wob::qor::telemetry::management::_<message>_default_instance_
std::string defaultInstanceSymbol(const std::string& message) {
    // The Itanium C++ mangling puts each name's length before it. For
    // TelemetryServiceManagement_Call, 31 characters, the identifier has 1 + 31 + 18 = 50, so the
    // symbol ends in 50_TelemetryServiceManagement_Call_default_instance_E.
    const std::string id = "_" + message + "_default_instance_";
    return "_ZN9generated3wob3qor9telemetry10management" + std::to_string(id.size()) + id + "E";
}

TEST(BindingLibrary, LoadingRegistersTheSchemaWithItsImports) {
    Library library;
    ASSERT_NE(library.handle, nullptr) << dlerror();
    // The generated pool is filled by static initialisers as the library loads. The lookup also
    // needs the imported schemas to be registered, as a file with an unresolved import cannot be
    // built.
    const auto* file =
        google::protobuf::DescriptorPool::generated_pool()->FindFileByName("QesTelemetryManagement.proto");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->dependency_count(), 3);
    EXPECT_EQ(file->dependency(0)->name(), "wob.proto");
    EXPECT_EQ(file->dependency(1)->name(), "tovTypes.proto");
    EXPECT_EQ(file->dependency(2)->name(), "QesSerializableException.proto");
    // Stops the test on a different count, which keeps the loop below within both the file's
    // messages and the array.
    ASSERT_EQ(file->message_type_count(), 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(file->message_type(i)->name(), messages[i]);
}

TEST(BindingLibrary, ExportsTheSchemaForOtherLibraries) {
    Library library;
    ASSERT_NE(library.handle, nullptr) << dlerror();
    // Generated code encodes the dot of the .proto file name as _2e. The table is looked up by its
    // plain name, while the getter below needs its mangled one: 54 is the length of its name and
    // the final v means no parameters.
    void* table = dlsym(library.handle, "descriptor_table_QesTelemetryManagement_2eproto");
    ASSERT_NE(table, nullptr);
    using Getter = const ::google::protobuf::internal::DescriptorTable* (*)();  // exactly: UBSan checks the call
    auto getter =
        reinterpret_cast<Getter>(dlsym(library.handle, "_Z54descriptor_table_QesTelemetryManagement_2eproto_getterv"));
    ASSERT_NE(getter, nullptr);
    // The getter has to return the address of the exported table itself, so both routes lead to
    // the same object.
    EXPECT_EQ(getter(), table);
    for (const char* message : messages)
        EXPECT_NE(dlsym(library.handle, defaultInstanceSymbol(message).c_str()), nullptr) << message;
}

// As the middleware core finds them: "generated_wob_" + kind + "_" + the interface's
// TovTypeTraits name, looked up under that plain name.
TEST(BindingLibrary, EntryPointsAreFoundByTheNamesTheTraitsGive) {
    namespace tm = qor::telemetry::management;
    using qor::tov::TovTypeTraits;
    Library library;
    ASSERT_NE(library.handle, nullptr) << dlerror();
    // The names come from the traits, so a mismatch between the interface's traits and the
    // library's exports makes the lookup below fail.
    const std::string entryPoints[] = {
        std::string("generated_wob_Client_") + TovTypeTraits<tm::TelemetryServiceManagementAsync, true>::name,
        std::string("generated_wob_Client_") + TovTypeTraits<tm::TelemetryServiceManagementSync, true>::name,
        std::string("generated_wob_Server_registerService_") +
            TovTypeTraits<tm::AsyncTelemetryServiceManagement, false>::name,
        std::string("generated_wob_Server_registerService_") +
            TovTypeTraits<tm::TelemetryServiceManagement, true>::name,
    };
    for (const auto& name : entryPoints) EXPECT_NE(dlsym(library.handle, name.c_str()), nullptr) << name;
    // Spelling out two names in full also catches a change made to traits and exports together,
    // which the lookups alone would accept.
    EXPECT_EQ(entryPoints[0], "generated_wob_Client_qor_telemetry_management_TelemetryServiceManagementAsync");
    EXPECT_EQ(entryPoints[3],
              "generated_wob_Server_registerService_qor_telemetry_management_TelemetryServiceManagement");
}

TEST(BindingLibrary, LoadingTwiceIsHarmless) {
    // Generated schema code must survive a second load in one process.
    {
        // The inner scope closes this handle before the second load begins, so the loads follow
        // each other and do not overlap.
        Library first;
        ASSERT_NE(first.handle, nullptr) << dlerror();
    }
    Library second;
    ASSERT_NE(second.handle, nullptr) << dlerror();
    // The pool is shared by the whole process, so the message must still be found by its full name
    // after the close and reload.
    EXPECT_NE(google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
                  "generated.wob.qor.telemetry.management.TelemetryServiceManagement_Reply"),
              nullptr);
}

}  // namespace
