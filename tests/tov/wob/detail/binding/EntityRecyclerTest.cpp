// The entity recycler: an entity that nobody holds any more is filled again on the thread
// that took it, never one that someone still holds or may still reach (through a weak
// reference or its message), nor one grown too large; entities let go of on other
// threads come back, and those that come back after their recycler has gone are freed.
// What it keeps idle stays within its budget, measured in what the entities hold, and
// goes back to the heap when its last user goes or once it has lain idle a while.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "icdTypes/ConfigurationControl/binding/EntitySamples.h"
#include "support/AllocationCount.h"
#include "tov/wob/detail/binding/EntityRecycler.h"
#include "tov/wob/detail/rr/DecodedReply.h"
#include "wob.pb.h"

namespace {

namespace cc = qor::config::service::control;
namespace wire = ::generated::wob::qor::config::service::control;
using Value = cc::ConfigurationValue;
using ValueImpl = cc::wob::ConfigurationValueImpl;
using qor::tov::wob::detail::binding::EntityRecycler;
using Recycler = EntityRecycler<ValueImpl>;

std::string encodingOf(int seed) {
    ValueImpl value;
    samples::fill<Value>(value, seed);
    std::string bytes;
    value.toByteArray(bytes);
    return bytes;
}

// Takes an entity from this thread's recycler and decodes sample `seed` into it.
std::shared_ptr<ValueImpl> decoded(int seed) {
    const std::string bytes = encodingOf(seed);
    auto entity = Recycler::take();
    EXPECT_TRUE(entity->fromByteArray(bytes));
    return entity;
}

// Each test on a thread of its own, so that it starts with a recycler of its own.
template <class Body>
void onFreshThread(Body body) {
    std::thread(body).join();
}

bool holds(const ValueImpl& entity, int seed) {
    ValueImpl expected;
    samples::fill<Value>(expected, seed);
    return samples::sameFields<Value>(entity, expected);
}

TEST(EntityRecycler, AnEntityLetGoOfIsTheNextOneFilledAndFilledWhole) {
    onFreshThread([] {
        // A field the schema does not know (number 99) is kept with the entity; nothing of
        // it may be left over once the next sample, without it, is decoded in its place.
        const std::string withUnknown = encodingOf(1) + std::string("\x98\x06\x01", 3);
        auto first = Recycler::take();
        ASSERT_TRUE(first->fromByteArray(withUnknown));
        const ValueImpl* object = first.get();
        first.reset();
        const std::string next = encodingOf(2);
        auto second = Recycler::take();
        EXPECT_EQ(second.get(), object);
        ASSERT_TRUE(second->fromByteArray(next));
        std::string encoded;
        ASSERT_TRUE(second->toByteArray(encoded));
        EXPECT_EQ(encoded, next);
    });
}

// What may still be reached of an entity keeps it from being filled again.
TEST(EntityRecycler, AnEntityStillReachableIsNeverFilledAgain) {
    struct Case {
        const char* name;
        std::function<std::function<void()>(std::shared_ptr<ValueImpl>&)> keep;  // returns the check
    };
    const std::vector<Case> cases = {
        {"a shared reference",
         [](std::shared_ptr<ValueImpl>& entity) { return [held = entity] { EXPECT_TRUE(holds(*held, 1)); }; }},
        {"a weak reference",
         [](std::shared_ptr<ValueImpl>& entity) {
             return [weak = std::weak_ptr<ValueImpl>(entity)] {
                 // Its control block lives on: a new entity built in its place would
                 // revive it.
                 EXPECT_TRUE(weak.expired());
                 EXPECT_EQ(weak.lock(), nullptr);
             };
         }},
        {"its message",
         [](std::shared_ptr<ValueImpl>& entity) {
             return [message = entity->m_message, before = entity->m_message->SerializeAsString()] {
                 EXPECT_EQ(message->SerializeAsString(), before);
             };
         }},
    };
    for (const auto& c : cases) {
        onFreshThread([&] {
            SCOPED_TRACE(c.name);
            auto entity = decoded(1);
            auto check = c.keep(entity);
            entity.reset();
            // The first take after it would have found it come back (nothing else has).
            std::vector<std::shared_ptr<ValueImpl>> later;
            for (int seed = 2; seed < 6; ++seed) later.push_back(decoded(seed));
            check();
            for (std::size_t i = 0; i < later.size(); ++i) EXPECT_TRUE(holds(*later[i], static_cast<int>(i) + 2));
        });
    }
}

// Judged by what it holds when it comes back, whoever filled it: a new entity is empty
// before it is filled; one that came back still holds its last sample.
TEST(EntityRecycler, OneThatHoldsMoreThanTheCapIsNotKept) {
    struct Case {
        const char* name;
        std::size_t grownBy;  // text added to a decoded sample by the application
        bool kept;
    };
    for (const Case& c : {Case{"as decoded", 0, true}, Case{"grown within the cap", Recycler::kMaxBytes / 4, true},
                          Case{"grown past the cap", Recycler::kMaxBytes, false}})
        onFreshThread([&c] {
            SCOPED_TRACE(c.name);
            auto entity = decoded(1);
            if (c.grownBy > 0) entity->setComment(std::string(c.grownBy, 'g'));
            entity.reset();
            EXPECT_EQ(Recycler::take()->m_message->ByteSizeLong() != 0, c.kept);
        });
}

TEST(EntityRecycler, EntitiesLetGoOfOnAnotherThreadComeBack) {
    onFreshThread([] {
        auto entity = decoded(1);
        const ValueImpl* object = entity.get();
        std::thread([held = std::move(entity)]() mutable { held.reset(); }).join();
        EXPECT_EQ(decoded(2).get(), object);
    });
}

// Its thread's recycler is gone by then: the entity is freed (leak and use-after-free
// checks of the sanitizer builds watch this), and its holder never noticed.
TEST(EntityRecycler, EntitiesOutlivingTheirThreadAreFreedWhenLetGoOf) {
    std::shared_ptr<ValueImpl> survivor;
    std::thread([&] {
        survivor = decoded(1);
        auto idle = decoded(2);  // one idle entity for the ending thread to free
    }).join();
    EXPECT_TRUE(holds(*survivor, 1));
    survivor.reset();
}

// ---- what it keeps ----------------------------------------------------------------------

// An encoding of a ConfigurationValue whose field `field` (0 to 5: its six texts) carries
// `text`, the others a few bytes.
std::string valueWithText(int field, const std::string& text) {
    wire::ConfigurationValue value;
    std::string* texts[] = {value.mutable_metadatainstance(), value.mutable_metadatainstancetype(),
                            value.mutable_attributename(),    value.mutable_attributevalue(),
                            value.mutable_attributefile(),    value.mutable_comment()};
    for (std::string* t : texts) *t = "v";
    *texts[field] = text;
    value.set_metadatainstanceversion(1);
    value.set_attributetype(::generated::wob::qor::common::INTEGER);
    return value.SerializePartialAsString();
}

// A ConfigurationClass with `attributes` attributes: small encoding, large decoded entity.
std::string classWithAttributes(int attributes) {
    wire::ConfigurationClass cls;
    cls.set_name("c");
    cls.set_parent("p");
    for (int i = 0; i < attributes; ++i) {
        auto* attribute = cls.add_attributes();
        attribute->set_attributename("a" + std::to_string(i));
        attribute->set_metadataclass("m");
        attribute->set_attributetype(::generated::wob::qor::common::INTEGER);
        attribute->set_complextype("");
    }
    return cls.SerializePartialAsString();
}

template <class User>
auto decodedFrom(User& user, const std::string& bytes) {
    auto entity = user.take();
    EXPECT_TRUE(entity->fromByteArray(bytes));
    return entity;
}

template <class Entities>
void letGo(Entities& held) {
    Entities().swap(held);
}

// The cases that kept far more than the budget: each lets go of everything it took and
// then, while its share is still held, has what the recycler of its type counts as kept
// checked, and what the heap still holds for it.
TEST(EntityRecycler, WhatItKeepsStaysWithinTheBudget) {
    using Values = std::vector<std::shared_ptr<ValueImpl>>;
    using Check = std::function<void(std::size_t kept)>;
    struct Case {
        const char* name;
        std::function<void(const Check&)> run;
    };
    const std::string sample = encodingOf(1);
    const std::vector<Case> cases = {
        {"samples that the application grew by 256 KiB each",
         [&](const Check& check) {
             Recycler::User user;
             Values held;
             for (int i = 0; i < 32; ++i) held.push_back(decodedFrom(user, sample));
             for (auto& entity : held) entity->setAttributeValue(std::string(256 << 10, 'a'));
             letGo(held);
             check(Recycler::keptBytes());
         }},
        {"samples grown by 64 KiB, then as many plain samples decoded in their place",
         [&](const Check& check) {
             Recycler::User user;
             Values held;
             for (int i = 0; i < 64; ++i) held.push_back(decodedFrom(user, sample));
             for (auto& entity : held) entity->setAttributeValue(std::string(64 << 10, 'a'));
             letGo(held);
             for (int i = 0; i < 64; ++i) held.push_back(decodedFrom(user, sample));
             letGo(held);
             check(Recycler::keptBytes());
         }},
        {"results that the application grew, from the thread's own share (a client's executor)",
         [&](const Check& check) {
             using Impl = cc::wob::MetadataClassImpl;
             std::vector<std::shared_ptr<Impl>> held;
             for (int i = 0; i < 32; ++i) {
                 held.push_back(EntityRecycler<Impl>::take());
                 samples::fill<cc::MetadataClass>(*held.back(), i);
             }
             for (auto& entity : held) entity->setParent(std::string(256 << 10, 'p'));
             letGo(held);
             check(EntityRecycler<Impl>::keptBytes());
         }},
        {"a burst held, then let go of on another thread",
         [&](const Check& check) {
             Recycler::User user;
             Values held;
             for (int i = 0; i < 6000; ++i) held.push_back(decodedFrom(user, sample));
             std::thread([&held] { letGo(held); }).join();
             check(Recycler::keptBytes());
         }},
        {"entities decoded from small encodings of many attributes",
         [&](const Check& check) {
             using Impl = cc::wob::ConfigurationClassImpl;
             EntityRecycler<Impl>::User user;
             const std::string bytes = classWithAttributes(300);
             std::vector<std::shared_ptr<Impl>> held;
             for (int i = 0; i < 100; ++i) held.push_back(decodedFrom(user, bytes));
             letGo(held);
             check(EntityRecycler<Impl>::keptBytes());
         }},
        {"encodings within the cap whose large text moves to another field each round",
         [&](const Check& check) {
             Recycler::User user;
             const std::string text(Recycler::kMaxBytes - 200, 't');
             for (int round = 0; round < 6; ++round) {
                 Values held;
                 for (int i = 0; i < 150; ++i) held.push_back(decodedFrom(user, valueWithText(round, text)));
             }
             check(Recycler::keptBytes());
         }},
    };
    for (const Case& c : cases)
        onFreshThread([&c] {
            SCOPED_TRACE(c.name);
            const long before = liveBytes();
            c.run([before](std::size_t kept) {
                EXPECT_LE(kept, Recycler::kMaxIdleBytes);
                // What the heap holds for the case: the recycler's entities, with what the
                // allocator rounds up and what protobuf does not count (a fifth or so more
                // for small entities), the recycler itself and a few bytes of the case's own.
                EXPECT_LE(liveBytes() - before, static_cast<long>(Recycler::kMaxIdleBytes * 3 / 2));
            });
        });
}

// When the last share goes, on its thread or another, nothing stays but what the
// application still holds, and that goes when it lets go of it.
TEST(EntityRecycler, WhatItKeepsGoesWithItsLastUser) {
    for (const bool elsewhere : {false, true})
        onFreshThread([elsewhere] {
            SCOPED_TRACE(elsewhere ? "last share given up on another thread" : "on its own thread");
            const long before = liveBytes();
            {
                const std::string sample = encodingOf(1);
                auto first = std::make_unique<Recycler::User>();
                Recycler::User second;
                std::vector<std::shared_ptr<ValueImpl>> held;
                for (int i = 0; i < 100; ++i) held.push_back(decodedFrom(i % 2 ? *first : second, sample));
                auto survivor = held.back();
                held.clear();
                // One more take moves what came back to the thread's own list: what the
                // last share frees is on both lists.
                decodedFrom(*first, sample).reset();
                ASSERT_GT(Recycler::keptBytes(), 0u);
                second.reset();  // one share is left: nothing goes yet
                ASSERT_GT(Recycler::keptBytes(), 0u);
                if (elsewhere)
                    std::thread([&first] { first.reset(); }).join();
                else
                    first.reset();
                EXPECT_EQ(Recycler::keptBytes(), 0u);
                EXPECT_TRUE(holds(*survivor, 1));
            }
            // All but the thread's note of where its recycler was (a weak reference).
            EXPECT_LE(liveBytes() - before, 64);
        });
}

// A clock that the test moves.
struct TestClock {
    static std::chrono::nanoseconds now() noexcept { return std::chrono::nanoseconds(ticks.load()); }
    static void advance(std::chrono::nanoseconds by) { ticks += by.count(); }
    static inline std::atomic<std::int64_t> ticks{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
};

// Idle entities that the thread has not needed for a while go back to the heap when it
// next takes one; what comes back after the thread has taken none for a while, at once.
TEST(EntityRecycler, WhatLiesIdleAWhileGoesBackToTheHeap) {
    using Aging = EntityRecycler<ValueImpl, TestClock>;
    onFreshThread([] {
        const std::string sample = encodingOf(1);
        Aging::User user;
        std::vector<std::shared_ptr<ValueImpl>> held;
        for (int i = 0; i < 40; ++i) held.push_back(decodedFrom(user, sample));
        held.clear();
        const std::size_t burst = Aging::keptBytes();
        ASSERT_GT(burst, 0u);
        // One sample at a time from then on, for two ages: the rest of the burst lay idle.
        for (int age = 0; age < 3; ++age) {
            decodedFrom(user, sample).reset();
            TestClock::advance(Aging::kMaxIdleAge);
        }
        decodedFrom(user, sample).reset();
        EXPECT_LE(Aging::keptBytes(), burst / 10);

        auto late = decodedFrom(user, sample);
        TestClock::advance(Aging::kMaxIdleAge + std::chrono::milliseconds(1));
        const std::size_t before = Aging::keptBytes();
        late.reset();
        EXPECT_EQ(Aging::keptBytes(), before);
    });
}

// A decoded reply that holds more than the cap beyond its object is kept without it: the
// object (its block is what spares a reply's allocations) stays for the next reply.
TEST(EntityRecycler, ADecodedReplyComesBackTrimmed) {
    using Reply = wire::ConfigurationServiceControl_Reply;
    using Decoded = qor::tov::wob::detail::rr::detail::DecodedReply<Reply>;
    onFreshThread([] {
        Reply reply;
        reply.mutable_header()->set_code(qor::tov::wob::rr::COMPLETED);
        auto* retval = reply.mutable_data()->mutable_getmetadataclass()->mutable_retval();
        retval->set_name("c");
        retval->set_parent(std::string(64 << 10, 'p'));
        retval->set_generictype(::generated::wob::qor::common::INTEGER);
        const std::string bytes = reply.SerializePartialAsString();
        const zmq::message_t frame(bytes.data(), bytes.size());
        EntityRecycler<Decoded>::User user;
        auto entity = user.take();
        ASSERT_TRUE(entity->decode(frame));
        ASSERT_GT(entity->heldBytes(), EntityRecycler<Decoded>::kMaxBytes);
        entity.reset();
        EXPECT_GT(EntityRecycler<Decoded>::keptBytes(), sizeof(Decoded));
        EXPECT_LT(EntityRecycler<Decoded>::keptBytes(), sizeof(Decoded) + EntityRecycler<Decoded>::kMaxBytes);
        entity = user.take();
        EXPECT_EQ(entity->heldBytes(), 0u);
        ASSERT_TRUE(entity->decode(frame));
        EXPECT_EQ(entity->reply().data().getmetadataclass().retval().parent().size(), std::size_t{64 << 10});
    });
}

}  // namespace
