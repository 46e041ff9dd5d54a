#include "qor/tov/wob/UriHelper.h"

#include <boost/url/parse.hpp>
#include <cctype>
#include <stdexcept>

#include "PortText.h"

namespace qor::tov::wob {

namespace {
[[noreturn]] void fail(const std::string& uri, const std::string& why) {
    throw std::invalid_argument("Invalid wob URI '" + uri + "': " + why);
}
// `b` must be lower case, as only `a` is folded. Both must end together: "wobs" against "wob"
// stops at 3 and fails on length.
bool iequals(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return i == a.size() && !b[i];
}
}  // namespace

UriHelper::Parts UriHelper::parse(const std::string& uri) {
    auto r = boost::urls::parse_uri(uri);
    if (!r) fail(uri, "not a URI (" + r.error().message() + ")");
    const auto& u = *r;
    if (!iequals(std::string(u.scheme()), "wob")) fail(uri, "scheme must be \"wob\"");
    if (!u.has_authority()) fail(uri, "missing host:port");
    if (u.has_userinfo()) fail(uri, "user info not allowed");
    if (u.has_query()) fail(uri, "query not allowed");
    if (u.has_fragment()) fail(uri, "fragment not allowed");
    Parts p;
    p.host = std::string(u.encoded_host_address());
    if (u.host_type() == boost::urls::host_type::ipv6) {
        // The parser gives the address without brackets, so "::1" becomes "[::1]" again, ready to
        // be followed by a port.
        p.host = "[" + p.host + "]";
        p.ipv6 = true;
    } else if (u.host_type() == boost::urls::host_type::ipvfuture) {
        fail(uri, "unsupported host form");
    }
    if (p.host.empty()) fail(uri, "missing host");
    if (!u.has_port()) fail(uri, "missing port");
    p.port = std::string(u.port());
    if (p.port.find_first_not_of("0123456789") != std::string::npos) fail(uri, "port must be decimal");
    // 0 means refused: "70000" is out of range, and an empty port, as in "host:", ends here too.
    p.portNumber = detail::internal::portFromText(p.port);
    if (!p.portNumber) fail(uri, "port must be 1..65535");
    p.authority = std::string(u.encoded_authority());
    p.path = std::string(u.encoded_path());
    // A lone "/" has size 1 and is refused, since it names nothing.
    if (p.path.size() < 2 || p.path[0] != '/') fail(uri, "path must be \"/\" followed by a name");
    return p;
}

bool UriHelper::isPubSubUri(const std::string& uri) noexcept {
    try {
        (void)parse(uri);
        return true;
    } catch (...) {
        return false;
    }
}

std::string UriHelper::endpointOf(const std::string& uri) { return "tcp://" + parse(uri).authority; }

std::string UriHelper::topicNameOf(const std::string& uri) { return parse(uri).path; }

std::string UriHelper::serviceTopicName(const std::string& serviceName) {
    // "calc" and "/calc" thus give the same topic name, and so the same service in WobServer.
    if (!serviceName.empty() && serviceName[0] == '/') return serviceName;
    return "/" + serviceName;
}

// Nothing is checked here; an IPv6 host must already carry its brackets.
std::string UriHelper::serviceUri(const std::string& host, uint16_t port, const std::string& serviceName) {
    return "wob://" + host + ":" + std::to_string(port) + serviceTopicName(serviceName);
}

}  // namespace qor::tov::wob
