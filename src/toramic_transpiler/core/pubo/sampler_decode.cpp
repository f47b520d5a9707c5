// decode_from_sabrel: a sampler's response back into the modelling library's
// sample set. The bit decoder turns the samples into evaluated solutions; the
// response adds what only it knows, the energies and occurrence counts.
#include <tt/rules/mistakes.hpp>
#include <tt/tt.hpp>
#include <tt/binding/calls.hpp>

#include <algorithm>
#include <vector>

namespace {

using tt::global;

// True when `fn` takes a parameter named `name`, as far as its signature
// tells (a callable without one takes none).
bool takes_parameter(nb::handle fn, const char* name) {
    nb::object signature;
    try {
        signature = tt::call(tt::import("inspect").attr("signature"), fn);
    } catch (tt::error_already_set&) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
            throw;
        PyErr_Clear();
        return false;
    }
    nb::object parameters = tt::getattr(signature, TT_STR("parameters"));
    int found = PySequence_Contains(parameters.ptr(), nb::str(name).ptr());
    tt::check_int(found);
    return found == 1;
}

// The samples in the order of the record's rows, so that each keeps its own
// row's energy and count: a sampler whose samples() sorts them (dimod's sorts
// by energy unless told `sorted_by=None`) is asked for that order.
nb::object samples_in_record_order(nb::handle response) {
    nb::object samples = tt::getattr(response, TT_STR("samples"));
    if (takes_parameter(samples, "sorted_by"))
        return tt::call_kw(samples, TT_NAMES("sorted_by"), nb::none());
    return tt::call(samples);
}

// What is known of the builder's bits: the index map's indices that no
// encoder expands (binary variables) and the encoders' own bits, from the
// index map's count up to the highest encoder count. `known` is false for a
// builder that is not shaped so.
struct Bits {
    bool known = false;
    nb::object var_map;
    long long first_fresh = 0, end = 0;  // the encoders' bits: [first_fresh, end)
    std::vector<nb::object> integers;    // each encoder's `bound`, by index

    Bits(nb::handle encoders, nb::handle compiled_form) {
        if (!PyDict_CheckExact(encoders.ptr())) return;
        var_map = soft_attr(compiled_form, TT_STR("var_map"));
        if (!var_map.is_valid()) return;
        if (!as_count(soft_attr(var_map, TT_STR("var_num")), first_fresh)) return;
        end = first_fresh;
        std::vector<PyObject*> seen;
        for (auto& [_, encoder] : tt::item_pairs(encoders)) {
            if (std::find(seen.begin(), seen.end(), encoder.ptr()) != seen.end()) continue;
            seen.push_back(encoder.ptr());
            nb::object bound = soft_attr(encoder, TT_STR("bound"));
            long long count = 0;
            if (!bound.is_valid() || !PyDict_CheckExact(bound.ptr()) ||
                !as_count(soft_attr(encoder, TT_STR("var_num")), count))
                return;
            integers.push_back(bound);
            end = std::max(end, count);
        }
        known = true;
    }

    static nb::object soft_attr(nb::handle obj, PyObject* name) {
        PyObject* raw = nullptr;
        tt::check_int(_PyObject_LookupAttr(obj.ptr(), name, &raw));
        return nb::steal(raw);
    }

    static bool as_count(nb::handle value, long long& out) {
        if (!value.is_valid() || !PyLong_CheckExact(value.ptr())) return false;
        int overflow = 0;
        out = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (out == -1 && PyErr_Occurred()) tt::throw_error();
        return !overflow;
    }

    bool is_integer(nb::handle index) const {
        for (const nb::object& bound : integers)
            if (tt::contains(bound, index)) return true;
        return false;
    }

    // A plain int label that is one of the bits; anything else is left to
    // `all()`.
    bool holds_int(PyObject* label) const {
        if (!PyLong_CheckExact(label)) return false;
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(label, &overflow);
        if (overflow || i < 0 || i >= end) return false;
        return i >= first_fresh || !is_integer(label);
    }

