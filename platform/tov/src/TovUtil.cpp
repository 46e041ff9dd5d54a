/*
 * Turns loosely typed input (property text, quality-of-service lists, floating-point seconds) into
 * plain numbers, and supplies hashes, hex text, the clock and unique ids. Unusable numeric input
 * falls back to a default or is clamped instead of throwing. The only state kept between calls is
 * one UUID generator per thread.
 */
#include "qor/tov/util/TovUtil.h"

#include <boost/algorithm/hex.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>

namespace qor::tov::util {

uint32_t topicNameHash(std::string_view name) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

long getLongProperty(const Tov::Properties& properties, const std::string& key, long def) {
    auto it = properties.find(key);
    if (it == properties.end()) return def;
    const std::string& text = it->second;
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed: "250" gives 250, but "250ms", " 250", an empty text or a
    // number too big for long gives def.
    if (ec != std::errc() || end != text.data() + text.size()) return def;
    return value;
}

long getReplyTimeQoS(const std::vector<std::shared_ptr<rr::qos::QoS>>& qos) {
    long result = kNoReplyTime;
    for (const auto& q : qos) {
        // An empty pointer or another kind of QoS casts to null and is skipped; without a break, a
        // later ReplyTime overwrites an earlier one.
        if (auto* replyTime = dynamic_cast<const rr::qos::ReplyTime*>(q.get())) {
            auto ms = replyTime->getDuration().count();
            result = ms > kNoReplyTime ? kNoReplyTime : (ms < 0 ? 0 : static_cast<long>(ms));
        }
    }
    return result;
}

long currentTimeMillis() {
    using namespace std::chrono;
    return static_cast<long>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

double timestampToDouble(long millis) { return static_cast<double>(millis) / 1000.0; }

long timestampFromDouble(double seconds) {
    constexpr double kMax = static_cast<double>(std::numeric_limits<long>::max());
    constexpr double kMin = static_cast<double>(std::numeric_limits<long>::min());
    if (std::isnan(seconds)) return 0;
    double ms = std::floor(seconds * 1000.0);
    // With a 64-bit long, kMax rounds up to 2^63, which long cannot hold, hence >= here; casting
    // an out-of-range double would be undefined.
    if (ms >= kMax) return std::numeric_limits<long>::max();
    if (ms <= kMin) return std::numeric_limits<long>::min();
    return static_cast<long>(ms);
}

std::string hexStr(const void* data, std::size_t size) {
    std::string out;
    out.reserve(size * 2);
    auto* bytes = static_cast<const unsigned char*>(data);
    boost::algorithm::hex_lower(bytes, bytes + size, std::back_inserter(out));
    return out;
}

std::string newUUID() {
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

}  // namespace qor::tov::util
