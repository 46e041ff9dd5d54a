#pragma once
#include <mutex>

#include "opentelemetry/trace/noop.h"
#include "opentelemetry/trace/tracer_provider.h"

namespace opentelemetry::trace {

// The process's global tracer provider; a no-op one until something installs another.
class Provider {
public:
    static nostd::shared_ptr<TracerProvider> GetTracerProvider() noexcept {
        std::lock_guard<std::mutex> lock(mutex());
        return provider();
    }
    static void SetTracerProvider(const nostd::shared_ptr<TracerProvider>& next) noexcept {
        std::lock_guard<std::mutex> lock(mutex());
        provider() = next ? next : std::make_shared<NoopTracerProvider>();
    }

private:
    // One instance per process: the stand-in tracing library defines these.
    __attribute__((visibility("default"))) static nostd::shared_ptr<TracerProvider>& provider() noexcept;
    __attribute__((visibility("default"))) static std::mutex& mutex() noexcept;
};

}  // namespace opentelemetry::trace
