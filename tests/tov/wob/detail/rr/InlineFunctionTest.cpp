// The move-only callable that the client's road hands between threads: kept in place
// when small, on the heap when large, destroyed exactly once either way.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "tov/wob/detail/rr/InlineFunction.h"

namespace {

using qor::tov::wob::detail::rr::detail::InlineFunction;
using Function = InlineFunction<std::string(std::string&&, int), 32>;

// Counts the live copies of a callable's state and appends the arguments it is given.
template <std::size_t Padding>
struct Recorder {
    std::shared_ptr<int> alive;
    std::array<char, Padding> padding{};
    std::string operator()(std::string&& text, int n) { return std::move(text) + std::to_string(n); }
};

template <std::size_t Padding>
void callsMovesAndDestroysOnce() {
    auto alive = std::make_shared<int>(0);
    {
        Function f(Recorder<Padding>{alive});
        EXPECT_EQ(alive.use_count(), 2);  // the one held, no copy left behind
        Function moved(std::move(f));
        EXPECT_FALSE(f);
        ASSERT_TRUE(moved);
        EXPECT_EQ(alive.use_count(), 2);
        EXPECT_EQ(moved("call ", 7), "call 7");
        Function assigned;
        assigned = std::move(moved);
        EXPECT_FALSE(moved);
        EXPECT_EQ(assigned("again ", 8), "again 8");
        EXPECT_EQ(alive.use_count(), 2);
    }
    EXPECT_EQ(alive.use_count(), 1);
}

TEST(InlineFunctionTest, SmallAndLargeCallablesAreCalledMovedAndDestroyedOnce) {
    static_assert(Function::fitsInline<Recorder<8>>());
    static_assert(!Function::fitsInline<Recorder<64>>());
    {
        SCOPED_TRACE("in place");
        callsMovesAndDestroysOnce<8>();
    }
    {
        SCOPED_TRACE("on the heap");
        callsMovesAndDestroysOnce<64>();
    }
}

// A callable that may throw while moved cannot be kept in place: moving the function
// must never throw, so it goes to the heap however small it is.
TEST(InlineFunctionTest, ACallableThatMayThrowWhenMovedGoesToTheHeap) {
    struct MayThrow {
        MayThrow() = default;
        MayThrow(MayThrow&&) noexcept(false) {}
        std::string operator()(std::string&& text, int) { return std::move(text); }
    };
    static_assert(!Function::fitsInline<MayThrow>());
    Function f{MayThrow{}};
    Function moved(std::move(f));
    EXPECT_EQ(moved("kept", 0), "kept");
}

}  // namespace
