// Building SubstitutedExpression instances from C++. The class is an ordinary
// data class whose generated __init__ only stores the three fields, so while
// that __init__ is still the class's own, storing the fields directly gives
// the same object without running Python code; otherwise the class is called.
#pragma once

#include "base.hpp"
#include "calls.hpp"

namespace tt {

// A binary monomial key from a list of variable indices: sorted ascending,
// each index once (x*x is x for a bit). The list is sorted in place.
inline nb::object sorted_unique_key(nb::handle indices) {
    check_int(PyList_Sort(indices.ptr()));
    nb::list unique;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(indices.ptr()); ++i) {
        nb::object index = nb::borrow(PyList_GET_ITEM(indices.ptr(), i));
        Py_ssize_t kept = PyList_GET_SIZE(unique.ptr());
        if (kept) {
            nb::object last = nb::borrow(PyList_GET_ITEM(unique.ptr(), kept - 1));
            if (equals(last, index)) continue;
        }
        check_int(PyList_Append(unique.ptr(), index.ptr()));
    }
    return owned(PyList_AsTuple(unique.ptr()));
}

class PolyFactory {
public:
    // `cls` is SubstitutedExpression (kept for the module's lifetime).
    void bind(nb::handle cls) {
        cls_ = cls.inc_ref();
        init_ = nb::handle(PyDict_GetItemWithError(
                               reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict,
                               TT_STR("__init__")))
                    .inc_ref();
        if (!init_.is_valid()) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_TypeError, "SubstitutedExpression has no __init__");
            throw_error();
        }
    }

    nb::handle cls() const { return cls_; }

    // SubstitutedExpression(coeff=coeff, constant=constant, order=order)
    nb::object make(nb::handle coeff, nb::handle constant, nb::handle order) {
        auto* type = reinterpret_cast<PyTypeObject*>(cls_.ptr());
        if (plain_class(type)) {
            nb::object obj = owned(type->tp_new(type, empty_tuple(), nullptr));
            setattr(obj, TT_STR("coeff"), coeff);
            setattr(obj, TT_STR("constant"), constant);
            setattr(obj, TT_STR("order"), order);
            return obj;
        }
        PyObject* argv[] = {nullptr, coeff.ptr(), constant.ptr(), order.ptr()};
        return owned(PyObject_Vectorcall(cls_.ptr(), argv + 1,
                                         0 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         TT_NAMES("coeff", "constant", "order")));
    }

private:
    // Whether the class still has its own generated __init__ and object's
    // __new__. Known without a lookup while the class's version tag is the
    // one seen at the last check: the interpreter changes it on every change
    // to the class.
    bool plain_class(PyTypeObject* type) {
        bool tagged = type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG;
        if (tagged && type->tp_version_tag == checked_version_) return true;
        PyObject* current = PyDict_GetItemWithError(type->tp_dict, TT_STR("__init__"));
        if (!current && PyErr_Occurred()) throw_error();
        bool plain = current == init_.ptr() && type->tp_new == PyBaseObject_Type.tp_new;
        checked_version_ = plain && tagged ? type->tp_version_tag : 0;
        return plain;
    }

    static PyObject* empty_tuple() {
        static PyObject* empty = PyTuple_New(0);
        return empty;
    }

    nb::handle cls_;   // module lifetime
    nb::handle init_;  // module lifetime
    unsigned int checked_version_ = 0;  // 0: none (no valid tag is 0)
};

}  // namespace tt
