// decode_from_sabrel: a sampler's response back into the modelling library's
// sample set. The bit decoder turns the samples into evaluated solutions; the
// response adds what only it knows, the energies and occurrence counts.
#include <tt/mistakes.hpp>
#include <tt/tt.hpp>
#include <tt/calls.hpp>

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

nb::object decode_from_sabrel(nb::handle response, nb::handle binary_poly_builder,
                              nb::handle compiled_form) {
    nb::object samples = samples_in_record_order(response);
    nb::object encoders = tt::getattr(binary_poly_builder, TT_STR("binary_encoder"));
    nb::object sample_set = tt::call(global(TT_STR("decode_from_dict_binary_result")), samples,
                                     encoders, compiled_form);

    nb::object num_occurrences = tt::check(PyList_New(0));
    nb::object rows = tt::check(PyObject_GetIter(tt::getattr(response, TT_STR("record")).ptr()));
    nb::object third = nb::int_(2);
    while (PyObject* raw = PyIter_Next(rows.ptr())) {
        nb::object row = nb::steal(raw);
        tt::signal_steps();
        nb::object count = tt::check(PyObject_GetItem(row.ptr(), third.ptr()));
        tt::check_int(PyList_Append(num_occurrences.ptr(), count.ptr()));
    }
    if (PyErr_Occurred()) tt::throw_error();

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
    "a compiled instance as `compiled_form`.";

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
