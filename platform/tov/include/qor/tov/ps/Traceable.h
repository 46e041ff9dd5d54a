#pragma once
// Optional trace context of a data entity; entities that carry one derive from it.
#include <string>

#include "qor/tov/export.h"

namespace qor::tov::ps {

class TOV_API Traceable {
public:
    virtual ~Traceable();
    virtual std::string getTraceContext() const = 0;
    virtual void setTraceContext(const std::string& context) = 0;
};

}  // namespace qor::tov::ps
