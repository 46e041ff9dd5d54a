#pragma once
// The configuration-control binding library: entity and exception bindings, the
// client stubs, the server dispatcher and the publishers.
#include "EntityBindings.h"
#include "ServiceExceptions.h"
#include "AsyncConfigurationServiceControlImplWrapper.h"
#include "AsyncConfigurationServiceControlImpl.h"
#include "ConfigurationServiceControlAsyncImpl.h"
#include "ConfigurationServiceControlSyncImpl.h"
#include "tov/wob/detail/ps/WobPublisherDelegator.h"
