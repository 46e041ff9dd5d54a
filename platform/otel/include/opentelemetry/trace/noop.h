/*
 * Tracing that records nothing: the provider hands out a tracer, the tracer hands out a span, and
 * the span ignores what it is given. Each step returns a real object, not an empty pointer, so
 * callers can run the whole chain without checks.
 */
#pragma once
#include <memory>

#include "opentelemetry/trace/tracer_provider.h"

namespace opentelemetry::trace {

class NoopSpan final : public Span {
public:
    void SetAttribute(nostd::string_view, const common::AttributeValue&) noexcept override {}
    void End(const EndSpanOptions& = {}) noexcept override {}
    // A default context has all-zero ids, so its IsValid() and IsSampled() are both false.
    SpanContext GetContext() const noexcept override { return {}; }
    bool IsRecording() const noexcept override { return false; }
};

class NoopTracer final : public Tracer {
public:
    nostd::shared_ptr<Span> StartSpan(nostd::string_view,
                                      std::initializer_list<std::pair<nostd::string_view, common::AttributeValue>>,
                                      const StartSpanOptions& = {}) noexcept override {
        return std::make_shared<NoopSpan>();
    }
};

class NoopTracerProvider final : public TracerProvider {
public:
    nostd::shared_ptr<Tracer> GetTracer(nostd::string_view, nostd::string_view = "",
                                        nostd::string_view = "") noexcept override {
        return std::make_shared<NoopTracer>();
    }
};

}  // namespace opentelemetry::trace
