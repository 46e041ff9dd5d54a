// The interface library as the middleware core reads it: the XML description and
// the type-trait constants, found in the loaded library by their symbol names.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "qor/telemetry/management/QesTelemetryManagement.h"

namespace {

namespace tsm = qor::telemetry::management;

// Checks the interface library both as linked into this program and as opened at run time. The
// description text is compared with a reference file and then tested for its form, independently
// of that file. The trait constants are looked up by mangled symbol name through Library and
// matched with those the compiled code sees. The last test covers the inheritance that lets a
// service be recognised through its base class.
std::string readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ServiceDescription, IsTheAgreedTextByteForByte) {
    // A file that can't be read yields an empty string, which the size check below turns into a
    // clear failure.
    const std::string expected = readFile(DESCRIPTION_FILE);
    ASSERT_EQ(expected.size(), 1564u) << "the reference file itself is off";
    // Both the asynchronous and the synchronous interface have to return the same text.
    for (const std::string& text : {tsm::AsyncTelemetryServiceManagement::serviceDescription(),
                                    tsm::TelemetryServiceManagement::serviceDescription()}) {
        // Must stop the test on a difference: std::mismatch below reads as many bytes from
        // expected as text has, and would run past its end if text were longer.
        ASSERT_EQ(text.size(), 1564u);
        const auto [mine, theirs] = std::mismatch(text.begin(), text.end(), expected.begin());
        // With equal texts mine is the end iterator, and substr at that position is still valid
        // and gives "". With a difference at byte 10 the message shows bytes 10 to 49.
        EXPECT_EQ(mine, text.end()) << "first difference at byte " << (mine - text.begin()) << ": "
                                    << text.substr(mine - text.begin(), 40);
    }
}

TEST(ServiceDescription, HasTheAgreedShape) {
    const std::string text = tsm::AsyncTelemetryServiceManagement::serviceDescription();
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<types>\n", 0), 0u);
    // The closing tag has 8 characters and the newline is the ninth.
    EXPECT_EQ(text.substr(text.size() - 9), "</types>\n");
    // As the text ends with a newline, 53 newlines also mean 53 lines in the loop below, with no
    // empty one at the end.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 53);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        // Has to be an ASSERT, since front() and back() on an empty string are undefined.
        ASSERT_FALSE(line.empty()) << "line " << number;
        EXPECT_EQ(line.front(), '<') << "line " << number << " is indented";
        EXPECT_EQ(line.back(), '>') << "line " << number << " ends with a blank";
        // Accepts 0x20 to 0x7e, so tabs and control characters fail. Bytes from 0x80 up fail as
        // well, whether char is signed or not.
        EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; }))
            << "line " << number << " is not plain ASCII";
    }
}

TEST(ServiceDescription, EveryCallReturnsAStringOfItsOwn) {
    std::string first = tsm::AsyncTelemetryServiceManagement::serviceDescription();
    const std::string second = tsm::AsyncTelemetryServiceManagement::serviceDescription();
    EXPECT_EQ(first, second);
    // Both strings are alive here, so different addresses prove separate buffers and rule out a
    // shared one.
    EXPECT_NE(first.data(), second.data());
    // Spoiling the first string must affect neither the second nor the result of later calls,
    // which the lines below check.
    first.replace(0, 5, "XXXXX");
    first.clear();
    EXPECT_EQ(tsm::AsyncTelemetryServiceManagement::serviceDescription(), second);
    EXPECT_EQ(tsm::TelemetryServiceManagement::serviceDescription(), second);
}

// Keeps a shared library open for the lifetime of the object. RTLD_NOW resolves undefined
// functions at once, so a missing dependency fails here and not at a later call. The struct must
// not be copied, because both copies would close the same handle.
struct Library {
    explicit Library(const std::string& path) : handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Library() {
        if (handle) dlclose(handle);
    }
    // dlsym gives the address of the variable, which is itself a pointer to the text, hence the
    // extra dereference. An unknown symbol gives nullptr. Check handle first: on Linux a null
    // handle makes dlsym search the global scope instead of this library.
    const char* constant(const char* symbol) const {
        auto* data = static_cast<const char* const*>(dlsym(handle, symbol));
        return data ? *data : nullptr;
    }
    // Null if dlopen failed; dlerror() then holds the reason.
    void* handle;
};

