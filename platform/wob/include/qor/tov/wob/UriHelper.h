#pragma once
// URI rules of the wob transport (see docs/transport.md, section "Transport").
//
//   wob://<host>:<port>/<name>
//
// scheme "wob" (any case); host an IPv4 address, a host name or a bracketed IPv6
// address; port decimal 1..65535 (checked on the text); path "/" followed by a
// non-empty name; no user info, query or fragment. The same form serves request/reply
// (name = service name) and publish/subscribe (name = topic name).
#include <cstdint>
#include <string>

#include "qor/tov/export.h"

namespace qor::tov::wob {

class TOV_API UriHelper {
public:
    struct Parts {
        std::string host;  // as written (brackets kept for IPv6)
        std::string port;  // decimal text
        uint16_t portNumber = 0;
        std::string authority;  // host ":" port, exactly as written
        std::string path;       // with its leading "/"
        bool ipv6 = false;
    };

    // True when `uri` is a valid wob URI (usable for publish/subscribe); never throws.
    static bool isPubSubUri(const std::string& uri) noexcept;
    // Parses and validates; throws std::invalid_argument with the reason otherwise.
    static Parts parse(const std::string& uri);
    // "tcp://" + authority of the URI (throws like parse).
    static std::string endpointOf(const std::string& uri);
    // The path (topic name) of the URI, with its leading "/" (throws like parse).
    static std::string topicNameOf(const std::string& uri);
    // The client URI path of a service name: "/" + name (a name that already starts
    // with "/" is taken as it is). topicNameHash of this text is the service's topic id.
    static std::string serviceTopicName(const std::string& serviceName);
    // "wob://" + host + ":" + port + serviceTopicName(serviceName).
    static std::string serviceUri(const std::string& host, uint16_t port, const std::string& serviceName);
};

}  // namespace qor::tov::wob
