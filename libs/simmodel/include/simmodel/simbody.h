#pragma once

// Include Simbody through this header. Simbody 3.7's index types compare
// only with built-in integers (through a conversion to int), so under
// C++20's reversed-operator rules `index == otherIndex` finds several
// equally good candidates and does not compile. An exact-match comparison
// of two indices of one type, declared before Simbody's headers, is the
// best candidate and means what Simbody meant: equal index values.

#include <utility>

// Simbody's multibody graph maker (unused here: our models build their
// trees themselves) declares vectors of its nested classes before defining
// them, which clang 14 refuses under C++20's constexpr std::vector. Marking
// its header as already seen keeps it out.
#define SimTK_SIMMATH_MULTIBODY_GRAPH_MAKER_H_

namespace SimTK {

template <typename Index, typename = decltype(std::declval<const Index&>().isValidExtended())>
bool operator==(const Index& a, const Index& b) {
    return int(a) == int(b);
}

}  // namespace SimTK

// A Simbody built without NDEBUG has state classes with extra members
// that its inline header code reads and writes, so its headers must be read
// with NDEBUG unset too (the build defines SIMMODEL_SIMBODY_CHECKS_STATE
// then). Afterwards NDEBUG and the assert macro are as the includer had them.
#if defined(NDEBUG) && defined(SIMMODEL_SIMBODY_CHECKS_STATE)
#undef NDEBUG
#define SIMMODEL_RESTORE_NDEBUG
#endif

#include <SimTKsimbody.h>

#ifdef SIMMODEL_RESTORE_NDEBUG
#undef SIMMODEL_RESTORE_NDEBUG
#define NDEBUG
#include <cassert>
#endif
