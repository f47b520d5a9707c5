// The node classes of the substitution package, which the compile modules
// test for and walk by name, each read at call time: a class replaced on
// the package is the one used. The steps of a module that binds `subs_expr`
// (the walks, the sizes, the conversion) read them through that name, as
// Python code would; the checks shared with modules that bind no such name
// read the package itself.
#pragma once

#include <tt/tt.hpp>

namespace node_classes {

// subs_expr.<name>, `subs_expr` a global of the module (compile,
// convert_to_nodes) read at call time: a name rebound there is seen.
inline nb::object from_global(PyObject* name) {
    return tt::getattr(tt::global(TT_STR("subs_expr")), name);
}

// substitutable_expr.<name>, the package imported once.
inline nb::object from_package(PyObject* name) {
    static nb::handle package =
        tt::import("toramic_transpiler.core.substitute.substitutable_expr").release();
    return tt::getattr(package, name);
}

}  // namespace node_classes
