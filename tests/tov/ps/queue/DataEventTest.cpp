// Data events, instance queues, loaned samples and the entity casts.
#include <gtest/gtest.h>

#include "QueueTestSupport.h"
#include "tov/ps/queue/DataEventImpl.h"
#include "tov/ps/queue/NoopLoanedDataEntityImpl.h"
#include "tov/ps/queue/detail/EntityCast.h"

namespace queue_test {
namespace {

using namespace qor::tov::ps;
using queue::DataEventImpl;
using queue::InstanceQueue;
using KeyedEvent = DataEventImpl<Keyed, KeyedImpl>;

// Builds an event without an instance queue, as the keyless stream has. `state` becomes the saved
// instance state, and the source time is fixed at 1.5.
std::shared_ptr<DataEventImpl<Sample, SampleImpl>> event(bool valid, bool withData,
                                                          std::optional<InstanceState> state = std::nullopt) {
    std::unique_ptr<Sample> data;
    if (withData) data = std::make_unique<SampleImpl>(1);
    return std::make_shared<DataEventImpl<Sample, SampleImpl>>(std::move(data), 1.5, valid, state, INSTANCE_CREATED,
                                                               nullptr);
}

TEST(DataEventTest, ValidDataNeedsFlagAndData) {
    struct Case {
        bool valid, withData, expected;
    };
    // The flag alone or the data alone is not enough: only the first of the four combinations
    // counts as valid.
    for (const Case& c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false},
                          Case{false, false, false}}) {
        EXPECT_EQ(event(c.valid, c.withData)->hasValidData(), c.expected) << c.valid << c.withData;
    }
}

TEST(DataEventTest, GetDataIsTheEventsOwnPointer) {
    auto e = event(true, true);
    // Equal addresses show that getData returns a reference to the pointer the event holds, not a
    // copy of it.
    EXPECT_EQ(&e->getData(), &e->getData());
    EXPECT_EQ(e->getData()->getValue(), 1);
    EXPECT_DOUBLE_EQ(e->getSourceTimestamp(), 1.5);
    EXPECT_EQ(e->getInstanceEvent(), INSTANCE_CREATED);
    EXPECT_EQ(event(false, false)->getData(), nullptr);
}

TEST(DataEventTest, StateWithoutInstanceQueueIsTheSavedOneOrNotAlive) {
    EXPECT_EQ(event(true, true)->getInstanceState(), NOT_ALIVE);
    EXPECT_EQ(event(true, true, ALIVE)->getInstanceState(), ALIVE);
}

TEST(DataEventTest, KeylessRemoveFromInstanceQueueChangesNothing) {
    auto e = event(true, true);
    // With no instance queue there is no state to take over, so nothing is saved either.
    e->removeFromInstanceQueue();
    EXPECT_FALSE(e->savedInstanceState);
    EXPECT_FALSE(e->instanceQueuePosition);
}

TEST(DataEventTest, LiveInstanceQueueDecidesStateUntilItIsGone) {
    // The second argument is the queue's alive value; 0 reads as NOT_ALIVE, and a non-zero value
    // such as 3 as ALIVE.
    auto instance = std::make_shared<InstanceQueue<Keyed, KeyedImpl>>(5, 0, std::make_unique<KeyedImpl>("k", 0));
    auto e = std::make_shared<KeyedEvent>(std::make_unique<KeyedImpl>("k", 1), 0, true, ALIVE, INSTANCE_CREATED, instance);
    // The event was built with ALIVE saved, but the live queue's 0 overrides it.
    EXPECT_EQ(e->getInstanceState(), NOT_ALIVE);
    instance->alive = 3;
    EXPECT_EQ(e->getInstanceState(), ALIVE);
    // Back to 0 before the release, so that the queue's last answer would be NOT_ALIVE: the ALIVE
    // below can then come only from the saved state. The release also shows that an event does not
    // keep its queue alive.
    instance->alive = 0;
    instance.reset();
    EXPECT_EQ(e->getInstanceState(), ALIVE);  // the saved state, now that the queue is gone
}

TEST(DataEventTest, RemoveFromInstanceQueueUnlinksOnceAndSavesStateOnlyWhenNoneSaved) {
    auto instance = std::make_shared<InstanceQueue<Keyed, KeyedImpl>>(5, 1, std::make_unique<KeyedImpl>("k", 0));
    auto link = [&](std::optional<InstanceState> saved) {
        auto e = std::make_shared<KeyedEvent>(std::make_unique<KeyedImpl>("k", 1), 0, true, saved, INSTANCE_CREATED,
                                              instance);
        // The iterator returned by insert is the event's place in the list.
        // removeFromInstanceQueue needs it to unlink the event, and its absence marks the event as
        // not linked.
        e->instanceQueuePosition = instance->events.insert(instance->events.end(), e);
        return e;
    };
    auto unsaved = link(std::nullopt);
    auto saved = link(NOT_ALIVE);
    ASSERT_EQ(instance->events.size(), 2u);

    // The queue's alive value is 1, so ALIVE is saved. The position is cleared too, which makes
    // the second call below harmless: `saved` stays in the list.
    unsaved->removeFromInstanceQueue();
    EXPECT_EQ(instance->events.size(), 1u);
    EXPECT_EQ(unsaved->savedInstanceState, ALIVE);
    EXPECT_FALSE(unsaved->instanceQueuePosition);
    unsaved->removeFromInstanceQueue();
    EXPECT_EQ(instance->events.size(), 1u);

    // The queue is alive, yet the NOT_ALIVE already saved is not overwritten.
    saved->removeFromInstanceQueue();
    EXPECT_TRUE(instance->events.empty());
    EXPECT_EQ(saved->savedInstanceState, NOT_ALIVE);
    // The link stays: the live queue still decides.
    EXPECT_EQ(saved->getInstanceState(), ALIVE);
}

TEST(DataEventTest, LoanedSampleSurvivesClose) {
    auto sample = std::make_shared<SampleImpl>(4);
    queue::NoopLoanedDataEntityImpl<Sample, SampleImpl> loan(sample);
    // Closing the loan gives nothing back: the same object stays readable through it afterwards.
    loan.close();
    EXPECT_EQ(&loan.getData(), sample.get());
    EXPECT_EQ(loan.getData().getValue(), 4);
}

TEST(EntityCastTest, BindingPassesForeignImplementationIsRefused) {
    SampleImpl impl(3);
    ForeignSample foreign;
    // The extra parentheses keep the macro from splitting its arguments at the comma between the
    // template arguments.
    EXPECT_EQ((&queue::detail::obtainImpl<Sample, SampleImpl>(impl)), &impl);
    EXPECT_EQ((&queue::detail::obtainNonConstImpl<Sample, SampleImpl>(impl)), &impl);
    try {
        queue::detail::obtainImpl<Sample, SampleImpl>(foreign);
        FAIL();
    } catch (const qor::tov::IllegalStateException& e) {
        // The two casts differ in their text, Tov here and DDS below. The engine tests rely on
        // that to tell whether the instance or the output entity was refused.
        EXPECT_STREQ(e.what(), "data type for instance or value is incorrect. Not a Tov supported type");
    }
    try {
        queue::detail::obtainNonConstImpl<Sample, SampleImpl>(foreign);
        FAIL();
    } catch (const qor::tov::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "data type for instance or value is incorrect. Not a DDS supported type");
    }
}

}  // namespace
}  // namespace queue_test
