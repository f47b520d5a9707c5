// The library's error class for failures of model conversion and
// substitution. Its text is the one message it is built from.
#include <tt/tt.hpp>

TT_MODULE(exceptions, m) {
    tt::ClassBuilder cls(m, "SubstituteError");
    cls.attr("__doc__", nb::str("A model could not be converted or substituted."));
    m.attr("SubstituteError") =
        cls.make(nb::make_tuple(nb::handle(PyExc_Exception)));
}
