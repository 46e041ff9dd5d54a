#pragma once
// A loaned sample that shares the sample it was made from; closing it does nothing.
#include <memory>
#include <utility>

#include "qor/tov/ps/LoanedDataEntity.h"

namespace qor::tov::ps::queue {

template <class T, class ST>
class NoopLoanedDataEntityImpl : public LoanedDataEntity<T> {
public:
    explicit NoopLoanedDataEntityImpl(std::shared_ptr<T> data_) : data(std::move(data_)) {}

    T& getData() override { return *data; }
    // The sample lives as long as the loan (and any other holder of it).
    void close() override {}

private:
    std::shared_ptr<T> data;
};

}  // namespace qor::tov::ps::queue
