#pragma once
// Loads the configuration-control binding library by its file name and looks entry
// points up by name, as the middleware core does.
#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace example {

class BindingLibrary {
public:
    BindingLibrary() : m_handle(::dlopen("libtov-wob-configurationcontrol.so.6.0", RTLD_NOW | RTLD_LOCAL)) {
        if (m_handle == nullptr) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
    }
    // The library stays loaded: its generated schema code must not be unloaded.
    BindingLibrary(const BindingLibrary&) = delete;
    BindingLibrary& operator=(const BindingLibrary&) = delete;

    template <class Function>
    Function* entryPoint(const std::string& name) const {
        void* symbol = ::dlsym(m_handle, name.c_str());
        if (symbol == nullptr) throw std::runtime_error("no entry point " + name);
        return reinterpret_cast<Function*>(symbol);
    }

private:
    void* m_handle;
};

}  // namespace example
