#pragma once
// What the service implementations of the server fuzz targets do, whatever their
// interface. An operation's outcome is chosen by its first argument (first byte of a
// text, value of a number), so that the fuzzer reaches every kind of outcome through the
// request bytes alone: a result, the declared exception, a middleware exception, a
// standard exception, a foreign object, an empty entity and, for an asynchronous
// service, a synchronous throw and a future without a shared state.
#include <boost/thread/future.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "qor/tov/future.h"
#include "tov/TovException.h"

namespace fuzzsupport {

enum class Outcome { Value, Declared, TovFailure, StdFailure, ForeignFailure, NoEntity, SyncThrow, NoFuture };
constexpr int kOutcomes = 8;

inline Outcome outcomeOf(const std::string& text) {
    return text.empty() ? Outcome::Value : static_cast<Outcome>(static_cast<unsigned char>(text[0]) % kOutcomes);
}
inline Outcome outcomeOf(unsigned int value) { return static_cast<Outcome>(value % kOutcomes); }
inline Outcome outcomeOf() { return Outcome::Value; }
template <class A, class B>
Outcome outcomeOf(const A& first, const B& second) {
    (void)outcomeOf(second);
    return outcomeOf(first);
}

// A complete result of each kind; an interface with entity results adds their kind.
template <class R>
struct Results;
template <>
struct Results<bool> {
    static bool make() { return true; }
};
template <>
struct Results<unsigned int> {
    static unsigned int make() { return 4294967295u; }
};
template <>
struct Results<void> {
    static void make() {}
};

// The declared exception of an operation, or NoDeclared when it declares none.
struct NoDeclared {};
template <class Declared>
struct Declarations {
    static Declared make() { return Declared("declared failure"); }
};

// What a synchronous implementation does for `outcome`; the asynchronous one's own
// two outcomes count as results here.
template <class R, class Declared>
R act(Outcome outcome) {
    switch (outcome) {
        case Outcome::Declared:
            if constexpr (!std::is_same_v<Declared, NoDeclared>) throw Declarations<Declared>::make();
            break;
        case Outcome::TovFailure:
            throw ::qor::tov::TovException("middleware failure");
        case Outcome::StdFailure:
            throw std::runtime_error("standard failure");
        case Outcome::ForeignFailure:
            throw 42;
        case Outcome::NoEntity:
            if constexpr (!std::is_same_v<R, bool> && !std::is_same_v<R, unsigned int>) return R();
            break;
        default:
            break;
    }
    return Results<R>::make();
}

template <class R, class Declared>
::qor::tov::future<R> actAsync(Outcome outcome) {
    switch (outcome) {
        case Outcome::SyncThrow:
            throw std::logic_error("thrown before any future");
        case Outcome::NoFuture:
            return {};
        default:
            break;
    }
    try {
        if constexpr (std::is_void_v<R>) {
            act<R, Declared>(outcome);
            return boost::make_ready_future();
        } else {
            return boost::make_ready_future(act<R, Declared>(outcome));
        }
    } catch (...) {
        return boost::make_exceptional_future<R>(boost::exception_ptr(std::current_exception()));
    }
}

}  // namespace fuzzsupport
