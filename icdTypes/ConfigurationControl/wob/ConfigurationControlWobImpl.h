#pragma once
// The configuration-control binding library: entity and exception bindings, the
// client stubs, the server dispatcher, the publishers, the subscribers and the entry points.
#include "AsyncConfigurationServiceControlImpl.h"
#include "AsyncConfigurationServiceControlImplWrapper.h"
#include "ConfigurationControlEntryPoints.h"
#include "ConfigurationServiceControlAsyncImpl.h"
#include "ConfigurationServiceControlSyncImpl.h"
#include "EntityBindings.h"
#include "ServiceExceptions.h"
#include "tov/wob/detail/ps/WobMrvSubscriberDelegator.h"
#include "tov/wob/detail/ps/WobPublisherDelegator.h"
#include "tov/wob/detail/ps/WobSubscriberDelegator.h"
