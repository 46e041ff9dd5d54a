// Uses the installed libraries as the middleware core does: loads the configuration-control
// binding library by its file name from the installed library folder, finds an entity
// factory by its plain name, and round-trips an entity through its wire encoding.
// Usage: consumer <installed library folder>
#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>

#include "qor/config/service/control/ConfigurationControl.h"
#include "tov/wob/detail/ps/WobDataEntity.h"

namespace {

namespace control = ::qor::config::service::control;
using Encoding = ::qor::tov::wob::detail::ps::WobDataEntity<control::ConfigurationValue>;

// Builds an entity through a factory looked up at run time, encodes it, decodes the bytes into a
// second entity from the same factory, and compares fields and bytes. A missing library or factory
// ends the run at once, as nothing later could work without it. A failed comparison only raises
// this counter, so one run can report several, and main turns the count into the exit status. The
// scan of loaded libraries comes last, after dlopen has brought in the binding library and its
// dependencies.
int failures = 0;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "consumer: %s\n", what);
        ++failures;
    }
}

// With a null buffer realpath allocates its result with malloc, hence the deleter that calls free.
// A path that cannot be resolved gives an empty string.
std::string realPath(const char* path) {
    std::unique_ptr<char, decltype(&::free)> real(::realpath(path, nullptr), &::free);
    return real ? std::string(real.get()) : std::string();
}

// Every loaded library of the middleware family must come from `folder`: one loaded from
// the build tree would let this program pass for the wrong reason.
int librariesOutside(const std::string& folder) {
    // dl_iterate_phdr takes a plain function pointer, so its lambda cannot capture; the folder and
    // the count travel through the void pointer instead.
    struct Scan {
        std::string folder;
        int outside;
    } scan{realPath(folder.c_str()), 0};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* scan = static_cast<Scan*>(data);
            const std::string path = info->dlpi_name;
            // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is
            // kept.
            const std::string file = path.substr(path.rfind('/') + 1);
            if (file.rfind("libtov", 0) == 0) {
                const std::string real = realPath(path.c_str());
                // The added slash keeps out siblings: for the folder /opt/lib, a library in
                // /opt/lib2 does not match. Both paths are resolved first, so symbolic links do
                // not affect the comparison.
                const bool inside = real.rfind(scan->folder + "/", 0) == 0;
                std::printf("loaded %s%s\n", real.c_str(), inside ? "" : "  <- outside the prefix");
                scan->outside += inside ? 0 : 1;
            }
            // A non-zero value would end the iteration before the remaining libraries are seen.
            return 0;
        },
        &scan);
    return scan.outside;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer <installed library folder>\n");
        return 2;
    }
    const std::string file = std::string(argv[1]) + "/libtov-wob-configurationcontrol.so.6.0";
    // Stays loaded: generated schema code must not be unloaded.
    void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
        return 1;
    }
    using Factory = control::ConfigurationValue*();
    // dlsym returns an untyped address, so nothing checks the signature: the symbol must be a
    // function without arguments whose result the caller may delete.
    auto* factory = reinterpret_cast<Factory*>(
        ::dlsym(library, "generated_wob_DataEntity_qor_config_service_control_ConfigurationValue"));
    if (factory == nullptr) {
        std::fprintf(stderr, "dlsym: no entity factory for ConfigurationValue\n");
        return 1;
    }

    std::unique_ptr<control::ConfigurationValue> original(factory());
    // The text values all differ, so two text fields swapped on the way would show up below.
    original->setMetadataInstance("network");
    original->setMetadataInstanceVersion(3);
    original->setMetadataInstanceType("Interface");
    original->setAttributeName("mtu");
    original->setAttributeType(::qor::common::INTEGER);
    original->setAttributeValue("9000");
    original->setAttributeFile("eth0.conf");
    original->setComment("jumbo frames");

    std::string bytes;
    auto* encoder = dynamic_cast<Encoding*>(original.get());
    // The null test comes first, so an entity without this encoding counts as a failure instead of
    // being called through a null pointer.
    check(encoder != nullptr && encoder->toByteArray(bytes) && !bytes.empty(), "the entity does not encode");

    std::unique_ptr<control::ConfigurationValue> decoded(factory());
    auto* decoder = dynamic_cast<Encoding*>(decoded.get());
    check(decoder != nullptr && decoder->fromByteArray(bytes), "the encoding does not decode");
    check(decoded->getMetadataInstance() == "network", "metadata instance differs");
    check(decoded->getMetadataInstanceVersion() == 3, "metadata instance version differs");
    check(decoded->getMetadataInstanceType() == "Interface", "metadata instance type differs");
    check(decoded->getAttributeName() == "mtu", "attribute name differs");
    check(decoded->getAttributeType() == ::qor::common::INTEGER, "attribute type differs");
    check(decoded->getAttributeValue() == "9000", "attribute value differs");
    check(decoded->getAttributeFile() == "eth0.conf", "attribute file differs");
    check(decoded->getComment() == "jumbo frames", "comment differs");
    std::string again;
    // Encoding again also covers content that the getters above do not compare.
    check(decoder != nullptr && decoder->toByteArray(again) && again == bytes,
          "the decoded entity encodes differently");

    check(librariesOutside(argv[1]) == 0, "a library of the middleware family was loaded from outside the prefix");
    if (failures == 0) std::printf("round trip of %zu bytes through %s\n", bytes.size(), file.c_str());
    return failures == 0 ? 0 : 1;
}
