// Utilities of the middleware core stand-in.
#include <gtest/gtest.h>

#include <limits>

#include "qor/tov/util/TovUtil.h"

namespace {

namespace util = qor::tov::util;

// Pins down the edge results of independent helpers: property parsing, the choice of a reply time,
// timestamp conversion, hashing, hex text and UUIDs. The tests share no state and can run in any
// order.
TEST(Util, LongPropertyFallsBackOnAbsentOrMalformedText) {
    qor::tov::Tov::Properties properties{{"n", "42"}, {"neg", "-3"}, {"bad", "4x"}, {"empty", ""}};
    EXPECT_EQ(util::getLongProperty(properties, "n", 0), 42);
    EXPECT_EQ(util::getLongProperty(properties, "neg", 0), -3);
    // The text starts with a valid number, but the trailing letter voids all of it: the result is
    // 7, not 4.
    EXPECT_EQ(util::getLongProperty(properties, "bad", 7), 7);
    EXPECT_EQ(util::getLongProperty(properties, "empty", 7), 7);
    EXPECT_EQ(util::getLongProperty(properties, "absent", 9), 9);
}

TEST(Util, ReplyTimeOfTheLastReplyTimeInTheList) {
    using qor::tov::rr::qos::ReplyTime;
    EXPECT_EQ(util::getReplyTimeQoS({}), 2147483647);
    EXPECT_EQ(util::getReplyTimeQoS({std::make_shared<ReplyTime>(std::chrono::milliseconds(10)),
                                     std::make_shared<ReplyTime>(std::chrono::milliseconds(250))}),
              250);
    // A time beyond the 32-bit limit is clamped to the same value that an empty list gives.
    EXPECT_EQ(util::getReplyTimeQoS({std::make_shared<ReplyTime>(std::chrono::milliseconds::max())}), 2147483647);
}

TEST(Util, TimestampsSaturate) {
    EXPECT_DOUBLE_EQ(util::timestampToDouble(1500), 1.5);
    EXPECT_EQ(util::timestampFromDouble(1.5), 1500);
    // Converting an out-of-range double to an integer is undefined in C++, so the limits must be
    // applied before the cast.
    EXPECT_EQ(util::timestampFromDouble(1e300), std::numeric_limits<long>::max());
    EXPECT_EQ(util::timestampFromDouble(-1e300), std::numeric_limits<long>::min());
    EXPECT_EQ(util::timestampFromDouble(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(Util, TopicHashIsStableAndHexIsLowerCase) {
    EXPECT_EQ(util::topicNameHash("/topic"), util::topicNameHash(std::string("/topic")));
    EXPECT_NE(util::topicNameHash("/a"), util::topicNameHash("/b"));
    // The first byte needs its leading zero, and the second is negative where char is signed.
    EXPECT_EQ(util::hexStr(std::string("\x01\xab", 2)), "01ab");
    EXPECT_EQ(util::newUUID().size(), 36u);
    EXPECT_NE(util::newUUID(), util::newUUID());
}

}  // namespace
