/*
 * Identifies a span by value, with a 16-byte trace id, an 8-byte span id and the sampled and
 * remote flags. Both ids come from one fixed-size byte template in which all zeros means not
 * valid.
 */
#pragma once
#include <array>
#include <cstdint>

#include "opentelemetry/nostd/shared_ptr.h"

namespace opentelemetry::trace {

namespace detail {
template <std::size_t kSize>
class Id {
public:
    static constexpr std::size_t kIdSize = kSize;
    // The empty braces zero the array; without them the bytes would be indeterminate and IsValid()
    // meaningless.
    Id() noexcept : m_bytes{} {}
    explicit Id(const std::array<uint8_t, kSize>& bytes) noexcept : m_bytes(bytes) {}
    bool IsValid() const noexcept {
        for (auto b : m_bytes)
            if (b != 0) return true;
        return false;
    }
    // Writes the high half of each byte first and no terminating null: 0x4F becomes '4' then 'f',
    // and a 16-byte id fills exactly 32 characters.
    void ToLowerBase16(nostd::span<char, 2 * kSize> buffer) const noexcept {
        static constexpr char kHex[] = "0123456789abcdef";
        for (std::size_t i = 0; i < kSize; ++i) {
            buffer[2 * i] = kHex[m_bytes[i] >> 4];
            buffer[2 * i + 1] = kHex[m_bytes[i] & 0xF];
        }
    }
    const std::array<uint8_t, kSize>& Id_bytes() const noexcept { return m_bytes; }
    bool operator==(const Id& other) const noexcept { return m_bytes == other.m_bytes; }
    bool operator!=(const Id& other) const noexcept { return !(*this == other); }

private:
    std::array<uint8_t, kSize> m_bytes;
};
}  // namespace detail

using TraceId = detail::Id<16>;
using SpanId = detail::Id<8>;

class SpanContext {
public:
    SpanContext() = default;
    SpanContext(TraceId trace, SpanId span, bool sampled, bool remote)
        : m_trace(trace), m_span(span), m_sampled(sampled), m_remote(remote) {}
    const TraceId& trace_id() const noexcept { return m_trace; }
    const SpanId& span_id() const noexcept { return m_span; }
    // Both ids must be nonzero; a trace id with a zero span id is still invalid.
    bool IsValid() const noexcept { return m_trace.IsValid() && m_span.IsValid(); }
    bool IsSampled() const noexcept { return m_sampled; }
    bool IsRemote() const noexcept { return m_remote; }

private:
    TraceId m_trace;
    SpanId m_span;
    bool m_sampled = false;
    bool m_remote = false;
};

}  // namespace opentelemetry::trace
