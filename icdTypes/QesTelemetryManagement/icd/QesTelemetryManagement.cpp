/*
 * Holds the out-of-line parts of the telemetry-management interface library: the destructors of
 * the interface classes, the XML text and the trait strings. Both service interfaces build their
 * description from one array, so the synchronous and asynchronous forms cannot describe different
 * operations. The trait strings are expanded from the same row list that declares them in the
 * header, so a new row gets its declaration and its definition together.
 */
#include "qor/telemetry/management/QesTelemetryManagement.h"

namespace qor::telemetry::management {

// These destructors are the first virtual functions of their classes that are neither pure nor
// inline. Under the Itanium C++ ABI the vtables and type information are therefore emitted here;
// defaulting the destructors in the header would put weak copies into every library that uses the
// interfaces.
TelemetryServiceManagement::~TelemetryServiceManagement() = default;
AsyncTelemetryServiceManagement::~AsyncTelemetryServiceManagement() = default;
TelemetryServiceManagementSync::~TelemetryServiceManagementSync() = default;
TelemetryServiceManagementAsync::~TelemetryServiceManagementAsync() = default;

namespace {

// The XML interface description, with the serialisable exception's own description
// included inline. Its bounds ("(10000)" identifiers, "(500)" stack entries) are
// documentation for peers: nothing in the bindings enforces them.
constexpr char description[] = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<types>
<include href="QesSerializableException.xml">
<types>
<package name="qor">
<package name="error">
<package name="icd">
<struct name="placeholder" trace="false">
<member name="dummy" type="int32_t" key="false">
</member>
</struct>
<exception name="QesSerializableException">
<member name="qesType" type="string" key="false">
</member>
<member name="qesMethodName" type="string" key="false">
</member>
<member name="qesClassName" type="string" key="false">
</member>
<member name="qesFileName" type="string" key="false">
</member>
<member name="qesHostName" type="string" key="false">
</member>
<member name="qesStackTrace" type="string" key="false">
</member>
<member name="qesExceptionStack" type="string" arrayDimensions="(500)" key="false">
</member>
<member name="qesMessage" type="string" key="false">
</member>
<member name="qesDetails" type="string" key="false">
</member>
<member name="qesCreationDate" type="int64_t" key="false">
</member>
</exception>
</package>
</package>
</package>
</types>
</include>
<package name="qor">
<package name="telemetry">
<package name="management">
<interface name="TelemetryServiceManagement">
<method name="refreshConfigurations" returnType="void" throws="::qor::error::icd::QesSerializableException">
<argument name="dataCaptureIds" type="string" arrayDimensions="(10000)">
</argument>
</method>
<method name="refreshAllConfigurations" returnType="void" throws="::qor::error::icd::QesSerializableException">
</method>
</interface>
</package>
</package>
</package>
</types>
)xml";

}  // namespace

// `sizeof` counts the literal's terminating zero, hence the minus one: for "abc" it gives 4 and
// the string gets length 3. This works only while `description` is an array; for a pointer,
// `sizeof` would give the pointer's size.
std::string TelemetryServiceManagement::serviceDescription() { return {description, sizeof description - 1}; }
std::string AsyncTelemetryServiceManagement::serviceDescription() { return {description, sizeof description - 1}; }

}  // namespace qor::telemetry::management

namespace qor::tov {

namespace {
// One literal for all four: the binding library is "libtov-wob-" + this + ".so.6.0".
constexpr char theLibraryName[] = "qestelemetrymanagement";
}  // namespace

// The name is built from the class name: TelemetryServiceManagementSync gives
// "qor_telemetry_management_TelemetryServiceManagementSync", the tail of its client factory's
// symbol. Renaming an interface therefore means renaming its entry point too.
#define TOV_TM_DEFINE_TRAITS(Interface, flag)                                        \
    const char* TovTypeTraits<::qor::telemetry::management::Interface, flag>::name = \
        "qor_telemetry_management_" #Interface;                                      \
    const char* TovTypeTraits<::qor::telemetry::management::Interface, flag>::libraryName = theLibraryName;
TOV_TM_TRAITS(TOV_TM_DEFINE_TRAITS)
#undef TOV_TM_DEFINE_TRAITS

}  // namespace qor::tov
