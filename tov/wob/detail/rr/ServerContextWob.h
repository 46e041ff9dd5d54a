#pragma once
// The transport's per-request server context, installed in the middleware's
// thread-local slot before a service implementation is called.
#include <memory>

#include "qor/tov/Tov.h"
#include "qor/tov/rr/ServerContext.h"
#include "tov/TovException.h"

namespace qor::tov::wob::detail::rr {

// T is the result type of the operation being served.
template <class T>
class ServerContextWob : public virtual qor::tov::rr::ServerContext<T> {
public:
    // `tov` is the registration's own shared pointer: the context reads it at each
    // getTov(), it neither copies nor owns it, so the registering caller keeps it alive.
    explicit ServerContextWob(const std::shared_ptr<qor::tov::Tov>* tov) : m_tov(tov) {}
    ServerContextWob(const ServerContextWob&) = delete;
    ServerContextWob& operator=(const ServerContextWob&) = delete;

    std::shared_ptr<qor::tov::Tov> getTov() const override { return *m_tov; }
    ~ServerContextWob() override = default;
    void createAmi() override { throw qor::tov::IllegalStateException("Non AMI request"); }

private:
    const std::shared_ptr<qor::tov::Tov>* m_tov;
};

}  // namespace qor::tov::wob::detail::rr
