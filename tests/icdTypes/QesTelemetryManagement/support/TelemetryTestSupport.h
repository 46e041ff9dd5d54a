#pragma once
// What the telemetry-management tests share: the check that an exception carries the
// sample attributes (TelemetrySamples.h), service implementations whose operations a test
// replaces, and the raw request/reply client with this interface's envelopes.
#include <gtest/gtest.h>

#include <boost/thread/future.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "icdTypes/QesTelemetryManagement/support/TelemetrySamples.h"
#include "icdTypes/QesTelemetryManagement/wob/QesTelemetryManagementWobImpl.h"
#include "support/Harness.h"
#include "support/RawClient.h"

namespace telemetrytest {

namespace management = ::qor::telemetry::management;
namespace wire = ::generated::wob::qor::telemetry::management;
using ::qor::error::icd::wob::QesSerializableExceptionImpl;
using Ids = std::vector<std::string>;
using RawClient = testsupport::BasicRawClient<wire::TelemetryServiceManagement_Request,
                                              wire::TelemetryServiceManagement_Reply, TOV_TM_INTERFACE_TYPE_HASH>;
using RawReply = RawClient::Received;

// Every attribute of `actual` equals that of `expected`, read through the getters.
inline void expectAttributes(const QesSerializableException& actual,
                             const QesSerializableException::Attributes& expected) {
    EXPECT_EQ(actual.getQesType(), expected.qesType);
    EXPECT_EQ(actual.getQesMethodName(), expected.qesMethodName);
    EXPECT_EQ(actual.getQesClassName(), expected.qesClassName);
    EXPECT_EQ(actual.getQesFileName(), expected.qesFileName);
    EXPECT_EQ(actual.getQesHostName(), expected.qesHostName);
    EXPECT_EQ(actual.getQesStackTrace(), expected.qesStackTrace);
    EXPECT_EQ(actual.getQesExceptionStack(), expected.qesExceptionStack);
    EXPECT_EQ(actual.getQesMessage(), expected.qesMessage);
    EXPECT_EQ(actual.getQesDetails(), expected.qesDetails);
    EXPECT_EQ(actual.getQesCreationDate(), expected.qesCreationDate);
}

// Asynchronous service: `on_<operation>` replaces an operation; unset, it answers a ready future.
class FakeAsyncService : public management::AsyncTelemetryServiceManagement {
public:
    std::function<::qor::tov::future<void>(const Ids&)> on_refreshConfigurations;
    std::function<::qor::tov::future<void>()> on_refreshAllConfigurations;

    ::qor::tov::future<void> refreshConfigurations(const Ids& ids) override {
        std::lock_guard<std::mutex> lock(testsupport::harnessMutex());
        if (on_refreshConfigurations) return on_refreshConfigurations(ids);
        return boost::make_ready_future();
    }
    ::qor::tov::future<void> refreshAllConfigurations() override {
        std::lock_guard<std::mutex> lock(testsupport::harnessMutex());
        if (on_refreshAllConfigurations) return on_refreshAllConfigurations();
        return boost::make_ready_future();
    }
};

// Synchronous service: `on_<operation>` replaces an operation; unset, it returns.
class FakeSyncService : public management::TelemetryServiceManagement {
public:
    std::function<void(const Ids&)> on_refreshConfigurations;
    std::function<void()> on_refreshAllConfigurations;

    void refreshConfigurations(const Ids& ids) override {
        std::lock_guard<std::mutex> lock(testsupport::harnessMutex());
        if (on_refreshConfigurations) on_refreshConfigurations(ids);
    }
    void refreshAllConfigurations() override {
        std::lock_guard<std::mutex> lock(testsupport::harnessMutex());
        if (on_refreshAllConfigurations) on_refreshAllConfigurations();
    }
};

// A future that fails with `e`, its type kept.
template <class E>
::qor::tov::future<void> failedWith(const E& e) {
    return boost::make_exceptional_future<void>(boost::copy_exception(e));
}

}  // namespace telemetrytest
