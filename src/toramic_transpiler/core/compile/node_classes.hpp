// The node classes of the substitution package, which the compile modules
// test for and walk by name.
#pragma once

#include <tt/tt.hpp>

namespace node_classes {

// substitutable_expr.<name>, read at call time.
inline nb::object node_class(PyObject* name) {
    static nb::handle package =
        tt::import("toramic_transpiler.core.substitute.substitutable_expr").release();
    return tt::getattr(package, name);
}

}  // namespace node_classes
