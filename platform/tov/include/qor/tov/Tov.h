#pragma once
// The middleware instance that applications hold and servers are registered with.
#include <map>
#include <string>

#include "qor/tov/export.h"

namespace qor::tov {

class TOV_API Tov {
public:
    // Configuration handed to every client, publisher and subscriber factory.
    using Properties = std::map<std::string, std::string>;

    Tov() = default;
    explicit Tov(std::string name) : m_name(std::move(name)) {}
    virtual ~Tov();

    Tov(const Tov&) = delete;
    Tov& operator=(const Tov&) = delete;

    const std::string& name() const { return m_name; }

private:
    std::string m_name;
};

}  // namespace qor::tov
