#pragma once
// A subscription registered with a subscriber; closing or destroying it ends it.
#include "qor/tov/export.h"

namespace qor::tov::ps {

class TOV_API Subscription {
public:
    // Ends the subscription; a second call does nothing.
    virtual void close() = 0;
    virtual ~Subscription();
};

}  // namespace qor::tov::ps