// The data symbols as the middleware core looks them up: the mangled names of
// TovTypeTraits<Interface, flag>::name and ::libraryName.
struct TraitSymbols {
    // The first two fields are symbols to look up, not the values stored there; only expectedName
    // is a value.
    const char* name;
    const char* libraryName;
    const char* expectedName;
};
// In the mangled names ELb0E stands for the flag false and ELb1E for true, and each identifier
// follows its length, such as 31 for AsyncTelemetryServiceManagement. Renaming a type or changing
// a flag therefore changes the symbols. MatchWhatApplicationsCompileAgainst uses fixed indexes, so
// the order of the entries matters.
const TraitSymbols traitSymbols[] = {
    {"_ZN3qor3tov13TovTypeTraitsINS_9telemetry10management31AsyncTelemetryServiceManagementELb0EE4nameE",
     "_ZN3qor3tov13TovTypeTraitsINS_9telemetry10management31AsyncTelemetryServiceManagementELb0EE11libraryNameE",
     "qor_telemetry_management_AsyncTelemetryServiceManagement"},
    {"_ZN3qor3tov13TovTypeTraitsINS_9telemetry10management31TelemetryServiceManagementAsyncELb1EE4nameE",
     "_ZN3qor3tov13TovTypeTraitsINS_9telemetry10management31TelemetryServiceManagementAsyncELb1EE11libraryNameE",
     "qor_telemetry_management_TelemetryServiceManagementAsync"},
    {"_ZN3qor3tov13TovTypeTraitsINS_9telemetry10management30TelemetryServiceManagementSyncELb1EE4nameE",
     "_ZN3qor3tov13TovTypeTraitsINS_9telemetry10management30TelemetryServiceManagementSyncELb1EE11libraryNameE",
     "qor_telemetry_management_TelemetryServiceManagementSync"},
    {"_ZN3qor3tov13TovTypeTraitsINS_9telemetry10management26TelemetryServiceManagementELb1EE4nameE",
     "_ZN3qor3tov13TovTypeTraitsINS_9telemetry10management26TelemetryServiceManagementELb1EE11libraryNameE",
     "qor_telemetry_management_TelemetryServiceManagement"},
};

TEST(TypeTraits, AreExportedDataFoundByName) {
    Library library(INTERFACE_LIBRARY);
    ASSERT_NE(library.handle, nullptr) << dlerror();
    // A set of pointers compares addresses, not text, so equal strings stored in different places
    // would count separately.
    std::set<const char*> libraryNames;
    for (const auto& symbols : traitSymbols) {
        const char* name = library.constant(symbols.name);
        const char* libraryName = library.constant(symbols.libraryName);
        ASSERT_NE(name, nullptr) << symbols.name;
        ASSERT_NE(libraryName, nullptr) << symbols.libraryName;
        EXPECT_STREQ(name, symbols.expectedName);
        EXPECT_STREQ(libraryName, "qestelemetrymanagement");
        libraryNames.insert(libraryName);
    }
    // One literal serves all four.
    EXPECT_EQ(libraryNames.size(), 1u);
}

