#pragma once
// A sample lent to the application; it lives as long as the loan object.
namespace qor::tov::ps {

template <class T>
class LoanedDataEntity {
public:
    virtual T& getData() = 0;
    virtual void close() = 0;
    virtual ~LoanedDataEntity() = default;
};

}  // namespace qor::tov::ps
