#pragma once
// Helpers of the middleware core used by every binding.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qor/tov/Tov.h"
#include "qor/tov/export.h"
#include "qor/tov/rr/qos/QoS.h"

namespace qor::tov::util {

// Reply time-out value meaning "none set".
inline constexpr long kNoReplyTime = 2147483647;

// FNV-1a over the topic name: the same in every process and on every host.
TOV_API uint32_t topicNameHash(std::string_view name);

// The key's value as a long; `def` when absent or not a whole number.
TOV_API long getLongProperty(const Tov::Properties& properties, const std::string& key, long def);

// Reply time-out in milliseconds of the last ReplyTime in the list; 2147483647 when none.
TOV_API long getReplyTimeQoS(const std::vector<std::shared_ptr<rr::qos::QoS>>& qos);

// Wall-clock milliseconds since the Unix epoch.
TOV_API long currentTimeMillis();

// Seconds since the epoch as a double, and back (whole milliseconds, saturated).
TOV_API double timestampToDouble(long millis);
TOV_API long timestampFromDouble(double seconds);

// Lower-case hexadecimal text of the bytes, for log lines.
TOV_API std::string hexStr(const void* data, std::size_t size);
inline std::string hexStr(std::string_view bytes) { return hexStr(bytes.data(), bytes.size()); }

// A new random UUID in its canonical text form.
TOV_API std::string newUUID();

}  // namespace qor::tov::util
