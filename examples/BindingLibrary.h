#pragma once
// Loads a binding library by its file name and looks entry points up by name, as the
// middleware core does. The loader searches the RUNPATH of the program (the examples
// carry their library folder in it), LD_LIBRARY_PATH and the system's folders.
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
    // The library stays loaded: its generated schema code must not be unloaded.
    BindingLibrary(const BindingLibrary&) = delete;
    BindingLibrary& operator=(const BindingLibrary&) = delete;

    // Null when the library has no such entry point.
    template <class Function>
    Function* findEntryPoint(const std::string& name) const {
        return reinterpret_cast<Function*>(::dlsym(m_handle, name.c_str()));
    }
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

// The entry point `function` of `library`, found by its name and typed by its declaration
// in the library's entry-point header (ConfigurationControlEntryPoints.h,
// QesTelemetryManagementEntryPoints.h), so that the call matches what the library defines.
#define EXAMPLE_ENTRY_POINT(library, function) (library).entryPoint<decltype(function)>(#function)
#define EXAMPLE_FIND_ENTRY_POINT(library, function) (library).findEntryPoint<decltype(function)>(#function)
