#pragma once
// The telemetry-management binding library: the wire schema, the binding of the
// declared serialisable exception, the client stubs, the dispatcher, the adapter of
// synchronous implementations and the entry points.
#include "AsyncTelemetryServiceManagementImpl.h"
#include "AsyncTelemetryServiceManagementImplWrapper.h"
#include "QesSerializableExceptionImpl.h"
#include "QesTelemetryManagement.pb.h"
#include "QesTelemetryManagementEntryPoints.h"
#include "TelemetryServiceManagementAsyncImpl.h"
#include "TelemetryServiceManagementSyncImpl.h"
