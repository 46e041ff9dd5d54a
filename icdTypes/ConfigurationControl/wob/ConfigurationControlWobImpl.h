#pragma once
// The configuration-control binding library: entity and exception bindings, the
// client stubs and the server dispatcher.
#include "EntityBindings.h"
#include "ServiceExceptions.h"
#include "AsyncConfigurationServiceControlImplWrapper.h"
#include "AsyncConfigurationServiceControlImpl.h"
#include "ConfigurationServiceControlAsyncImpl.h"
#include "ConfigurationServiceControlSyncImpl.h"
