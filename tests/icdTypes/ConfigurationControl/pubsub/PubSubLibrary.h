#pragma once
// The binding library as the middleware core reaches it: loaded by file name, its
// publish/subscribe factories found by their plain names. Shared by the end-to-end test
// and its peer process.
#include <dlfcn.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "qor/tov/Tov.h"
#include "qor/tov/ps/MrvSubscriber.h"
#include "qor/tov/ps/Publisher.h"
#include "qor/tov/ps/Subscriber.h"
#include "qor/tov/ps/qos/QoS.h"
#include "qor/tov/wob/detail/WobTov.h"

namespace pubsubtest {

using PsQosList = std::vector<std::shared_ptr<qor::tov::ps::qos::QoS>>;
using Transport = std::shared_ptr<qor::tov::wob::detail::WobTov>;
template <class Interface>
using Factory = Interface* (*)(const std::string&, const PsQosList&, const qor::tov::Tov::Properties&,
                               const Transport&);

class BindingLibrary {
public:
    explicit BindingLibrary(const std::string& file) : handle(::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (!handle) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
    }
    BindingLibrary(const BindingLibrary&) = delete;
    BindingLibrary& operator=(const BindingLibrary&) = delete;
    // The library stays loaded: its generated schema code must not be unloaded.

    template <class T>
    Factory<qor::tov::ps::Publisher<T>> publisher(const std::string& typeName) const {
        return find<qor::tov::ps::Publisher<T>>("Publisher", typeName);
    }
    template <class T>
    Factory<qor::tov::ps::Subscriber<T>> subscriber(const std::string& typeName) const {
        return find<qor::tov::ps::Subscriber<T>>("Subscriber", typeName);
    }
    template <class T>
    Factory<qor::tov::ps::MrvSubscriber<T>> mrvSubscriber(const std::string& typeName) const {
        return find<qor::tov::ps::MrvSubscriber<T>>("MrvSubscriber", typeName);
    }

private:
    template <class Interface>
    Factory<Interface> find(const std::string& kind, const std::string& typeName) const {
        const std::string name = "generated_wob_" + kind + "_qor_config_service_control_" + typeName;
        auto factory = reinterpret_cast<Factory<Interface>>(::dlsym(handle, name.c_str()));
        if (!factory) throw std::runtime_error("no entry point " + name);
        return factory;
    }

    void* handle;
};

// Frames as one line of text: lower-case hexadecimal, "-" for an empty frame.
inline std::string hex(const std::string& bytes) {
    if (bytes.empty()) return "-";
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 0xf]);
    }
    return text;
}

inline std::string unhex(const std::string& text) {
    if (text == "-") return {};
    std::string bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

}  // namespace pubsubtest
