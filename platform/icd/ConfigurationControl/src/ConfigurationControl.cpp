/*
 * Defines the destructors of the configuration-control entity and service interfaces and renders
 * the operation table as XML. The synchronous and asynchronous interfaces return the same text,
 * since both call describe(). That function expands TOV_CC_OPERATIONS with one macro per argument
 * count, and each expansion appends one operation element to a shared string.
 */
#include "qor/config/service/control/ConfigurationControl.h"

namespace qor::config::service::control {

// The variadic tail absorbs the type hash that the table passes with each entity name.
#define TOV_CC_ANCHOR(Name, ...) Name::~Name() = default;
TOV_CC_ENTITIES(TOV_CC_ANCHOR)
#undef TOV_CC_ANCHOR

ConfigurationServiceControl::~ConfigurationServiceControl() = default;
AsyncConfigurationServiceControl::~AsyncConfigurationServiceControl() = default;
ConfigurationServiceControlAsync::~ConfigurationServiceControlAsync() = default;
ConfigurationServiceControlSync::~ConfigurationServiceControlSync() = default;

namespace {

// Builds the XML description from the operation table, so it cannot drift from it.
std::string describe() {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<interface name=\"qor::config::service::control::ConfigurationServiceControl\" typeHash=\"0x718F721\">\n";
    auto op = [&xml](int n, const char* name, const char* result, const char* exception,
                     std::initializer_list<std::pair<const char*, const char*>> args) {
        xml += "  <operation number=\"" + std::to_string(n) + "\" name=\"" + name + "\" result=\"" + result + "\"";
        // The table writes None for an operation without a declared exception, and then the raises
        // attribute is omitted. The std::string wrapper makes this compare characters, not
        // pointers.
        if (std::string(exception) != "None") xml += std::string(" raises=\"") + exception + "\"";
        xml += ">\n";
        for (const auto& [type, argName] : args)
            xml += std::string("    <argument name=\"") + argName + "\" type=\"" + type + "\"/>\n";
        xml += "  </operation>\n";
    };
// The # operator turns the table's own tokens into text, so the XML shows the C++ names; the wire
// names are dropped.
#define TOV_CC_XML_OP0(n, name, wire, R, Ex) op(n, #name, #R, #Ex, {});
#define TOV_CC_XML_OP1(n, name, wire, R, Ex, K1, a1, w1) op(n, #name, #R, #Ex, {{#K1, #a1}});
#define TOV_CC_XML_OP2(n, name, wire, R, Ex, K1, a1, w1, K2, a2, w2) \
    op(n, #name, #R, #Ex, {{#K1, #a1}, {#K2, #a2}});
    TOV_CC_OPERATIONS(TOV_CC_XML_OP0, TOV_CC_XML_OP1, TOV_CC_XML_OP2)
#undef TOV_CC_XML_OP0
#undef TOV_CC_XML_OP1
#undef TOV_CC_XML_OP2
    xml += "</interface>\n";
    return xml;
}

}  // namespace

std::string ConfigurationServiceControl::serviceDescription() { return describe(); }
std::string AsyncConfigurationServiceControl::serviceDescription() { return describe(); }

}  // namespace qor::config::service::control
