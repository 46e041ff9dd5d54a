#pragma once
// What the end-to-end tests read of a call's future: its failure text, or the exception
// class and text it must fail with. Waits are bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <string>

#include "qor/tov/future.h"

namespace testsupport {

// The exception text, or "" when the call succeeded, or "hung" when it did not end.
template <class T>
std::string failureOf(::qor::tov::future<T>& future, std::chrono::seconds wait = std::chrono::seconds(10)) {
    if (future.wait_for(boost::chrono::seconds(wait.count())) != boost::future_status::ready) return "hung";
    try {
        future.get();
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// The call fails with an `E` whose text is `text`; `what` names the case.
template <class E, class T>
void expectFailure(::qor::tov::future<T> future, const std::string& text, const char* what) {
    ASSERT_EQ(future.wait_for(boost::chrono::seconds(10)), boost::future_status::ready) << what;
    try {
        future.get();
        ADD_FAILURE() << what;
    } catch (const E& e) {
        EXPECT_EQ(e.what(), text) << what;
    } catch (const std::exception& e) {
        ADD_FAILURE() << what << ": other exception " << e.what();
    }
}

}  // namespace testsupport
