// The entity recycler: an entity that nobody holds any more is filled again on the thread
// that took it, never one that someone still holds or may still reach (through a weak
// reference or its message), nor one grown too large; entities let go of on other
// threads come back, and those that come back after their thread has ended are freed.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "icdTypes/ConfigurationControl/binding/EntitySamples.h"
#include "tov/wob/detail/binding/EntityRecycler.h"

namespace {

namespace cc = qor::config::service::control;
using Value = cc::ConfigurationValue;
using ValueImpl = cc::wob::ConfigurationValueImpl;
using Recycler = qor::tov::wob::detail::binding::EntityRecycler<ValueImpl>;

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
    auto entity = Recycler::take(bytes.size());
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
        auto first = Recycler::take(withUnknown.size());
        ASSERT_TRUE(first->fromByteArray(withUnknown));
        const ValueImpl* object = first.get();
        first.reset();
        const std::string next = encodingOf(2);
        auto second = Recycler::take(next.size());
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

// A new entity is empty before it is filled; one that came back still holds its last sample.
TEST(EntityRecycler, OneThatHeldALargeEncodingIsNotKept) {
    for (const std::size_t bytes : {Recycler::kMaxBytes, Recycler::kMaxBytes + 1})
        onFreshThread([bytes] {
            auto entity = Recycler::take(bytes);
            ASSERT_TRUE(entity->fromByteArray(encodingOf(1)));
            entity.reset();
            EXPECT_EQ(Recycler::take(1)->m_message->ByteSizeLong() == 0, bytes > Recycler::kMaxBytes) << bytes;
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

}  // namespace
