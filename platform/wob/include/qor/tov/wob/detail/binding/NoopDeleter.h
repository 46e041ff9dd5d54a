#pragma once
// A deleter that does nothing: lets a std::shared_ptr view an object it does not own
// (the server dispatcher wraps parts of a received request this way).
namespace qor::tov::wob::detail::binding {

// Usable as NoopDeleter<M> or NoopDeleter<M*>: the call accepts any pointer.
template <typename T>
struct NoopDeleter {
    template <typename U>
    void operator()(U*) const noexcept {}
};

}  // namespace qor::tov::wob::detail::binding
