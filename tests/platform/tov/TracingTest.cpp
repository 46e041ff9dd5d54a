// The stand-in tracing functions: off by default, W3C text contexts, parents kept.
#include <gtest/gtest.h>

#include <cctype>

#include "opentelemetry/trace/noop.h"
#include "qor/tov/util/tracing/Tracing.h"

namespace {

namespace tracing = qor::tov::util::tracing;

struct TracingOn : ::testing::Test {
    void SetUp() override { tracing::setTracingEnabled(true); }
    void TearDown() override { tracing::setTracingEnabled(false); }
};

TEST(Tracing, OffGivesNoSpanAndNoContext) {
    auto span = tracing::startSpan("Component", "op", {}, false);
    EXPECT_EQ(span, nullptr);
    // A null span is valid input here and gives empty text.
    EXPECT_EQ(tracing::serializeSpan(span), "");
}

TEST_F(TracingOn, ClientContextReachesTheServerSpan) {
    auto client = tracing::startSpan("ConfigurationServiceControl", "getMetadataClass",
                                      {{"rpc.system.name", "grpc"}}, false);
    ASSERT_NE(client, nullptr);
    const std::string context = tracing::serializeSpan(client);
    // "00-<32 hex>-<16 hex>-01"
    ASSERT_EQ(context.size(), 55u) << context;
    // The offsets follow from the layout: trace id at 3 to 34, a dash at 35, span id at 36 to 51,
    // and the last three characters from 52.
    EXPECT_EQ(context.substr(0, 3), "00-");
    EXPECT_EQ(context.substr(35, 1), "-");
    EXPECT_EQ(context.substr(52), "-01");
    for (std::size_t i : {3u, 20u, 34u, 36u, 51u})
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(context[i])) && !std::isupper(context[i])) << context;

    auto server = tracing::createSpan("ConfigurationServiceControl", "ConfigurationServiceControl::getMetadataClass",
                                      context, tracing::SpanKind::SERVER);
    const auto* record = tracing::recordOf(server);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->name, "ConfigurationServiceControl::getMetadataClass");
    EXPECT_EQ(record->parentContext, context);
    // Same trace, new span.
    const std::string serverContext = tracing::serializeSpan(server);
    // The first 35 characters hold the version and the trace id, so the difference required next
    // must come from the rest.
    EXPECT_EQ(serverContext.substr(0, 35), context.substr(0, 35));
    EXPECT_NE(serverContext, context);
    server->End();
    EXPECT_TRUE(record->ended);
}

TEST_F(TracingOn, MalformedParentStartsANewTrace) {
    // The last text has the full 55 characters, so its length alone cannot be the reason for
    // refusing it.
    for (const char* bad : {"", "00-zz", "01-00000000000000000000000000000000-0000000000000000-01"}) {
        auto span = tracing::createSpan("C", "C::op", bad, tracing::SpanKind::SERVER);
        ASSERT_NE(tracing::recordOf(span), nullptr);
        EXPECT_EQ(tracing::recordOf(span)->parentContext, "") << bad;
    }
}

TEST(Tracing, ActivateMakesTheSpanCurrentOnThisThreadOnly) {
    auto& manager = tracing::ScopeManagerFactory::getScopeManager();
    // Activation needs only a span object, so this runs with tracing off.
    std::shared_ptr<tracing::Span> span = std::make_shared<opentelemetry::trace::NoopSpan>();
    auto active = manager.activate(span);
    EXPECT_EQ(active, span);
    EXPECT_EQ(tracing::ThreadLocalScopeManager::m_activeSpan, span);
}

}  // namespace
