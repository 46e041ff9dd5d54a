/*
 * Pairs a non-template root, through which any entity can be destroyed, with a typed layer for
 * cloning and key comparison.
 */
#pragma once
// Base interfaces of every data entity type.
#include <memory>

#include "qor/tov/export.h"

namespace qor::tov::ps {

class TOV_API DataEntityBase {
public:
    virtual ~DataEntityBase();
};

// T is the deriving interface itself, so clone() returns that type without a cast.
template <class T>
class DataEntity : public virtual DataEntityBase {
public:
    ~DataEntity() override = default;
    virtual std::unique_ptr<T> clone() const = 0;
    virtual bool keyEquals(const T& other) const = 0;
    virtual std::unique_ptr<T> cloneKey() const = 0;
    virtual bool hasKey() const = 0;
};

}  // namespace qor::tov::ps
