#pragma once
// Per-request context that a service implementation reads while it is called.
#include <memory>

#include "qor/tov/export.h"

namespace qor::tov {
class Tov;
}

namespace qor::tov::rr {

class TOV_API ServerContextBase {
public:
    virtual std::shared_ptr<Tov> getTov() const = 0;
    virtual ~ServerContextBase();
};

template <class T>
class ServerContext : public virtual ServerContextBase {
public:
    // Asynchronous method invocation; contexts that do not offer it throw.
    virtual void createAmi() = 0;
};

class TOV_API ServerContextProvider {
public:
    // The context of the request being served on this thread.
    static thread_local std::unique_ptr<ServerContextBase> instance;

    // Installs `context` for this thread; the previous one is deleted after the new one is in place.
    template <class C>
    static void setInstance(std::unique_ptr<C>& context) {
        std::unique_ptr<ServerContextBase> next(context.release());
        instance.swap(next);
    }
};

}  // namespace qor::tov::rr
