// URI parsing of the wob transport: the URI check of every role, the
// publish/subscribe profile test and the parts that clients, publishers, subscribers
// and the core take from a URI. URIs come from configuration files.
//
// Properties: the check gives the same verdict for every role and agrees with the
// profile test; the URI parser the engines use afterwards accepts what the check
// accepted; an accepted URI is exactly "wob://" + authority + path (scheme in any
// case), its port text is the decimal form of its port number in 1..65535 and its
// path is "/" followed by a name.
#include <boost/url/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "qor/tov/wob/UriHelper.h"
#include "qor/tov/wob/detail/Frames.h"
#include "support/FuzzSupport.h"

namespace {

using fuzzsupport::require;
using qor::tov::wob::UriHelper;
using qor::tov::wob::detail::checkWobUri;

bool accepted(const std::string& uri, bool isPublisher, bool isPubSub) {
    try {
        return checkWobUri(uri, isPublisher, isPubSub);
    } catch (const std::invalid_argument&) {
        return false;
    }
}

std::string lowerScheme(const std::string& uri) {
    std::string out = uri;
    for (std::size_t i = 0; i < out.size() && out[i] != ':'; ++i)
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::initProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string uri(reinterpret_cast<const char*>(data), size);

    const bool client = accepted(uri, true, false);
    require(accepted(uri, false, false) == client, "server and client verdicts differ");
    require(accepted(uri, true, true) == client, "publisher and client verdicts differ");
    require(accepted(uri, false, true) == client, "subscriber and client verdicts differ");
    require(UriHelper::isPubSubUri(uri) == client, "isPubSubUri disagrees with checkWobUri");
    if (!client) {
        try {
            (void)UriHelper::parse(uri);
            fuzzsupport::propertyBroken("parse accepted a refused URI");
        } catch (const std::invalid_argument&) {
        }
        return 0;
    }

    const UriHelper::Parts parts = UriHelper::parse(uri);
    // What the client engine, publishers and subscribers do after the check.
    auto parsed = boost::urls::parse_uri(uri);
    require(parsed.has_value(), "an accepted URI does not parse for the engines");
    require(!parsed->path().empty() && parsed->path()[0] == '/', "decoded path lost its slash");

    require(lowerScheme(uri) == "wob://" + parts.authority + parts.path, "URI is not scheme, authority and path");
    require(parts.authority == parts.host + ":" + parts.port, "authority is not host:port");
    require(parts.portNumber >= 1 &&
                std::to_string(parts.portNumber) == std::string(parts.port).erase(0, parts.port.find_first_not_of('0')),
            "port text and number differ");
    require(parts.path.size() >= 2 && parts.path[0] == '/', "path is not / and a name");
    require(!parts.host.empty(), "empty host accepted");
    require(parts.ipv6 == (parts.host.front() == '['), "IPv6 flag and brackets differ");
    require(UriHelper::endpointOf(uri) == "tcp://" + parts.authority, "endpoint is not tcp:// + authority");
    require(UriHelper::topicNameOf(uri) == parts.path, "topic name is not the path");
    return 0;
}
