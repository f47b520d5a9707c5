// decode_from_dict_binary_result: a sampler's bit samples become the values
// of the compiled instance's variables (integers through their codecs), and
// those an evaluated sample set.
#include <tt/tt.hpp>
#include <tt/binding/unpack.hpp>

#include <vector>

namespace {

nb::handle g_ceil;     // math.ceil
nb::handle g_ndarray;  // numpy.ndarray

using tt::global;

nb::object get_item(nb::handle mapping, nb::handle key) {
    return tt::owned(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

// How one variable's value is read from a sample.
struct Reading {
    enum Kind { Bit, Decoded, Fixed } kind;
    nb::object index;
    nb::object codec, coeff, offset;  // Decoded
    nb::object value;                 // Fixed
};

// Every variable of the index map, in its order: binary (and any other
// non-integer) variables read their own bit; integer variables decode the
// bits their label's encoder gave them. An integer variable that the
// encoder never met has no bits and takes the least integer of its bounds.
std::vector<Reading> readings(nb::handle index_map, nb::handle binary_encoder) {
    nb::object labels = tt::getattr(index_map, TT_STR("var_map"));
    nb::object integer_bound = tt::getattr(index_map, TT_STR("integer_bound"));
    std::vector<Reading> out;
    tt::for_each(labels, [&](nb::handle label) {
        nb::object by_subs = get_item(labels, label);
        int is_integer = PySequence_Contains(integer_bound.ptr(), label.ptr());
        tt::check_int(is_integer);
        nb::object encoder, encoded, codecs, bounds;
        if (is_integer) {
            encoder = get_item(binary_encoder, label);
            encoded = tt::getattr(encoder, TT_STR("encoded_int"));
            codecs = tt::getattr(encoder, TT_STR("encoder_decoder"));
            bounds = get_item(integer_bound, label);
        }
        tt::for_each(by_subs, [&](nb::handle subs) {
            tt::signal_steps();
            Reading r{Reading::Bit, get_item(by_subs, subs), {}, {}, {}, {}};
            if (is_integer) {
                int known = PySequence_Contains(encoded.ptr(), r.index.ptr());
                tt::check_int(known);
                if (known) {
                    auto pair = tt::unpack<2>(get_item(encoded, r.index));
                    r.kind = Reading::Decoded;
                    r.codec = get_item(codecs, r.index);
                    r.coeff = pair[0];
                    r.offset = pair[1];
                } else {
                    nb::object lower = tt::getattr(get_item(bounds, subs), TT_STR("lower"));
                    r.kind = Reading::Fixed;
                    r.value = tt::owned(PyNumber_Float(tt::call(g_ceil, lower).ptr()));
                }
            }
            out.push_back(std::move(r));
        });
    });
    return out;
}

// The sample with numpy integer bits read as Python integers. A sampler's
// int8 bits would keep a codec's products and sums in eight bits (a
// coefficient of 128 or more fails, a sum of 128 or more wraps), and numpy
// scalars make the evaluation of every term many times slower.
nb::object python_bits(nb::handle sample) {
    nb::dict out;
    for (tt::MappingWalk walk(sample); walk.next();) {
        nb::handle bit = walk.value();
        nb::object index;
        if (!PyLong_CheckExact(bit.ptr()) && !PyFloat_CheckExact(bit.ptr()) &&
            PyIndex_Check(bit.ptr()))
            bit = index = tt::owned(PyNumber_Index(bit.ptr()));
        tt::set_item(out, walk.key(), bit);
    }
    return out;
}

// dimod's sample view: a mapping over a row of integer bits and its
// variables, whose dict() reads each bit through a search of the variables.
// Its own class with its own methods gives the same dict by walking the two
// together; the class is recognised by name, as dimod is no dependency.
struct SampleViewClass {
    PyTypeObject* type = nullptr;  // held once recognised
    PyObject *getitem = nullptr, *iter = nullptr, *keys = nullptr;
};
SampleViewClass g_sample_view;

bool named(PyObject* obj, const char* module, const char* qualname) {
    if (!obj) return false;
    nb::object m = nb::steal(PyObject_GetAttrString(obj, "__module__"));
    nb::object q = nb::steal(PyObject_GetAttrString(obj, "__qualname__"));
    if (!m.is_valid() || !q.is_valid()) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_Check(m.ptr()) && PyUnicode_Check(q.ptr()) &&
           PyUnicode_CompareWithASCIIString(m.ptr(), module) == 0 &&
           PyUnicode_CompareWithASCIIString(q.ptr(), qualname) == 0;
}

bool is_sample_view(PyTypeObject* type) {
    SampleViewClass& c = g_sample_view;
    PyObject* getitem = _PyType_Lookup(type, TT_STR("__getitem__"));
    PyObject* iter = _PyType_Lookup(type, TT_STR("__iter__"));
    PyObject* keys = _PyType_Lookup(type, TT_STR("keys"));
    if (type == c.type) return getitem == c.getitem && iter == c.iter && keys == c.keys;
    if (c.type || !getitem || !iter || !keys || !PyFunction_Check(getitem) ||
        !PyFunction_Check(iter) || !PyFunction_Check(keys) ||
        !named((PyObject*)type, "dimod.views.samples", "SampleView") ||
        !named(getitem, "dimod.views.samples", "SampleView.__getitem__") ||
        !named(iter, "dimod.views.samples", "SampleView.__iter__") ||
        !named(keys, "collections.abc", "Mapping.keys"))
        return false;
    c.type = (PyTypeObject*)Py_NewRef((PyObject*)type);
    c.getitem = Py_NewRef(getitem);
    c.iter = Py_NewRef(iter);
    c.keys = Py_NewRef(keys);
    return true;
}

// python_bits(dict(sample)) of a dimod sample view over integer bits, or an
// invalid object when the sample is anything else.
nb::object sample_view_bits(nb::handle sample) {
    if (PyDict_Check(sample.ptr()) || !is_sample_view(Py_TYPE(sample.ptr()))) return {};
    nb::object data = nb::steal(PyObject_GetAttrString(sample.ptr(), "_data"));
    nb::object variables = nb::steal(PyObject_GetAttrString(sample.ptr(), "_variables"));
    if (!data.is_valid() || !variables.is_valid()) {
        PyErr_Clear();
        return {};
    }
    // An exact one-dimensional ndarray of integers: tolist() gives the
    // ints that python_bits would make of its scalars.
    if (Py_TYPE(data.ptr()) != (PyTypeObject*)g_ndarray.ptr()) return {};
    nb::object ndim = tt::getattr(data, TT_STR("ndim"));
    nb::object kind = tt::getattr(tt::getattr(data, TT_STR("dtype")), TT_STR("kind"));
    if (!PyLong_CheckExact(ndim.ptr()) || PyLong_AsLong(ndim.ptr()) != 1 ||
        !PyUnicode_Check(kind.ptr()) ||
        (PyUnicode_CompareWithASCIIString(kind.ptr(), "i") != 0 &&
         PyUnicode_CompareWithASCIIString(kind.ptr(), "u") != 0))
        return {};
    nb::object values = tt::call_method(data, TT_STR("tolist"));
    nb::object keys = tt::owned(PySequence_List(variables.ptr()));
    if (!PyList_CheckExact(values.ptr()) ||
        PyList_GET_SIZE(values.ptr()) != PyList_GET_SIZE(keys.ptr()))
        return {};
    nb::dict out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i)
        tt::set_item(out, PyList_GET_ITEM(keys.ptr(), i), PyList_GET_ITEM(values.ptr(), i));
    // Variables are distinct; a view over repeated ones is left to dict().
    if (PyDict_GET_SIZE(out.ptr()) != PyList_GET_SIZE(keys.ptr())) return {};
    return out;
}

nb::object solution_of(nb::handle sample, const std::vector<Reading>& plan) {
    nb::dict solution;
    for (const Reading& r : plan) {
        nb::object value;
        switch (r.kind) {
            case Reading::Bit: {
                PyObject* bit = PyDict_GetItemWithError(sample.ptr(), r.index.ptr());
                if (!bit) {
                    if (PyErr_Occurred()) tt::throw_error();
                    continue;  // not sampled: reads 0 downstream
                }
                value = nb::borrow(bit);
                break;
            }
            case Reading::Decoded:
                value = tt::call_method(r.codec, TT_STR("decode"), sample, r.coeff, r.offset);
                break;
            case Reading::Fixed:
                value = r.value;
                break;
        }
        tt::set_item(solution, r.index, value);
    }
    return solution;
}

nb::object decode_from_dict_binary_result(nb::handle samples, nb::handle binary_encoder,
                                          nb::handle compiled_form) {
    tt::check_dict_arg(binary_encoder, "binary_encoder");
    std::vector<Reading> plan =
        readings(tt::getattr(compiled_form, TT_STR("var_map")), binary_encoder);
    nb::list solutions;
    tt::for_each(samples, [&](nb::handle sample) {
        tt::signal_steps(plan.size() + 1);  // endless samples
        // Any mapping or iterable of pairs, as dict() takes it.
        nb::object bits = sample_view_bits(sample);
        if (!bits.is_valid())
            bits = python_bits(tt::call(nb::handle((PyObject*)&PyDict_Type), sample));
        tt::check_int(PyList_Append(solutions.ptr(), solution_of(bits, plan).ptr()));
    });

    nb::object record = tt::call(global(TT_STR("dict_to_record")), solutions, compiled_form);
    nb::object evaluation = tt::call(global(TT_STR("evaluate")), solutions, compiled_form);
    nb::object tq = global(TT_STR("tq"));
    nb::object timing = tt::call(tt::getattr(tq, TT_STR("MeasuringTime")));
    return tt::call_kw(tt::getattr(tq, TT_STR("SampleSet")),
                       TT_NAMES("record", "evaluation", "measuring_time"), record,
                       evaluation, timing);
}

constexpr const char* kDoc =
    "The sample set of a sampler's bit samples (maps from bit index to 0 or "
    "1): each sample gives the values of the compiled instance's variables, "
    "binary ones as sampled and integer ones decoded by the codec of their "
    "label's encoder, which are then recorded and evaluated.";

}  // namespace

TT_MODULE(bit_decode, m) {
    g_ceil = nb::object(tt::import("math").attr("ceil")).release();
    g_ndarray = nb::object(tt::import("numpy").attr("ndarray")).release();
    m.attr("tq") = tt::import("toramic");
    tt::bind_from(m, "toramic_transpiler.core", "CompiledInstance");
    tt::bind_from(m, "toramic_transpiler.core.decode.evaluate", "evaluate");
    tt::bind_from(m, "toramic_transpiler.core.decode.decode", "dict_to_record");
    tt::def<decode_from_dict_binary_result>(
        m, "decode_from_dict_binary_result",
        {{"samples", "Iterable[dict[int, int]]"},
         {"binary_encoder", "dict[str, IntegerEncoder]"},
         {"compiled_form", "CompiledInstance"}},
        {.returns = "tq.SampleSet", .doc = kDoc});
}
