#pragma once
#include <boost/thread/future.hpp>

namespace qor::tov {

// Futures handed to callers; continuations run on an executor given to then().
template <class T>
using future = boost::future<T>;
template <class T>
using promise = boost::promise<T>;

}  // namespace qor::tov
