// The per-request server context.
#include <gtest/gtest.h>

#include "FakeServices.h"
#include "tov/wob/detail/rr/ServerContextWob.h"

namespace {

using ::qor::tov::wob::detail::rr::ServerContextWob;

// Carries no state; it exists so that the same test body is instantiated for each result type,
// including void.
template <class T>
struct ServerContextTest : ::testing::Test {};
using ResultTypes = ::testing::Types<bool, unsigned int, void, servertest::control::MetadataClass,
                                     servertest::control::ConfigurationInstanceList>;
TYPED_TEST_SUITE(ServerContextTest, ResultTypes);

// The context receives the address of the shared pointer, so that pointer variable has to outlive
// the context.
TYPED_TEST(ServerContextTest, ReadsTheRegistrationPointerAndRefusesAmi) {
    std::shared_ptr<::qor::tov::Tov> tov = std::make_shared<::qor::tov::Tov>("first");
    ServerContextWob<TypeParam> context(&tov);
    EXPECT_EQ(context.getTov(), tov);
    // Read at each call, not copied at construction.
    tov = std::make_shared<::qor::tov::Tov>("second");
    EXPECT_EQ(context.getTov()->name(), "second");
    // One owner means that neither the context nor the earlier getTov() calls kept a reference.
    EXPECT_EQ(tov.use_count(), 1);
    try {
        context.createAmi();
        // Reached only if createAmi() returns normally, which must fail the test.
        ADD_FAILURE() << "no exception";
    } catch (const ::qor::tov::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Non AMI request");
    }
}

}  // namespace
