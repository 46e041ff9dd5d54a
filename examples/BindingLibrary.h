#pragma once
// Loads the configuration-control binding library by its file name and looks entry
// points up by name, as the middleware core does.
#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace example {

class BindingLibrary {
public:
    explicit BindingLibrary(const std::string& file = "libtov-wob-configurationcontrol.so.6.0")
        : m_handle(::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (m_handle == nullptr) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
    }
    // Null when the library has no such entry point.
    template <class Function>
    Function* findEntryPoint(const std::string& name) const {
        return reinterpret_cast<Function*>(::dlsym(m_handle, name.c_str()));
    }
    // The library stays loaded: its generated schema code must not be unloaded.
    BindingLibrary(const BindingLibrary&) = delete;
    BindingLibrary& operator=(const BindingLibrary&) = delete;

    template <class Function>
    Function* entryPoint(const std::string& name) const {
        Function* function = findEntryPoint<Function>(name);
        if (function == nullptr) throw std::runtime_error("no entry point " + name);
        return function;
    }

private:
    void* m_handle;
};

}  // namespace example
