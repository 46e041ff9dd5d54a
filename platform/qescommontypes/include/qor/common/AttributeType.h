#pragma once
// Interface form of the attribute type; numbered as the wire enumeration.

namespace qor::common {

enum AttributeType : int {
    STRING = 0,
    INTEGER = 1,
    UNSIGNED_INTEGER = 2,
    LONG = 3,
    FLOAT = 4,
    DOUBLE = 5,
    BOOLEAN = 6,
    FILE = 7,
    COMPLEX = 8,
};

}  // namespace qor::common
