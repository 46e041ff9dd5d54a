// The synchronous-implementation adapter: ready futures that hold nothing, or the very
// exception that the implementation threw.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "icdTypes/QesTelemetryManagement/support/TelemetryTestSupport.h"

namespace {

using namespace telemetrytest;
using management::AsyncTelemetryServiceManagementImplWrapper;

// Runs the adapter in this process around a fake synchronous service, with no transport between
// them. Each test swaps the fake's handlers and then calls the adapter, which holds the same fake
// and so picks up every change. Results are read from the returned futures.
struct AdapterTest : ::testing::Test {
    std::shared_ptr<FakeSyncService> sync = std::make_shared<FakeSyncService>();
    // Must stay below sync: members are initialised in the order of declaration, and the adapter
    // needs the fake to exist.
    AsyncTelemetryServiceManagementImplWrapper adapter{sync};
};

TEST_F(AdapterTest, CallsRunAtOnceWithTheCallersIdentifiers) {
    const Ids* seen = nullptr;
    bool all = false;
    // Stores the address of the argument, so the check below can tell the caller's own vector from
    // an equal copy.
    sync->on_refreshConfigurations = [&](const Ids& ids) { seen = &ids; };
    sync->on_refreshAllConfigurations = [&] { all = true; };
    const Ids ids{"a", "", "a"};
    auto refreshed = adapter.refreshConfigurations(ids);
    EXPECT_EQ(seen, &ids);  // passed on by reference, not copied
    // Nothing has waited on the future yet, so being ready here means that the call finished
    // before the adapter returned.
    ASSERT_TRUE(refreshed.is_ready());
    EXPECT_FALSE(refreshed.has_exception());
    auto refreshedAll = adapter.refreshAllConfigurations();
    EXPECT_TRUE(all);
    ASSERT_TRUE(refreshedAll.is_ready());
    EXPECT_NO_THROW(refreshedAll.get());
}

// Whatever the implementation throws, the future rethrows that object: its type and its
// content unchanged.
TEST_F(AdapterTest, TheFutureHoldsTheVeryExceptionThrown) {
    // A type local to this test, which the adapter can't know, so it can only survive if the
    // exception is kept without conversion.
    class AppFailure : public std::runtime_error {
    public:
        AppFailure() : std::runtime_error("application failure") {}
    };
    const QesSerializableExceptionImpl fromAnotherClient{QesSerializableException(sampleAttributes())};

    sync->on_refreshConfigurations = [](const Ids&) { throw QesSerializableException(sampleAttributes()); };
    try {
        adapter.refreshConfigurations({}).get();
        ADD_FAILURE() << "no exception";
    } catch (const QesSerializableException& e) {
        // The catch clause would also accept a derived class; comparing typeid shows that the
        // exact type was kept.
        EXPECT_EQ(typeid(e), typeid(QesSerializableException));
        expectAttributes(e, sampleAttributes());
    }

    sync->on_refreshConfigurations = [&](const Ids&) { throw fromAnotherClient; };
    try {
        adapter.refreshConfigurations({}).get();
        ADD_FAILURE() << "no exception";
    } catch (const QesSerializableExceptionImpl& e) {
        // Throwing copies the exception object, so its own address would differ. The copies share
        // one record, whose address shows that the content was not rebuilt.
        EXPECT_EQ(&e.record(), &fromAnotherClient.record());  // the same shared record
    }

    sync->on_refreshAllConfigurations = [] { throw ::qor::tov::TimeoutException("timeout"); };
    EXPECT_THROW(adapter.refreshAllConfigurations().get(), ::qor::tov::TimeoutException);
    sync->on_refreshAllConfigurations = [] { throw AppFailure(); };
    EXPECT_THROW(adapter.refreshAllConfigurations().get(), AppFailure);
    // An int is not derived from std::exception, so this covers values that a handler for standard
    // exceptions would miss.
    sync->on_refreshAllConfigurations = [] { throw 42; };
    try {
        adapter.refreshAllConfigurations().get();
        ADD_FAILURE() << "no exception";
    } catch (int value) {
        EXPECT_EQ(value, 42);
    }
}

}  // namespace
