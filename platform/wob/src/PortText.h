#pragma once
// The one check of a port number written as text, for URIs and server endpoints alike:
// Boost.URL and ZeroMQ both cut a larger number down to 16 bits without a word.
#include <cstdint>
#include <string_view>

namespace qor::tov::wob::detail::internal {

// The port of decimal text 1..65535; 0 for any other text.
inline std::uint16_t portFromText(std::string_view text) noexcept {
    if (text.empty() || text.size() > 5) return 0;
    unsigned long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    return n <= 65535 ? static_cast<std::uint16_t>(n) : 0;
}

}  // namespace qor::tov::wob::detail::internal
