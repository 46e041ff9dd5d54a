#pragma once

namespace qor::tov::wob::detail::binding {

// Deleter of a shared pointer that views an object owned elsewhere.
template <class P>
struct NoopDeleter {
    void operator()(P) const noexcept {}
};

}  // namespace qor::tov::wob::detail::binding
