#pragma once
// Stands for the real OpenTelemetry API, installed where the system's headers are.
#define TOV_CONSUMER_REAL_OPENTELEMETRY 1
