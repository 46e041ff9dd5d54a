#pragma once
// A tracer provider that runs a hook the first time it is asked for a tracer. The client
// engine asks while it sends a traced call, after entering the call in its table and
// before writing it to the socket: what the hook does lands at that very point.
#include <functional>
#include <memory>
#include <utility>

#include "opentelemetry/trace/noop.h"
#include "opentelemetry/trace/provider.h"
#include "qor/tov/util/tracing/Tracing.h"

namespace qor::tov::test {

class HookedTracerProvider : public opentelemetry::trace::TracerProvider {
public:
    explicit HookedTracerProvider(std::function<void()> hook) : m_hook(std::move(hook)) {}
    opentelemetry::nostd::shared_ptr<opentelemetry::trace::Tracer> GetTracer(
        opentelemetry::nostd::string_view, opentelemetry::nostd::string_view,
        opentelemetry::nostd::string_view) noexcept override {
        if (auto hook = std::exchange(m_hook, {})) hook();
        return std::make_shared<opentelemetry::trace::NoopTracer>();
    }

private:
    std::function<void()> m_hook;
};

// Tracing on, with the hooked provider installed, for the life of the guard.
struct TracingWithProvider {
    explicit TracingWithProvider(std::function<void()> hook) {
        qor::tov::util::tracing::setTracingEnabled(true);
        opentelemetry::trace::Provider::SetTracerProvider(std::make_shared<HookedTracerProvider>(std::move(hook)));
    }
    ~TracingWithProvider() {
        opentelemetry::trace::Provider::SetTracerProvider(nullptr);
        qor::tov::util::tracing::setTracingEnabled(false);
    }
    TracingWithProvider(const TracingWithProvider&) = delete;
    TracingWithProvider& operator=(const TracingWithProvider&) = delete;
};

}  // namespace qor::tov::test
