#pragma once
// Per-interface names by which the middleware finds a type's binding library.

namespace qor::tov {

// Specialised per interface type with the constants `name` (the qualified name
// with "::" written as "_") and `libraryName` (the interface's library name).
template <class T, class B = void>
struct TovTypeTraits;

}  // namespace qor::tov
