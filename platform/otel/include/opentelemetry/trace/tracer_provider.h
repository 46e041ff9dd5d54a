/*
 * Interface that supplies tracers by name; version and schema URL are optional and default to
 * empty.
 */
#pragma once
#include "opentelemetry/trace/tracer.h"

namespace opentelemetry::trace {

class TracerProvider {
public:
    virtual ~TracerProvider() = default;
    virtual nostd::shared_ptr<Tracer> GetTracer(nostd::string_view name, nostd::string_view version = "",
                                                nostd::string_view schema_url = "") noexcept = 0;
};

}  // namespace opentelemetry::trace
