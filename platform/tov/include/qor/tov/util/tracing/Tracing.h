#pragma once
// The middleware's tracing functions over the tracing API.
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "opentelemetry/common/attribute_value.h"
#include "opentelemetry/trace/span.h"
#include "qor/tov/export.h"

namespace qor::tov::util::tracing {

using Span = opentelemetry::trace::Span;
using Attributes = std::vector<std::pair<std::string, opentelemetry::common::AttributeValue>>;

// Span kinds as the middleware numbers them.
enum class SpanKind : int { INTERNAL = 0, SERVER = 1, CLIENT = 2 };

// A client span for `component`.`operation`; empty while tracing is off.
TOV_API std::shared_ptr<Span> startSpan(const std::string& component, const std::string& operation,
                                        const Attributes& attributes, bool isRoot);

// The span's context as W3C traceparent text ("00-<trace>-<span>-01"); empty for an empty span.
TOV_API std::string serializeSpan(const std::shared_ptr<Span>& span);

// A span named `component`::`name` whose parent is the serialised context `traceContext`.
TOV_API std::shared_ptr<Span> createSpan(const std::string& component, const std::string& name,
                                         const std::string& traceContext, SpanKind kind);

// Turns recording on or off for the whole process (off at start).
TOV_API void setTracingEnabled(bool enabled);
TOV_API bool isTracingEnabled();

class TOV_API ScopeManager {
public:
    virtual ~ScopeManager();
    // Makes `span` the calling thread's active span; returns a reference to it.
    virtual std::shared_ptr<Span> activate(std::shared_ptr<Span>& span) = 0;
    virtual std::shared_ptr<Span> activeSpan() const = 0;
};

class TOV_API ThreadLocalScopeManager : public ScopeManager {
public:
    static thread_local std::shared_ptr<Span> m_activeSpan;

    std::shared_ptr<Span> activate(std::shared_ptr<Span>& span) override {
        m_activeSpan = span;
        return m_activeSpan;
    }
    std::shared_ptr<Span> activeSpan() const override { return m_activeSpan; }
};

class TOV_API ScopeManagerFactory {
public:
    static ScopeManager& getScopeManager();
};

// What a recording span of the stand-in remembers, for tests. A span is often ended
// on another thread than the one that reads the record, hence the atomic flag.
struct SpanRecord {
    std::string name;
    SpanKind kind = SpanKind::INTERNAL;
    std::string parentContext;  // traceparent of the parent, empty for a root
    Attributes attributes;
    std::atomic<bool> ended{false};

    SpanRecord() = default;
    SpanRecord(SpanRecord&& other) noexcept
        : name(std::move(other.name)),
          kind(other.kind),
          parentContext(std::move(other.parentContext)),
          attributes(std::move(other.attributes)),
          ended(other.ended.load()) {}
};
// The record of a span made by this library while tracing was on, else nullptr.
TOV_API const SpanRecord* recordOf(const std::shared_ptr<Span>& span);

}  // namespace qor::tov::util::tracing
