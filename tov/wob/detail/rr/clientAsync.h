#pragma once
// Request/reply clients of the wob transport: the client shell and its engine, the
// connection-listener queue and the way client stubs throw.
#include "tov/wob/detail/rr/ClearableNotificationQueue.h"
#include "tov/wob/detail/rr/ClientAsyncEngine.h"
#include "tov/wob/detail/rr/ClientAsyncShell.h"
#include "tov/wob/detail/rr/throw_exception.h"
