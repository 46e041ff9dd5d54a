// The engine and the most-recent-value store over every configuration-control entity
// type and its binding.
#include <gtest/gtest.h>

#include "icdTypes/ConfigurationControl/src/ConfigurationControlTable.h"
#include "icdTypes/ConfigurationControl/wob/ConfigurationControlWobImpl.h"
#include "qor/tov/util/TovUtil.h"
#include "tov/ps/queue/MapMrvSubscriber.h"
#include "tov/ps/queue/QueuedSubscriber.h"

namespace {

using namespace qor::tov::ps;
using std::chrono::milliseconds;

// Each entity type goes through one engine and one most-recent-value store, with every count
// derived from three samples. None has a key, so the three belong to a single stream.
template <class T, class ST>
void smoke() {
    // No QoS and the largest 32-bit int for both limits: neither age nor queue size can drop a
    // sample here.
    auto engine = std::make_shared<queue::detail::QueuedSubscriberImpl<T, ST>>(
        std::vector<std::shared_ptr<qos::QoS>>{}, 2147483647, 2147483647);
    const long now = qor::tov::util::currentTimeMillis();
    auto entity = engine->createDataEntity();
    ASSERT_NE(dynamic_cast<ST*>(entity.get()), nullptr);
    for (int i = 0; i < 3; ++i) engine->newData(std::make_unique<ST>(), qor::tov::util::timestampToDouble(now), 1, now);

    // This takes the first sample, the INSTANCE_CREATED one. The two left are INSTANCE_UPDATED,
    // which the next filter asks for.
    EXPECT_EQ(engine->read(1).size(), 1u);
    std::vector<std::shared_ptr<DataEvent<T>>> events;
    EXPECT_EQ(engine->readDataEvents(DataEventFilter<T>(nullptr, ALIVE, {INSTANCE_UPDATED}), events, 1, milliseconds(0)),
              1u);
    ST out;
    EXPECT_FALSE(engine->readInstance(*entity, out));  // no entity type has a key
    // The third sample is the last one queued, so the second loan finds nothing.
    EXPECT_TRUE(engine->loanedRead());
    EXPECT_FALSE(engine->loanedRead());

    queue::MapMrvSubscriber<T, ST> store;
    store.newData(std::make_unique<ST>());
    store.newData(std::make_unique<ST>());
    // Two samples went in, yet one comes out: without a key the later one replaces the earlier.
    EXPECT_EQ(store.readMostRecent(milliseconds(0)).size(), 1u);
}

#define QUEUE_ENTITY_SMOKE(Name, TypeHash)                                                         \
    TEST(AllEntitiesTest, Name) {                                                                  \
        smoke<qor::config::service::control::Name, qor::config::service::control::wob::Name##Impl>(); \
    }
TOV_CC_ENTITIES(QUEUE_ENTITY_SMOKE)
#undef QUEUE_ENTITY_SMOKE

}  // namespace
