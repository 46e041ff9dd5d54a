#pragma once
// Per-interface names by which the middleware finds a type's binding library.

namespace qor::tov {

// Specialised per interface type by its interface library, with the constants `name`
// (the qualified name with "::" written as "_") and `libraryName` (the interface's
// library name). What the flag selects is the middleware core's business.
template <class T, bool B>
struct TovTypeTraits;

}  // namespace qor::tov
