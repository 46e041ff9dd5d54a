/*
 * Interface that starts spans from a name, initial attributes and options; the name and attribute
 * list only borrow the caller's data.
 */
#pragma once
#include <initializer_list>
#include <utility>

#include "opentelemetry/trace/span.h"

namespace opentelemetry::trace {

class Tracer {
public:
    virtual ~Tracer() = default;
    virtual nostd::shared_ptr<Span> StartSpan(
        nostd::string_view name,
        std::initializer_list<std::pair<nostd::string_view, common::AttributeValue>> attributes,
        const StartSpanOptions& options = {}) noexcept = 0;
};

}  // namespace opentelemetry::trace