    // Every bit, as a set: also those that only the builder's models hold
    // (a slack's, where no encoder is kept).
    nb::object all(nb::handle builder) const {
        nb::object bits = tt::owned(PySet_New(nullptr));
        for (auto& [_, by_subs] : tt::item_pairs(tt::getattr(var_map, TT_STR("var_map"))))
            for (auto& [__, index] : tt::item_pairs(by_subs))
                if (!is_integer(index)) tt::check_int(PySet_Add(bits.ptr(), index.ptr()));
        for (long long i = first_fresh; i < end; ++i) {
            nb::object index = tt::owned(PyLong_FromLongLong(i));
            tt::check_int(PySet_Add(bits.ptr(), index.ptr()));
        }
        auto add_keys = [&](nb::handle model) {
            nb::object coeff = soft_attr(model, TT_STR("coeff"));
            if (!coeff.is_valid() || !PyDict_CheckExact(coeff.ptr())) return;
            for (auto& [key, _] : tt::item_pairs(coeff))
                if (PyTuple_CheckExact(key.ptr()))
                    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key.ptr()); ++i)
                        tt::check_int(PySet_Add(bits.ptr(), PyTuple_GET_ITEM(key.ptr(), i)));
        };
        nb::object objective = soft_attr(builder, TT_STR("objective"));
        if (objective.is_valid()) add_keys(objective);
        for (PyObject* field : {TT_STR("penalty"), TT_STR("linear_penalty"), TT_STR("custom_penalty")}) {
            nb::object by_label = soft_attr(builder, field);
            if (!by_label.is_valid() || !PyDict_CheckExact(by_label.ptr())) continue;
            for (auto& [_, by_index] : tt::item_pairs(by_label))
                if (PyDict_CheckExact(by_index.ptr()))
                    for (auto& [__, model] : tt::item_pairs(by_index)) add_keys(model);
        }
        return bits;
    }
};

// The response's variables as far as they can be read without using up the
// samples: the keys of samples that are dicts in a list or tuple, or else
// the response's `variables` (as dimod's has). Read until `stop` is true of
// one; an invalid object when they cannot be read.
template <typename Stop>
nb::object response_variables(nb::handle response, nb::handle samples, Stop&& stop) {
    nb::list labels;
    PyObject* s = samples.ptr();
    if (PyList_CheckExact(s) || PyTuple_CheckExact(s)) {
        nb::object items = tt::owned(PySequence_Tuple(s));
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(items.ptr()); ++k)
            if (!PyDict_CheckExact(PyTuple_GET_ITEM(items.ptr(), k))) return {};
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(items.ptr()); ++k) {
            nb::object keys = tt::owned(PyDict_Keys(PyTuple_GET_ITEM(items.ptr(), k)));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
                PyObject* label = PyList_GET_ITEM(keys.ptr(), i);
                if (stop(label)) return labels;
                tt::check_int(PyList_Append(labels.ptr(), label));
            }
        }
        // Labels met again in later samples are named once.
        nb::dict unique;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels.ptr()); ++i)
            tt::set_item(unique, PyList_GET_ITEM(labels.ptr(), i), Py_None);
        return tt::owned(PyDict_Keys(unique.ptr()));
    }
    nb::object variables = Bits::soft_attr(response, TT_STR("variables"));
    if (!variables.is_valid()) return {};
    tt::for_each(variables, [&](nb::handle label) {
        if (stop(label.ptr())) return false;
        labels.append(label);
        return true;
    });
    return labels;
}

// Samples labelled by anything but the QUBO's indices would read every bit
// as 0: a response none of whose variables is a bit of the builder is
// refused, when the builder has bits. One that lacks only some reads them
// as 0.
void require_bit_labels(nb::handle response, nb::handle samples, nb::handle builder,
                        nb::handle encoders, nb::handle compiled_form) {
    Bits bits(encoders, compiled_form);
    if (!bits.known) return;
    bool found = false;
    nb::object labels = response_variables(response, samples, [&](PyObject* label) {
        return found = bits.holds_int(label);
    });
    if (found || !labels.is_valid() || !PyList_GET_SIZE(labels.ptr())) return;
    // Labels such as numpy ints or 1.0 find their bit as dict keys do.
    nb::object all = bits.all(builder);
    if (!PySet_GET_SIZE(all.ptr())) return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels.ptr()); ++i) {
        int in = PySet_Contains(all.ptr(), PyList_GET_ITEM(labels.ptr(), i));
        tt::check_int(in);
        if (in) return;
    }
    tt::raise_format(PyExc_ValueError,
                     "decode_from_sabrel(): none of the response's variables (%U) is a bit of "
                     "the builder: the samples must be labelled by the QUBO's integer indices, "
                     "as get_qubo_dict() and get_hubo_dict() give them.",
                     tt::first_reprs(labels).ptr());
}

