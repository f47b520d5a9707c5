// Empty IndexMaps made from C++: the numbering a compilation starts from, and
// the maps of their own with which sizes, ranges, bounds and conditions are
// substituted, so that nothing they meet is numbered in a compilation's map.
// Used by the driver, unroll_forall and fixed_values.hpp; each passes the
// class as it finds it (a name of its module read at call time, or a handle
// taken at load).
#pragma once

#include <tt/tt.hpp>

namespace index_maps {

// cls({}, 0, {}, {}): no variables, the next index 0, no bounds.
inline nb::object empty(nb::handle cls) {
    return tt::construct(cls, nb::dict(), nb::int_(0), nb::dict(), nb::dict());
}

}  // namespace index_maps
