#pragma once
// Minimal stand-in for the tracing API's pointer and view types (used only when the
// real API is not installed).
#include <cstddef>
#include <memory>
#include <string_view>

namespace opentelemetry::nostd {

template <class T>
using shared_ptr = std::shared_ptr<T>;
using string_view = std::string_view;

// A writable view of exactly N characters.
template <class T, std::size_t N>
class span {
public:
    explicit span(T (&array)[N]) noexcept : m_data(array) {}
    T* data() const noexcept { return m_data; }
    static constexpr std::size_t size() noexcept { return N; }
    T& operator[](std::size_t i) const noexcept { return m_data[i]; }

private:
    T* m_data;
};

}  // namespace opentelemetry::nostd
