#pragma once
#include <cstdint>
#include <string_view>
#include <variant>

namespace opentelemetry::common {

using AttributeValue = std::variant<bool, int32_t, int64_t, uint32_t, uint64_t, double, const char*, std::string_view>;

}  // namespace opentelemetry::common
