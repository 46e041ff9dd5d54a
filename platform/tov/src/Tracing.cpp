/*
 * Makes spans that keep their data in memory and carries their identity between processes as
 * traceparent text. While tracing is on, startSpan begins a new trace and createSpan continues the
 * one named in the text it receives; both end in makeSpan, which picks the ids. serializeSpan
 * writes the text that parseTraceparent reads back on the other side. The on/off flag is shared by
 * the process, while the active span and the random generator belong to each thread.
 */
#include "qor/tov/util/tracing/Tracing.h"

#include <atomic>
#include <random>

#include "opentelemetry/trace/provider.h"

namespace opentelemetry::trace {
// The function-local static is built on first use, so initialisers of other static objects may
// already call this.
nostd::shared_ptr<TracerProvider>& Provider::provider() noexcept {
    static nostd::shared_ptr<TracerProvider> instance = std::make_shared<NoopTracerProvider>();
    return instance;
}
std::mutex& Provider::mutex() noexcept {
    static std::mutex instance;
    return instance;
}
}  // namespace opentelemetry::trace

namespace qor::tov::util::tracing {
namespace {

namespace otel = opentelemetry::trace;

// Read when a span is made, so switching it off leaves existing spans recording. Relaxed loads
// suffice there because the flag publishes no other data.
std::atomic<bool> g_enabled{false};

template <class Id>
Id randomId() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::array<uint8_t, Id::kIdSize> bytes{};
    // Draws again when the result equals a default-constructed id, since that value stands for "no
    // id" and would make the context invalid.
    do {
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    } while (Id(bytes) == Id());
    return Id(bytes);
}

// A span that remembers what it was told; the stand-in's only recording span.
class RecordingSpan final : public otel::Span {
public:
    RecordingSpan(SpanRecord record, otel::SpanContext context) : m_record(std::move(record)), m_context(context) {}
    void SetAttribute(std::string_view key, const opentelemetry::common::AttributeValue& value) noexcept override {
        m_record.attributes.emplace_back(std::string(key), value);
    }
    void End(const otel::EndSpanOptions& = {}) noexcept override { m_record.ended = true; }
    otel::SpanContext GetContext() const noexcept override { return m_context; }
    bool IsRecording() const noexcept override { return !m_record.ended; }
    const SpanRecord& record() const { return m_record; }

private:
    SpanRecord m_record;
    otel::SpanContext m_context;
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

template <class Id>
bool parseId(std::string_view text, Id& out) {
    if (text.size() != 2 * Id::kIdSize) return false;
    std::array<uint8_t, Id::kIdSize> bytes{};
    for (std::size_t i = 0; i < Id::kIdSize; ++i) {
        int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // Two digits make one byte, high half first: "4b" gives 4 << 4 | 11 = 75.
        bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    out = Id(bytes);
    return out.IsValid();
}

// Reads "00-<32 hex>-<16 hex>-<2 hex>"; anything else gives an invalid context.
otel::SpanContext parseTraceparent(std::string_view text) {
    // The length is checked first so that the fixed indexes are in range: the trace id fills 3 to
    // 34, a dash sits at 35, the span id fills 36 to 51 and the next dash sits at 52.
    if (text.size() != 55 || text.substr(0, 3) != "00-" || text[35] != '-' || text[52] != '-') return {};
    otel::TraceId trace;
    otel::SpanId span;
    if (!parseId(text.substr(3, 32), trace) || !parseId(text.substr(36, 16), span)) return {};
    return otel::SpanContext(trace, span, true, true);
}

std::shared_ptr<Span> makeSpan(SpanRecord record, const otel::SpanContext& parent) {
    // A child shares its parent's trace id and gets only a new span id; an invalid parent, such as
    // the empty one from startSpan, starts a new trace.
    auto trace = parent.IsValid() ? parent.trace_id() : randomId<otel::TraceId>();
    otel::SpanContext context(trace, randomId<otel::SpanId>(), true, false);
    return std::make_shared<RecordingSpan>(std::move(record), context);
}

}  // namespace

void setTracingEnabled(bool enabled) { g_enabled.store(enabled); }
bool isTracingEnabled() { return g_enabled.load(); }

std::shared_ptr<Span> startSpan(const std::string& component, const std::string& operation,
                                const Attributes& attributes, bool /*isRoot*/) {
    if (!g_enabled.load(std::memory_order_relaxed)) return {};
    SpanRecord record;
    record.name = component + "." + operation;
    record.kind = SpanKind::CLIENT;
    record.attributes = attributes;
    return makeSpan(std::move(record), {});
}

std::string serializeSpan(const std::shared_ptr<Span>& span) {
    if (!span) return {};
    auto context = span->GetContext();
    if (!context.IsValid()) return {};
    char trace[32];
    char id[16];
    context.trace_id().ToLowerBase16(opentelemetry::nostd::span<char, 32>(trace));
    context.span_id().ToLowerBase16(opentelemetry::nostd::span<char, 16>(id));
    std::string out = "00-";
    // The two buffers have no terminating zero, so their lengths are passed explicitly.
    out.append(trace, 32).append("-").append(id, 16).append("-01");
    return out;
}

std::shared_ptr<Span> createSpan(const std::string& component, const std::string& name,
                                 const std::string& traceContext, SpanKind kind) {
    if (!g_enabled.load(std::memory_order_relaxed)) return std::make_shared<otel::NoopSpan>();
    SpanRecord record;
    (void)component;  // the caller already names the span "<component>::<operation>"
    record.name = name;
    record.kind = kind;
    auto parent = parseTraceparent(traceContext);
    // Text that does not parse is dropped rather than stored, so the span becomes a root with an
    // empty parentContext.
    if (parent.IsValid()) record.parentContext = traceContext;
    return makeSpan(std::move(record), parent);
}

const SpanRecord* recordOf(const std::shared_ptr<Span>& span) {
    // An empty span or one of another class casts to null. The record lies inside the span, so the
    // pointer is valid only while the span lives.
    auto* recording = dynamic_cast<const RecordingSpan*>(span.get());
    return recording ? &recording->record() : nullptr;
}

ScopeManager::~ScopeManager() = default;
thread_local std::shared_ptr<Span> ThreadLocalScopeManager::m_activeSpan;

ScopeManager& ScopeManagerFactory::getScopeManager() {
    // One manager can serve all threads because it has no data of its own: the active span is a
    // thread_local static, so activating on one thread does not affect another.
    static ThreadLocalScopeManager manager;
    return manager;
}

}  // namespace qor::tov::util::tracing
