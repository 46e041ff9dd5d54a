// Instance publishers and the delegator: what they send, the entities they make, and
// how closing and releasing them, or their delegator, ends the publisher.
#include <thread>

#include "support/PublisherFixture.h"

namespace pstest {
namespace {

using qor::tov::IllegalStateException;
using qor::tov::test::CapturedLogger;

// Each test gets a delegator from makePublisher, derives instance publishers from it with
// createInstancePublisher, and reads back what was sent with next(). The delegator and its
// instances draw on one sequence count that starts at 0, so the number on a sample also shows
// whether a refused publish before it used one up. Refusals are matched on exact exception type
// and text, in some tests also on the number of errors logged.
class InstancePublisherTest : public PublisherFixture {};

TEST_F(InstancePublisherTest, SendsTheCallersValueAndMakesCopiesOfItsOwn) {
    auto publisher = makePublisher("/instances");
    auto stored = filledValue(1);
    auto instance = publisher->createInstancePublisher(*stored);
    // The instance publisher already exists here. The comparisons with a new filledValue(1) below
    // would fail if it had kept a reference to the caller's object rather than its contents at
    // creation.
    stored->setComment("changed after creation");

    auto sent = filledValue(2);
    instance->publish(*sent, 1s);
    Sample sample = next();
    // The encoded entity is the last of the three frames; the assertion also keeps the index 2
    // below in range.
    ASSERT_EQ(sample.frames.size(), 3u);
    ValueImpl decoded;
    ASSERT_TRUE(decoded.fromByteArray(sample.frames[2]));
    EXPECT_TRUE(samples::sameFields<Value>(decoded, *sent));

    auto first = instance->createDataEntity();
    auto second = instance->createDataEntity();
    ASSERT_NE(first, second);
    EXPECT_TRUE(samples::sameFields<Value>(*first, *filledValue(1)));
    // A change to one copy must reach neither the copy made before it nor the stored value, from
    // which a third copy is made afterwards.
    first->setComment("changed copy");
    EXPECT_TRUE(samples::sameFields<Value>(*second, *filledValue(1)));
    EXPECT_TRUE(samples::sameFields<Value>(*instance->createDataEntity(), *filledValue(1)));
    EXPECT_EQ(instance->getTov(), tov);
}

TEST_F(InstancePublisherTest, DelegatorAndInstancesShareTopicAndSequence) {
    auto publisher = makePublisher("/shared");
    auto value = filledValue(1);
    auto one = publisher->createInstancePublisher(*value);
    auto two = publisher->createInstancePublisher(*value);
    publisher->publish(*value, 1s);
    one->publish(7.25, *value, 1s);
    two->publish(*value, 1s);
    publisher->publish(8.5, *value, 1s);
    // The publishes above map to numbers in call order: delegator 0, one 1, two 2, delegator 3.
    // Those numbered 1 and 3 passed a timestamp of their own; 7.25 and 8.5 are exact in binary, so
    // plain equality works.
    for (std::uint32_t seq = 0; seq < 4; ++seq) {
        Sample sample = next();
        EXPECT_EQ(sample.topic(), topicFrameOf("/shared"));
        EXPECT_EQ(sample.seq(), seq);
        if (seq == 1) {
            EXPECT_EQ(sample.header.sourcetimestamp(), 7.25);
        }
        if (seq == 3) {
            EXPECT_EQ(sample.header.sourcetimestamp(), 8.5);
        }
    }
}

TEST_F(InstancePublisherTest, ClosingOneInstanceLeavesTheOthersAndTheDelegator) {
    auto publisher = makePublisher("/one-closed");
    auto value = filledValue(1);
    auto closed = publisher->createInstancePublisher(*value);
    auto open = publisher->createInstancePublisher(*value);
    closed->close();
    // Closing twice is allowed: an exception here would fail the test.
    closed->close();
    // Capture starts after both closes, so the count of 3 below covers the refused calls: two
    // publish overloads and createDataEntity.
    CapturedLogger log("qes.tov.wob.publisher", log4cplus::ERROR_LOG_LEVEL);
    expectThrowsExactly<IllegalStateException>([&] { closed->publish(*value, 1s); }, "InstanceWobPublisher closed");
    expectThrowsExactly<IllegalStateException>([&] { closed->publish(1.0, *value, 1s); },
                                               "InstanceWobPublisher closed");
    expectThrowsExactly<IllegalStateException>([&] { closed->createDataEntity(); }, "InstanceWobPublisher closed");
    EXPECT_EQ(log->count(log4cplus::ERROR_LOG_LEVEL, "InstanceWobPublisher closed"), 3);
    EXPECT_EQ(closed->getTov(), tov);
    open->publish(*value, 1s);
    publisher->publish(*value, 1s);
    // The refused publishes took no number: the open instance sent 0 and the delegator 1.
    EXPECT_EQ(next().seq(), 0u);
    EXPECT_EQ(next().seq(), 1u);
}

TEST_F(InstancePublisherTest, ClosingTheDelegatorClosesEveryInstance) {
    auto publisher = makePublisher("/all-closed");
    auto value = filledValue(1);
    auto one = publisher->createInstancePublisher(*value);
    auto two = publisher->createInstancePublisher(*value);
    publisher->close();
    // The delegator object is still alive here, so it is close() that ends the instances, not its
    // destruction.
    for (auto* instance : {one.get(), two.get()}) {
        expectThrowsExactly<IllegalStateException>([&] { instance->publish(*value, 1s); },
                                                   "InstanceWobPublisher closed");
        expectThrowsExactly<IllegalStateException>([&] { instance->createDataEntity(); },
                                                   "InstanceWobPublisher closed");
        EXPECT_EQ(instance->getTov(), tov);
    }
    // The delegator refuses with a text of its own, unlike its instances.
    expectThrowsExactly<IllegalStateException>([&] { publisher->createInstancePublisher(*value); }, "Entity closed");
}

TEST_F(InstancePublisherTest, ForeignValueMakesNoInstancePublisher) {
    auto publisher = makePublisher("/foreign");
    // This type is accepted at compile time, so the refusal comes at run time, as an exception.
    samples::PlainOf<Value>::type foreign;
    CapturedLogger log("qes.tov.wob.publisher", log4cplus::ERROR_LOG_LEVEL);
    const std::string text = "data type for instance or value is incorrect. Not a Wob supported type";
    expectThrowsExactly<IllegalStateException>([&] { publisher->createInstancePublisher(foreign); }, text);
    EXPECT_EQ(log->count(log4cplus::ERROR_LOG_LEVEL, text), 1);
    auto value = filledValue(1);
    auto instance = publisher->createInstancePublisher(*value);
    instance->publish(*value, 1s);
    EXPECT_EQ(next().seq(), 0u);
    publisher->close();  // marks the one listed instance publisher, not the refused one
    expectThrowsExactly<IllegalStateException>([&] { instance->publish(*value, 1s); }, "InstanceWobPublisher closed");
}

TEST_F(InstancePublisherTest, InstancesKeepThePublisherRegisteredAfterTheDelegatorIsGone) {
    auto publisher = makePublisher("/outlived");
    auto value = filledValue(1);
    auto first = publisher->createInstancePublisher(*value);
    auto second = publisher->createInstancePublisher(*value);
    // Baseline taken while the delegator and both instances are alive.
    const auto registered = tov->registrationCount();
    publisher.reset();  // sends nothing: the instance publishers still hold the publisher
    first->publish(*value, 1s);
    EXPECT_EQ(next().seq(), 0u);
    first.reset();
    second->publish(*value, 1s);
    EXPECT_EQ(next().seq(), 1u);
    EXPECT_EQ(tov->registrationCount(), registered);
    second.reset();  // the last owner: the publisher unregisters from its destructor
    // The count may drop only some time after the reset, so it is polled. The loop ends at the
    // change or after 10 s, and the check below then decides, so a missing unregistration fails
    // instead of hanging. The expected drop is 1, although three handles shared the publisher.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (tov->registrationCount() == registered && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(tov->registrationCount(), registered - 1);
}

}  // namespace
}  // namespace pstest
