#pragma once
// The telemetry-management binding library: the wire schema and the binding of the
// declared serialisable exception.
#include "QesSerializableExceptionImpl.h"
#include "QesTelemetryManagement.pb.h"