TEST(TypeTraits, MatchWhatApplicationsCompileAgainst) {
    using qor::tov::TovTypeTraits;
    Library library(INTERFACE_LIBRARY);
    ASSERT_NE(library.handle, nullptr) << dlerror();
    // EXPECT_EQ on two char pointers compares addresses, so the constant seen by the compiled code
    // and the one found by dlsym must be the same object, not just equal text. The inner
    // parentheses keep the comma between the template arguments from splitting the macro's
    // arguments.
    EXPECT_EQ((TovTypeTraits<tsm::AsyncTelemetryServiceManagement, false>::name),
              library.constant(traitSymbols[0].name));
    EXPECT_EQ((TovTypeTraits<tsm::TelemetryServiceManagementAsync, true>::name),
              library.constant(traitSymbols[1].name));
    EXPECT_EQ((TovTypeTraits<tsm::TelemetryServiceManagementSync, true>::name), library.constant(traitSymbols[2].name));
    EXPECT_EQ((TovTypeTraits<tsm::TelemetryServiceManagement, true>::name), library.constant(traitSymbols[3].name));
    EXPECT_EQ((TovTypeTraits<tsm::TelemetryServiceManagement, true>::libraryName),
              (TovTypeTraits<tsm::AsyncTelemetryServiceManagement, false>::libraryName));
}

TEST(TypeTraits, NameTheBindingLibraryThatExists) {
    // Builds the file name from the trait constant, giving
    // libtov-wob-qestelemetrymanagement.so.6.0, so a constant that does not match the installed
    // library fails here.
    const std::string file = std::string(BINDING_DIRECTORY) + "/libtov-wob-" +
                             qor::tov::TovTypeTraits<tsm::TelemetryServiceManagementAsync, true>::libraryName +
                             ".so.6.0";
    Library binding(file);
    EXPECT_NE(binding.handle, nullptr) << dlerror();
}

// A service may implement both forms, each in a class of its own (the operations
// differ only in their result); the registration entry points find either form from
// the one RrEntity they are handed.
class SyncForm : public tsm::TelemetryServiceManagement {
public:
    void refreshConfigurations(const std::vector<std::string>&) override {}
    void refreshAllConfigurations() override {}
};

class AsyncForm : public tsm::AsyncTelemetryServiceManagement {
public:
    qor::tov::future<void> refreshConfigurations(const std::vector<std::string>&) override {
        return boost::make_ready_future();
    }
    qor::tov::future<void> refreshAllConfigurations() override { return boost::make_ready_future(); }
};

// Each base overrides its own form. A single class could not define both sets, as functions that
// differ only in return type can't be overloaded.
class BothForms : public SyncForm, public AsyncForm {};

TEST(Interfaces, ShareOneRrEntityAndAreFoundByDynamicCast) {
    // These checks run at compile time: a violation stops the build and not just this test.
    static_assert(std::is_abstract_v<tsm::TelemetryServiceManagement>);
    static_assert(std::is_abstract_v<tsm::AsyncTelemetryServiceManagement>);
    static_assert(std::is_abstract_v<tsm::TelemetryServiceManagementSync>);
    static_assert(std::is_abstract_v<tsm::TelemetryServiceManagementAsync>);
    static_assert(std::is_base_of_v<qor::tov::rr::ClientRrEntity, tsm::TelemetryServiceManagementSync>);
    static_assert(std::is_base_of_v<qor::tov::rr::ClientRrEntity, tsm::TelemetryServiceManagementAsync>);

    std::shared_ptr<qor::tov::rr::RrEntity> asyncOnly = std::make_shared<AsyncForm>();
    EXPECT_NE(dynamic_cast<tsm::AsyncTelemetryServiceManagement*>(asyncOnly.get()), nullptr);
    // An implementation of one form must not pass for the other, so this cast has to give null.
    EXPECT_EQ(dynamic_cast<tsm::TelemetryServiceManagement*>(asyncOnly.get()), nullptr);

    // The conversion compiles only if RrEntity is an unambiguous base of BothForms, which means
    // that the two forms share one RrEntity subobject.
    std::shared_ptr<qor::tov::rr::RrEntity> both = std::make_shared<BothForms>();
    EXPECT_NE(dynamic_cast<tsm::AsyncTelemetryServiceManagement*>(both.get()), nullptr);
    EXPECT_NE(dynamic_cast<tsm::TelemetryServiceManagement*>(both.get()), nullptr);
}

}  // namespace
