/*
 * The interface of a started span and the options for starting one; the context read from one span
 * can become the parent in another's options.
 */
#pragma once
#include "opentelemetry/common/attribute_value.h"
#include "opentelemetry/nostd/shared_ptr.h"
#include "opentelemetry/trace/span_context.h"

namespace opentelemetry::trace {

enum class SpanKind { kInternal, kServer, kClient, kProducer, kConsumer };

struct EndSpanOptions {};

struct StartSpanOptions {
    SpanKind kind = SpanKind::kInternal;
    SpanContext parent;  // invalid: a root span
};

class Span {
public:
    virtual ~Span() = default;
    // The value may hold a pointer or view, so an implementation that keeps it must copy the
    // characters.
    virtual void SetAttribute(nostd::string_view key, const common::AttributeValue& value) noexcept = 0;
    virtual void End(const EndSpanOptions& options = {}) noexcept = 0;
    virtual SpanContext GetContext() const noexcept = 0;
    virtual bool IsRecording() const noexcept = 0;
};

}  // namespace opentelemetry::trace
