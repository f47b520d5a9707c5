// Rough run-time checks of a value against a typing annotation: at each level
// of nesting only the first item of a sequence and the first key and value of
// a mapping are looked at. A failed check becomes a TypeError naming the value.
#include <tt/tt.hpp>

namespace {

// The functions reach `typ`, `Mapping`, `Sequence` and one another through
// the module's namespace, as Python code would, so rebinding one of those
// names on the module is seen.
using tt::global;


bool is_str(nb::handle obj) {
    return tt::is_instance(obj, (PyObject*)&PyUnicode_Type);
}


Py_ssize_t length(nb::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) tt::throw_error();
    return n;
}

nb::object next_of(nb::handle iterable) {
    nb::object it = tt::owned(PyObject_GetIter(iterable.ptr()));
    PyObject* item = PyIter_Next(it.ptr());
    if (!item) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        tt::throw_error();
    }
    return nb::steal(item);
}

// First key and first value in the mapping's own iteration order (an exact
// dict is read directly; subclasses such as OrderedDict may order otherwise).
nb::object first_key(nb::handle mapping) {
    if (PyDict_CheckExact(mapping.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        if (PyDict_Next(mapping.ptr(), &pos, &key, &value)) return nb::borrow(key);
    }
    return next_of(mapping);
}

nb::object first_value(nb::handle mapping) {
    if (PyDict_CheckExact(mapping.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        if (PyDict_Next(mapping.ptr(), &pos, &key, &value)) return nb::borrow(value);
    }
    return next_of(tt::call_method(mapping, TT_STR("values")));
}

nb::object item_zero(nb::handle sequence) {
    nb::object zero = tt::owned(PyLong_FromLong(0));
    return tt::owned(PyObject_GetItem(sequence.ptr(), zero.ptr()));
}

// Text of a value or annotation as an f-string would show it.
nb::object text_of(nb::handle obj) {
    return tt::owned(PyObject_Format(obj.ptr(), nullptr));
}

nb::object class_name(nb::handle obj) {
    return tt::owned(PyType_GetName(Py_TYPE(obj.ptr())));
}

nb::object rough_check(nb::handle obj, nb::handle type_);
nb::object describe_type(nb::handle obj);
nb::object is_roughly_correct_type_entry(nb::handle obj, nb::handle type_);
nb::object type_name_entry(nb::handle obj);

// The recursive calls go through the module's names.
nb::object call_rough_check(nb::handle obj, nb::handle type_) {
    nb::object fn = global(TT_STR("is_roughly_correct_type"));
    if (tt::is_native<is_roughly_correct_type_entry>(fn.ptr()))
        return rough_check(obj, type_);
    return tt::call(fn, obj, type_);
}

nb::object call_type_name(nb::handle obj) {
    nb::object fn = global(TT_STR("_type_name"));
    if (tt::is_native<type_name_entry>(fn.ptr())) return describe_type(obj);
    return tt::call(fn, obj);
}

// ---------------------------------------------------------------- algorithms

// True or False; a rebound `is_roughly_correct_type` may hand back other
// objects, which pass through as Python's `and` would pass them.
nb::object rough_check(nb::handle obj, nb::handle type_) {
    tt::RecursionGuard guard;
    nb::object typing = global(TT_STR("typ"));
    nb::object origin =
        tt::call(tt::getattr(typing, TT_STR("get_origin")), type_);
    nb::object union_ = tt::getattr(typing, TT_STR("Union"));
    if (origin.is(union_)) {
        nb::object members =
            tt::call(tt::getattr(typing, TT_STR("get_args")), type_);
        // A raw loop: it returns at the first member that passes.
        nb::object it = tt::owned(PyObject_GetIter(members.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object member = nb::steal(raw);
            if (tt::truth(call_rough_check(obj, member))) return nb::bool_(true);
        }
        if (PyErr_Occurred()) tt::throw_error();
        return nb::bool_(false);
    }
    if (origin.is_none()) origin = nb::borrow(type_);
    if (!tt::is_instance(obj, origin)) return nb::bool_(false);

    if (tt::is_instance(obj, global(TT_STR("Mapping")))) {
        if (length(obj) == 0) return nb::bool_(true);
        nb::object value = first_value(obj);
        nb::object args =
            tt::call(tt::getattr(typing, TT_STR("get_args")), type_);
        auto [key_type, value_type] = tt::unpack<2>(args);
        nb::object value_check = call_rough_check(value, value_type);
        // The key is judged even when the value has already failed.
        nb::object key_check = call_rough_check(first_key(obj), key_type);
        return tt::truth(value_check) ? key_check : value_check;
    }
    if (tt::is_instance(obj, global(TT_STR("Sequence"))) && !is_str(obj) &&
        tt::truth(obj)) {
        nb::object args =
            tt::call(tt::getattr(typing, TT_STR("get_args")), type_);
        // A bare class such as `list` has nothing to judge the item against.
        if (PyTuple_CheckExact(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 0)
            return nb::bool_(true);
        nb::object item_type = item_zero(args);
        return call_rough_check(item_zero(obj), item_type);
    }
    return nb::bool_(true);
}

nb::object describe_type(nb::handle obj) {
    tt::RecursionGuard guard;  // follows the data: [[...]] never ends
    if (tt::is_instance(obj, global(TT_STR("Sequence"))) && !is_str(obj)) {
        nb::object name = class_name(obj);
        if (length(obj) == 0)
            return tt::owned(PyUnicode_FromFormat("%U[Any]", name.ptr()));
        nb::object item = text_of(call_type_name(item_zero(obj)));
        return tt::owned(PyUnicode_FromFormat("%U[%U]", name.ptr(), item.ptr()));
    }
    if (tt::is_instance(obj, global(TT_STR("Mapping")))) {
        nb::object name = class_name(obj);
        if (length(obj) == 0)
            return tt::owned(PyUnicode_FromFormat("%U[Any, Any]", name.ptr()));
        nb::object key = text_of(call_type_name(first_key(obj)));
        nb::object value = text_of(call_type_name(first_value(obj)));
        return tt::owned(PyUnicode_FromFormat("%U[%U, %U]", name.ptr(),
                                              key.ptr(), value.ptr()));
    }
    return class_name(obj);
}

// ------------------------------------------------------------ entry points

void raise_type_error_entry(nb::handle var_name, nb::handle obj,
                            nb::handle type_) {
    tt::check_arg(var_name, &PyUnicode_Type, "var_name");
    if (tt::truth(call_rough_check(obj, type_))) return;
    nb::object found = text_of(call_type_name(obj));
    nb::object expected = text_of(type_);
    tt::raise_format(PyExc_TypeError, "Type of `%U` is %U, but %U is expected.",
                     var_name.ptr(), found.ptr(), expected.ptr());
}

nb::object is_roughly_correct_type_entry(nb::handle obj, nb::handle type_) {
    return rough_check(obj, type_);
}

// Always a string, so the declared result needs no test here.
nb::object type_name_entry(nb::handle obj) { return describe_type(obj); }

constexpr const char* kRaiseTypeErrorDoc =
    "Raise TypeError.\n"
    "\n"
    "Args:\n"
    "    var_name (str): name of the checked value, shown in the message\n"
    "    obj (typ.Any): value to check\n"
    "    type_ (typ.Any): expected type annotation\n"
    "\n"
    "Raises:\n"
    "    TypeError: if obj is not roughly of type type_\n"
    "\n"
    "Returns:\n"
    "    None";

constexpr const char* kIsRoughlyCorrectTypeDoc =
    "Check if obj is roughly correct type.\n"
    "\n"
    "The roughly correct type means that the first element of the sequence "
    "and mapping only checked.\n"
    "\n"
    "Args:\n"
    "    obj (typ.Any): value to check\n"
    "    type_ (typ.Any): expected type annotation\n"
    "\n"
    "Returns:\n"
    "    bool: True if obj is roughly of type type_, else False";

constexpr const char* kTypeNameDoc =
    "Get type name of obj.\n"
    "\n"
    "Sequences and mappings are described by their first element.\n"
    "\n"
    "Args:\n"
    "    obj (typ.Any): value to describe\n"
    "\n"
    "Returns:\n"
    "    str: type name of obj";

}  // namespace

TT_MODULE(type_guard, m) {
    m.attr("typ") = tt::import("typing");
    nb::object abc = tt::import("collections.abc");
    m.attr("Mapping") = abc.attr("Mapping");
    m.attr("Sequence") = abc.attr("Sequence");

    tt::def<raise_type_error_entry>(
        m, "raise_type_error",
        {{"var_name", "str"}, {"obj", "typ.Any"}, {"type_", "typ.Any"}},
        {.returns = "None", .doc = kRaiseTypeErrorDoc});
    tt::def<is_roughly_correct_type_entry>(
        m, "is_roughly_correct_type", {{"obj", "typ.Any"}, {"type_", "typ.Any"}},
        {.returns = "bool", .doc = kIsRoughlyCorrectTypeDoc});
    tt::def<type_name_entry>(m, "_type_name", {{"obj", "typ.Any"}},
                             {.returns = "str", .doc = kTypeNameDoc});
}
