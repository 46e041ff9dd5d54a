#pragma once
// The declared exception's attributes with all ten set, as the telemetry tests, the
// end-to-end server and the fuzz seeds raise it.
#include "qor/error/icd/QesSerializableException.h"

namespace telemetrytest {

using ::qor::error::icd::QesSerializableException;

inline QesSerializableException::Attributes sampleAttributes() {
    QesSerializableException::Attributes a;
    a.qesType = "CONFIGURATION";
    a.qesMethodName = "refreshConfigurations";
    a.qesClassName = "CaptureRegistry";
    a.qesFileName = "CaptureRegistry.cpp";
    a.qesHostName = "telemetry-7";
    a.qesStackTrace = "#0 refresh\n#1 main";
    a.qesExceptionStack = {"outer", "", "outer", "inner"};  // order, empties and duplicates count
    a.qesMessage = "capture 7 unknown";
    a.qesDetails = "id=7";
    a.qesCreationDate = -1700000000123;
    return a;
}

}  // namespace telemetrytest
