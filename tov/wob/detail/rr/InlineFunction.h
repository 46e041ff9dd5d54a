#pragma once
// A move-only callable that keeps callables of up to `Size` bytes in place, without an
// allocation of its own (larger ones, or ones that may throw when moved, go to the heap).
// The client's road hands one to another thread per call: a queued continuation, the
// handler of a call in flight.
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace qor::tov::wob::detail::rr::detail {

template <class Signature, std::size_t Size>
class InlineFunction;

template <class R, class... Args, std::size_t Size>
class InlineFunction<R(Args...), Size> {
public:
    InlineFunction() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, InlineFunction>>>
    explicit InlineFunction(F&& f) {
        using Fn = std::decay_t<F>;
        if constexpr (fitsInline<Fn>()) {
            new (&m_inline) Fn(std::forward<F>(f));
            m_ops = &inlineOps<Fn>;
        } else {
            *reinterpret_cast<Fn**>(&m_inline) = new Fn(std::forward<F>(f));
            m_ops = &heapOps<Fn>;
        }
    }
    InlineFunction(InlineFunction&& other) noexcept { take(other); }
    InlineFunction& operator=(InlineFunction&& other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    InlineFunction(const InlineFunction&) = delete;
    InlineFunction& operator=(const InlineFunction&) = delete;
    ~InlineFunction() { reset(); }

    explicit operator bool() const noexcept { return m_ops != nullptr; }
    R operator()(Args... args) { return m_ops->run(&m_inline, std::forward<Args>(args)...); }

    // Whether a callable of type Fn is kept in place.
    template <class Fn>
    static constexpr bool fitsInline() {
        return sizeof(Fn) <= Size && alignof(Fn) <= alignof(std::max_align_t) &&
               std::is_nothrow_move_constructible_v<Fn>;
    }

private:
    struct Ops {
        R (*run)(void*, Args&&...);
        void (*move)(void* from, void* to) noexcept;
        void (*destroy)(void*) noexcept;
    };
    template <class Fn>
    static constexpr Ops inlineOps{
        [](void* p, Args&&... args) -> R { return (*static_cast<Fn*>(p))(std::forward<Args>(args)...); },
        [](void* from, void* to) noexcept {
            new (to) Fn(std::move(*static_cast<Fn*>(from)));
            static_cast<Fn*>(from)->~Fn();
        },
        [](void* p) noexcept { static_cast<Fn*>(p)->~Fn(); }};
    template <class Fn>
    static constexpr Ops heapOps{
        [](void* p, Args&&... args) -> R { return (**static_cast<Fn**>(p))(std::forward<Args>(args)...); },
        [](void* from, void* to) noexcept { *static_cast<Fn**>(to) = *static_cast<Fn**>(from); },
        [](void* p) noexcept { delete *static_cast<Fn**>(p); }};

    void take(InlineFunction& other) noexcept {
        if (other.m_ops) {
            other.m_ops->move(&other.m_inline, &m_inline);
            m_ops = other.m_ops;
            other.m_ops = nullptr;
        }
    }
    void reset() noexcept {
        if (m_ops) {
            m_ops->destroy(&m_inline);
            m_ops = nullptr;
        }
    }

    std::aligned_storage_t<(Size < sizeof(void*) ? sizeof(void*) : Size), alignof(std::max_align_t)> m_inline;
    const Ops* m_ops = nullptr;
};

}  // namespace qor::tov::wob::detail::rr::detail
