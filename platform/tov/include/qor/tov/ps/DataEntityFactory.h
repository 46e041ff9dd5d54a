#pragma once
// Makes new, empty data entities of a type.
#include <memory>

namespace qor::tov::ps {

template <class T>
class DataEntityFactory {
public:
    virtual std::shared_ptr<T> createDataEntity() = 0;
    virtual ~DataEntityFactory() = default;
};

}  // namespace qor::tov::ps