nb::object decode_from_sabrel(nb::handle response, nb::handle binary_poly_builder,
                              nb::handle compiled_form) {
    nb::object samples = samples_in_record_order(response);
    nb::object encoders = tt::getattr(binary_poly_builder, TT_STR("binary_encoder"));
    require_bit_labels(response, samples, binary_poly_builder, encoders, compiled_form);
    nb::object sample_set = tt::call(global(TT_STR("decode_from_dict_binary_result")), samples,
                                     encoders, compiled_form);

    nb::object num_occurrences = tt::owned(PyList_New(0));
    nb::object third = nb::int_(2);
    tt::for_each(tt::getattr(response, TT_STR("record")), [&](nb::handle row) {
        tt::signal_steps();
        nb::object count = tt::owned(PyObject_GetItem(row.ptr(), third.ptr()));
        tt::check_int(PyList_Append(num_occurrences.ptr(), count.ptr()));
    });

    nb::object tq = global(TT_STR("tq"));
    nb::object solution = tt::getattr(tt::getattr(sample_set, TT_STR("record")), TT_STR("solution"));
    nb::object record = tt::call_kw(tt::getattr(tq, TT_STR("Record")),
                                    TT_NAMES("solution", "num_occurrences"), solution,
                                    num_occurrences);
    tt::setattr(sample_set, TT_STR("record"), record);

    nb::object energy = tt::getattr(tt::getattr(response, TT_STR("record")), TT_STR("energy"));
    nb::object decoded = tt::getattr(sample_set, TT_STR("evaluation"));
    nb::object evaluation = tt::call_kw(
        tt::getattr(tq, TT_STR("Evaluation")),
        TT_NAMES("energy", "objective", "constraint_violations", "constraint_forall",
                 "constraint_values", "penalty"),
        energy, tt::getattr(decoded, TT_STR("objective")),
        tt::getattr(decoded, TT_STR("constraint_violations")),
        tt::getattr(decoded, TT_STR("constraint_forall")),
        tt::getattr(decoded, TT_STR("constraint_values")), tt::getattr(decoded, TT_STR("penalty")));
    tt::setattr(sample_set, TT_STR("evaluation"), evaluation);
    return sample_set;
}

// The bit decoder reads 0 and 1: a response of another variable type (a
// QUBO sampled as an Ising model gives -1 and +1) is refused. A response
// that tells no type is taken as binary.
void require_binary(nb::handle response) {
    nb::object vartype = nb::steal(PyObject_GetAttr(response.ptr(), TT_STR("vartype")));
    if (!vartype.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) tt::throw_error();
        PyErr_Clear();
        return;
    }
    if (vartype.is_none()) return;
    nb::object name = nb::steal(PyObject_GetAttr(vartype.ptr(), TT_STR("name")));
    if (!name.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) tt::throw_error();
        PyErr_Clear();
        name = vartype;  // a plain text such as "BINARY"
    }
    nb::object binary = tt::from_utf8("BINARY");
    if (tt::equals(name, binary)) return;
    tt::raise_format(PyExc_ValueError,
                     "decode_from_sabrel() decodes samples of 0 and 1, but the response's "
                     "variable type is %S: sample the QUBO as a binary model, or change the "
                     "response's variable type to BINARY first.",
                     name.ptr());
}

nb::object decode_from_sabrel_entry(nb::handle response, nb::handle binary_poly_builder,
                                    nb::handle compiled_form) {
    tt::require_compiled_instance(compiled_form, "decode_from_sabrel", "compiled_form");
    require_binary(response);
    return decode_from_sabrel(response, binary_poly_builder, compiled_form);
}

constexpr const char* kDecodeDoc =
    "The sample set of a sampler's response to a dictionary of "
    "`binary_poly_builder`: the bit decoder's solutions and evaluation, with "
    "the response's occurrence counts (the third item of each row of "
    "`response.record`) and its energies (`response.record.energy`). The "
    "samples are taken in the order of the rows: a `samples` method that "
    "takes `sorted_by` (as dimod's does) is called with `sorted_by=None`. "
    "A response whose `vartype` is not BINARY is refused, as is anything but "
    "a compiled instance as `compiled_form`, and a response none of whose "
    "variables is a bit of the builder (when it has bits): samples are "
    "labelled by the QUBO's integer indices. Bits a response lacks read as "
    "0.";

}  // namespace

TT_MODULE(sampler_decode, m) {
    m.attr("tq") = tt::import("toramic");
    tt::bind_from(m, "toramic_transpiler.core.compile.compiled_form", "CompiledInstance");
    tt::bind_from(m, "toramic_transpiler.core.pubo.binary_poly_builder", "BinaryPolyBuilder");
    tt::bind_from(m, "toramic_transpiler.core.pubo.bit_decode", "decode_from_dict_binary_result");

    tt::def<decode_from_sabrel_entry>(m, "decode_from_sabrel",
                                {{"response", "'sb.Response'"},
                                 {"binary_poly_builder", "BinaryPolyBuilder"},
                                 {"compiled_form", "CompiledInstance"}},
                                {.returns = "tq.SampleSet", .doc = kDecodeDoc});
}
