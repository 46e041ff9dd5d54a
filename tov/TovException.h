#pragma once
// The middleware's exception family. Classes are exported so that a handler in an
// application matches what a binding library threw.
#include <stdexcept>
#include <string>

#define TOV_EXCEPTION_API __attribute__((visibility("default")))

namespace qor::tov {

// A failure of the middleware that no subclass names.
class TOV_EXCEPTION_API TovException : public std::runtime_error {
public:
    explicit TovException(const std::string& message) : std::runtime_error(message) {}
};

#define TOV_DECLARE_EXCEPTION(Name)                                                   \
    class TOV_EXCEPTION_API Name : public TovException {                              \
    public:                                                                           \
        explicit Name(const std::string& message) : TovException(message) {}          \
    };

// A call in a state that does not allow it ("ClientAsync closed", "Non AMI request").
TOV_DECLARE_EXCEPTION(IllegalStateException)
// No reply in time ("timeout").
TOV_DECLARE_EXCEPTION(TimeoutException)
// The server refused the request's interface type hash (completion code 9).
TOV_DECLARE_EXCEPTION(HashMismatchException)
// A null entity argument, or a server that returned no entity (completion code 8).
TOV_DECLARE_EXCEPTION(DataEntityNullException)
// The implementation failed with an exception its operation does not declare (code 7).
TOV_DECLARE_EXCEPTION(UnhandledRemoteException)

#undef TOV_DECLARE_EXCEPTION

}  // namespace qor::tov
