// An application that uses the real OpenTelemetry API beside the installed libraries
// compiles against the real API: the tracing stand-in installed with the libraries must
// not be found before it, wherever the real API lies.
#include "opentelemetry/trace/span.h"

#ifndef TOV_CONSUMER_REAL_OPENTELEMETRY
#error "the installed tracing stand-in shadows the application's OpenTelemetry API"
#endif
