// Service exceptions: fixed what() texts, shared attribute blocks and wire records.
#include <gtest/gtest.h>

#include "icdTypes/ConfigurationControl/wob/ServiceExceptions.h"

namespace {

namespace cc = qor::config::service::control;

template <class E>
class ServiceException : public ::testing::Test {};

template <class E, class Impl>
struct Pair {
    using Exception = E;
    using Binding = Impl;
};
#define EXCEPTION_PAIR(Name, outField) , Pair<cc::Name, cc::wob::Name##Impl>
template <class Dummy, class... Ts>
struct DropFirst {
    using type = ::testing::Types<Ts...>;
};
using AllExceptions = DropFirst<void TOV_CC_EXCEPTIONS(EXCEPTION_PAIR)>::type;
#undef EXCEPTION_PAIR
TYPED_TEST_SUITE(ServiceException, AllExceptions);

TYPED_TEST(ServiceException, WhatIsTheClassNameNeverTheDescription) {
    using E = typename TypeParam::Exception;
    using B = typename TypeParam::Binding;
    // The wire record is named after its exception class.
    const std::string name = "::qor::config::service::control::" + B::Record::descriptor()->name();
    typename B::Record record;
    record.set_description("it failed");
    B binding(record);
    EXPECT_EQ(binding.what(), name);
    EXPECT_EQ(E().what(), name);
    EXPECT_EQ(binding.getDescription(), "it failed");
    EXPECT_EQ(E().getDescription(), "");
    EXPECT_STREQ(binding.std::runtime_error::what(), "");
    // Every service exception is also a middleware exception.
    try {
        throw binding;
    } catch (const qor::tov::TovException& e) {
        EXPECT_EQ(e.what(), name);
    }
}

TYPED_TEST(ServiceException, BindingsCarryTheDescriptionBothWays) {
    using E = typename TypeParam::Exception;
    using B = typename TypeParam::Binding;
    // From an exception: the field is set even when the text is empty.
    B fromPlain{E()};
    EXPECT_TRUE(fromPlain.record().has_description());
    EXPECT_FALSE(B().record().has_description());

    typename B::Record record;
    record.set_description("remote text");
    B received(record);
    B fromBinding(static_cast<const E&>(received));  // through the virtual getter
    EXPECT_EQ(fromBinding.getDescription(), "remote text");
    EXPECT_EQ(B(E("raised")).getDescription(), "raised");
    E raised("raised");
    E shared(raised);
    EXPECT_EQ(shared.getDescription(), "raised");

    // Copies of a binding share its record; a copy cut down to the service
    // exception keeps only the binding's empty attribute block.
    B copy(received);
    EXPECT_EQ(&copy.record(), &received.record());
    E sliced(received);
    EXPECT_EQ(sliced.getDescription(), "");
    EXPECT_EQ(std::string(sliced.what()), received.what());
}

TEST(MiddlewareException, WhatIsTheTextItWasBuiltWith) {
    EXPECT_STREQ(qor::tov::TimeoutException("timeout").what(), "timeout");
    qor::tov::IllegalStateException original("ClientAsync closed");
    qor::tov::IllegalStateException copy(original);
    EXPECT_STREQ(copy.what(), "ClientAsync closed");
    const qor::tov::TovException& base = copy;
    EXPECT_STREQ(base.what(), "ClientAsync closed");
}

}  // namespace
