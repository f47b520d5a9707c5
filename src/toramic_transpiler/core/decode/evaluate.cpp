// evaluate: solutions of a compiled instance become the modelling library's
// evaluation record (objective values, per-index constraint violations and
// their sums, penalty sums). calc_expr and eval_constraint value one sample.
#include "value.hpp"

#include <tt/rules/mistakes.hpp>

#include <cmath>
#include <cfloat>
#include <unordered_map>
#include <vector>

namespace {

// Imported names and the module's own functions are read from the module's
// namespace at call time, then the builtins, as Python code reads its globals.
nb::handle g_builtins;

// numpy's scalar types, whose arithmetic with floats is double arithmetic.
PyTypeObject* g_float64 = nullptr;
// numpy's integer scalar types (int64 first; the int8 of samplers among
// them): with a float operand their arithmetic is float64 arithmetic on the
// value as a double, which holds it exactly up to 2**53.
std::vector<PyTypeObject*> g_int_types;

bool numpy_int(PyTypeObject* type) {
    for (PyTypeObject* t : g_int_types)
        if (type == t) return true;
    return false;
}

// The poly_value function bound at load, the _poly_value it calls and that
// module's namespace; null when what was bound is not ours.
PyObject* g_poly_value = nullptr;
PyObject* g_poly_value_impl = nullptr;
nb::handle g_poly_value_globals;

using tt::global;

// A name as Python code reads it: the module's globals, then the builtins.
nb::object global_or_builtin(PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(tt::module_dict().ptr(), name);
    if (!value && !PyErr_Occurred()) value = PyDict_GetItemWithError(g_builtins.ptr(), name);
    if (value) return nb::borrow(value);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    tt::throw_error();
}

// ------------------------------------------------------- prepared values

// How a number takes part in double arithmetic: as an exact float or small
// int (plain), as a numpy float64 or integer (the result is a numpy float64),
// or not at all.
enum Kind : uint8_t { kPlain = 0, kNumpy = 1, kOther = 2 };

Kind classify(PyObject* obj, double& out) {
    if (tt::value::plain_number(obj, out)) return kPlain;
    PyTypeObject* type = Py_TYPE(obj);
    if (type == g_float64) {
        out = PyFloat_AS_DOUBLE(obj);  // a float subclass
        return kNumpy;
    }
    if (numpy_int(type)) {
        nb::object index = tt::owned(PyNumber_Index(obj));
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (overflow || v > tt::value::kExactIntLimit || v < -tt::value::kExactIntLimit)
            return kOther;
        out = (double)v;
        return kNumpy;
    }
    return kOther;
}

// numpy checks the floating-point status after each scalar operation and
// warns on overflow and invalid results (underflow too, when asked to).
// An operation that could have raised any of them is left to numpy.
inline bool numpy_mul_quiet(double a, double b, double p) {
    if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(p)) return false;
    if (p == 0.0) return a == 0.0 || b == 0.0;
    return std::fabs(p) >= DBL_MIN;
}

inline bool numpy_add_quiet(double a, double b, double s) {
    return std::isfinite(a) && std::isfinite(b) && std::isfinite(s);
}

// A product that may have lost precision below the normal range.
inline bool may_underflow(double a, double b, double p) {
    return std::fabs(p) < DBL_MIN && (p != 0.0 || (a != 0.0 && b != 0.0));
}

// The polynomials of one evaluate call, each turned once into arrays of
// coefficients and variable slots, and the values of the current sample by
// slot, read once per sample (again when the sample changes). The arrays
// give exactly what the interpreter's arithmetic gives (value and type);
// where they cannot, the generic path does the work.
class Evaluator {
public:
    // The value of `poly` at `sample`, from the prepared arrays when they
    // can give it, else by the generic path. Reads `constant`, then `coeff`,
    // once either way.
    nb::object value(nb::handle sample, nb::handle poly) {
        nb::object constant = tt::getattr(poly, TT_STR("constant"));
        nb::object coeff = tt::getattr(poly, TT_STR("coeff"));
        if (use_sample(sample)) {
            const Prepared& p = prepared(poly, constant, coeff);
            if (p.native) {
                if (p.term_begin == p.term_end) return constant;
                double out;
                bool numpy;
                if (run(p, out, numpy)) {
                    nb::object result = tt::owned(PyFloat_FromDouble(out));
                    if (numpy) result = tt::call(nb::handle((PyObject*)g_float64), result);
                    return result;
                }
            }
        }
        return tt::value::value_from(sample, constant, coeff);
    }

private:
    struct Term {
        double coefficient;
        uint32_t begin, end;  // into slots_
        bool numpy;
    };
    struct Prepared {
        nb::object poly, constant, coeff;  // held, so their addresses stay theirs
        uint64_t version = 0;
        bool native = false;
        bool changed = false;  // prepared again after a change
        bool numpy = false;
        double constant_value = 0.0;
        size_t term_begin = 0, term_end = 0;
    };

    // Takes the sample's values when its keys are of types whose lookup
    // runs no Python code; a new or changed sample is read afresh.
    bool use_sample(nb::handle sample) {
        if (!PyDict_CheckExact(sample.ptr())) return false;
        if (sample.ptr() == sample_.ptr() && tt::dict_version(sample.ptr()) == sample_version_)
            return sample_ok_;
        sample_ = nb::borrow(sample);
        sample_version_ = tt::dict_version(sample.ptr());
        sample_ok_ = true;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(sample.ptr(), &pos, &key, &value)) {
            PyTypeObject* type = Py_TYPE(key);
            if (type != &PyLong_Type && type != &PyBool_Type && type != &PyFloat_Type &&
                type != &PyUnicode_Type && key != Py_None) {
                sample_ok_ = false;
                return false;
            }
        }
        sample_plain_ = true;
        for (uint32_t s = 0; s < (uint32_t)index_objects_.size(); ++s) load(s);
        return true;
    }

    const Prepared& prepared(nb::handle poly, nb::handle constant, nb::handle coeff) {
        auto found = by_poly_.find(poly.ptr());
        if (found != by_poly_.end()) {
            Prepared& p = polys_[found->second];
            if (p.constant.ptr() == constant.ptr() && p.coeff.ptr() == coeff.ptr() &&
                (!PyDict_CheckExact(coeff.ptr()) || p.version == tt::dict_version(coeff.ptr())))
                return p;
            // Its arrays are not reclaimed: one that keeps changing is left
            // to the generic path after its second preparation, so that the
            // arrays do not grow with every sample.
            if (p.changed) {
                p.native = false;
                p.constant = nb::borrow(constant);
                p.coeff = nb::borrow(coeff);
                if (PyDict_CheckExact(coeff.ptr())) p.version = tt::dict_version(coeff.ptr());
                return p;
            }
            p = prepare(poly, constant, coeff);
            p.changed = true;
            return p;
        }
        by_poly_.emplace(poly.ptr(), polys_.size());
        polys_.push_back(prepare(poly, constant, coeff));
        return polys_.back();
    }

    Prepared prepare(nb::handle poly, nb::handle constant, nb::handle coeff) {
        Prepared p;
        p.poly = nb::borrow(poly);
        p.constant = nb::borrow(constant);
        p.coeff = nb::borrow(coeff);
        if (!PyDict_CheckExact(coeff.ptr())) return p;
        p.version = tt::dict_version(coeff.ptr());
        Kind kind = classify(constant.ptr(), p.constant_value);
        if (kind == kOther) return p;
        p.numpy = kind == kNumpy;
        size_t terms_before = terms_.size(), slots_before = slots_.size();
        p.term_begin = terms_before;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(coeff.ptr(), &pos, &key, &value)) {
            Term term;
            Kind k = classify(value, term.coefficient);
            bool ok = k != kOther && PyTuple_CheckExact(key) &&
                      slots_.size() + (size_t)PyTuple_GET_SIZE(key) < UINT32_MAX;
            term.numpy = k == kNumpy;
            term.begin = (uint32_t)slots_.size();
            for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(key); ++i) {
                PyObject* index = PyTuple_GET_ITEM(key, i);
                int overflow = 0;
                long long v = PyLong_CheckExact(index)
                                  ? PyLong_AsLongLongAndOverflow(index, &overflow)
                                  : 0;
                ok = PyLong_CheckExact(index) && !overflow;
                if (ok) slots_.push_back(slot(v, index));
            }
            if (!ok) {
                terms_.resize(terms_before);
                slots_.resize(slots_before);
                return p;
            }
            term.end = (uint32_t)slots_.size();
            terms_.push_back(term);
        }
        p.term_end = terms_.size();
        p.native = true;
        return p;
    }

    uint32_t slot(long long index, PyObject* obj) {
        auto [it, inserted] = slot_of_.emplace(index, (uint32_t)index_objects_.size());
        if (inserted) {
            index_objects_.push_back(nb::borrow(obj));
            values_.push_back(0.0);
            kinds_.push_back(kOther);
            if (sample_ok_) load(it->second);
        }
        return it->second;
    }

    // Reads the current sample's value of slot `s`.
    void load(uint32_t s) {
        PyObject* found = PyDict_GetItemWithError(sample_.ptr(), index_objects_[s].ptr());
        if (!found) {
            if (PyErr_Occurred()) tt::throw_error();
            values_[s] = 0.0;  // a missing index counts as the int 0
            kinds_[s] = kPlain;
            return;
        }
        kinds_[s] = classify(found, values_[s]);
        if (kinds_[s] != kPlain) sample_plain_ = false;
    }

    // The interpreter's arithmetic on doubles, with numpy taking over the
    // result type once one of its scalars is an operand.
    bool run(const Prepared& p, double& out, bool& numpy) {
        tt::signal_steps(p.term_end - p.term_begin);
        if (!sample_plain_) return run_mixed(p, out, numpy);
        // Only the coefficients and the constant can be numpy's: the term
        // values are products of plain numbers, and numpy takes over from
        // the first numpy coefficient on. An overflow or invalid operation
        // leaves the result non-finite, so one test at the end finds it.
        double result = p.constant_value;
        bool result_numpy = p.numpy;
        bool underflow = false;
        for (size_t t = p.term_begin; t < p.term_end; ++t) {
            const Term& term = terms_[t];
            double tv = 1.0;
            for (uint32_t k = term.begin; k < term.end; ++k) tv = tv * values_[slots_[k]];
            double product = term.coefficient * tv;
            if (term.numpy) {
                underflow |= may_underflow(term.coefficient, tv, product);
                result_numpy = true;
            }
            result = result + product;
        }
        if (result_numpy && (underflow || !std::isfinite(result))) return false;
        out = result;
        numpy = result_numpy;
        return true;
    }

    // The same for samples that hold numpy scalars or other numbers.
    bool run_mixed(const Prepared& p, double& out, bool& numpy) {
        double result = p.constant_value;
        bool result_numpy = p.numpy;
        for (size_t t = p.term_begin; t < p.term_end; ++t) {
            const Term& term = terms_[t];
            double tv = 1.0;
            bool tv_numpy = false;
            for (uint32_t k = term.begin; k < term.end; ++k) {
                uint32_t s = slots_[k];
                if (kinds_[s] == kOther) return false;
                double product = tv * values_[s];
                bool by_numpy = tv_numpy || kinds_[s] == kNumpy;
                if (by_numpy && !numpy_mul_quiet(tv, values_[s], product)) return false;
                tv = product;
                tv_numpy = by_numpy;
            }
            double product = term.coefficient * tv;
            bool by_numpy = term.numpy || tv_numpy;
            if (by_numpy && !numpy_mul_quiet(term.coefficient, tv, product)) return false;
            double sum = result + product;
            bool sum_numpy = result_numpy || by_numpy;
            if (sum_numpy && !numpy_add_quiet(result, product, sum)) return false;
            result = sum;
            result_numpy = sum_numpy;
        }
        out = result;
        numpy = result_numpy;
        return true;
    }

    std::unordered_map<PyObject*, size_t> by_poly_;
    std::vector<Prepared> polys_;
    std::vector<Term> terms_;
    std::vector<uint32_t> slots_;
    std::unordered_map<long long, uint32_t> slot_of_;
    std::vector<nb::object> index_objects_;
    std::vector<double> values_;
    std::vector<uint8_t> kinds_;
    nb::object sample_;
    uint64_t sample_version_ = 0;
    bool sample_ok_ = false;
    bool sample_plain_ = false;  // every loaded value is a plain number
};

// ------------------------------------------------------------ evaluation

nb::object eval_constraint_entry(nb::handle sample, nb::handle compiled_form);
nb::object calc_expr_entry(nb::handle sample, nb::handle compiled_form);
void check_sample_keys(nb::handle sample, Py_ssize_t position);

// poly_value(sample, poly) through the module's name; while that name holds
// the function bound at load, and it still calls its own _poly_value, the
// value is computed here.
nb::object value_at(nb::handle sample, nb::handle poly, Evaluator* evaluator) {
    nb::object fn = global(TT_STR("poly_value"));
    if (fn.ptr() == g_poly_value && g_poly_value) {
        PyObject* impl = PyDict_GetItemWithError(g_poly_value_globals.ptr(), TT_STR("_poly_value"));
        if (!impl && PyErr_Occurred()) tt::throw_error();
        if (impl == g_poly_value_impl) {
            if (evaluator) return evaluator->value(sample, poly);
            return tt::value::value_of(sample, poly);
        }
    }
    return tt::call(fn, sample, poly);
}

// {label: {forall tuple: value}} over the per-index maps of `per_label`.
nb::object values_by_label(nb::handle sample, nb::handle per_label, Evaluator* evaluator) {
    nb::dict result;
    nb::object items = tt::call_method(per_label, TT_STR("items"));
    tt::for_each(items, [&](nb::handle item) {
        auto [label, per_index] = tt::unpack<2>(item);
        nb::dict values;
        tt::set_item(result, label, values);
        nb::object inner = tt::call_method(per_index, TT_STR("items"));
        tt::for_each(inner, [&](nb::handle entry) {
            auto [key, poly] = tt::unpack<2>(entry);
            tt::signal_steps();
            nb::object v = value_at(sample, poly, evaluator);
            tt::set_item(values, key, v);
        });
    });
    return result;
}

nb::object eval_constraint(nb::handle sample, nb::handle compiled_form, Evaluator* evaluator) {
    return values_by_label(sample, tt::getattr(compiled_form, TT_STR("constraint")), evaluator);
}

nb::object calc_expr(nb::handle sample, nb::handle compiled_form, Evaluator* evaluator) {
    nb::object objective =
        value_at(sample, tt::getattr(compiled_form, TT_STR("objective")), evaluator);
    nb::object fn = global(TT_STR("eval_constraint"));
    nb::object constraint = tt::is_native<eval_constraint_entry>(fn.ptr())
                                ? eval_constraint(sample, compiled_form, evaluator)
                                : tt::call(fn, sample, compiled_form);
    nb::object penalty =
        values_by_label(sample, tt::getattr(compiled_form, TT_STR("penalty")), evaluator);
    return tt::call_kw(global(TT_STR("CalculatedExpression")),
                       TT_NAMES("objective", "constraint", "penalty"), objective, constraint,
                       penalty);
}

// {label: []} for every label of `per_label`.
nb::object empty_lists(nb::handle per_label) {
    nb::dict result;
    nb::object keys = tt::call_method(per_label, TT_STR("keys"));
    tt::for_each(keys, [&](nb::handle label) {
        tt::set_item(result, label, nb::list());
    });
    return result;
}

nb::object np_attr(PyObject* name) { return tt::getattr(global(TT_STR("np")), name); }

// list(mapping.values())
nb::object values_list(nb::handle mapping) {
    nb::object values = tt::call_method(mapping, TT_STR("values"));
    return tt::owned(PySequence_List(values.ptr()));
}

// np.array([list(key) for key in per_index.keys()])
nb::object forall_table(nb::handle per_index) {
    nb::list rows;
    nb::object keys = tt::call_method(per_index, TT_STR("keys"));
    tt::for_each(keys, [&](nb::handle key) {
        tt::check_int(PyList_Append(rows.ptr(), tt::owned(PySequence_List(key.ptr())).ptr()));
    });
    return tt::call(np_attr(TT_STR("array")), rows);
}

// The violations of one constraint at one sample, from its values.
nb::object violations(nb::handle compiled_form, nb::handle label, nb::handle per_index) {
    nb::object values = tt::call(np_attr(TT_STR("array")), values_list(per_index));
    nb::object constraints =
        tt::getattr(tt::getattr(compiled_form, TT_STR("problem")), TT_STR("constraints"));
    nb::object record = tt::owned(PyObject_GetItem(constraints.ptr(), label.ptr()));
    nb::object kind = tt::getattr(tt::getattr(record, TT_STR("condition")), TT_STR("kind"));
    nb::object kinds = tt::getattr(global(TT_STR("subs_expr")), TT_STR("ConstraintKind"));
    nb::object equal = tt::getattr(kinds, TT_STR("EQUAL"));
    nb::object same = tt::owned(PyObject_RichCompare(kind.ptr(), equal.ptr(), Py_EQ));
    if (tt::truth(same)) return tt::call(np_attr(TT_STR("abs")), values);
    nb::object zero = nb::int_(0);
    nb::object feasible = tt::owned(PyObject_RichCompare(values.ptr(), zero.ptr(), Py_LE));
    nb::object fill = tt::owned(PyFloat_FromDouble(0.0));
    tt::check_int(PyObject_SetItem(values.ptr(), feasible.ptr(), fill.ptr()));
    return values;
}

void append_to(nb::handle lists, nb::handle label, nb::handle value) {
    nb::object list = tt::owned(PyObject_GetItem(lists.ptr(), label.ptr()));
    tt::call_method(list, TT_STR("append"), value);
}

nb::object evaluate(nb::handle samples, nb::handle compiled_form) {
    nb::list objectives;
    nb::object const_violation = empty_lists(tt::getattr(compiled_form, TT_STR("constraint")));
    nb::dict constraint_forall;
    nb::list constraint_values;
    nb::object pena_violation = empty_lists(tt::getattr(compiled_form, TT_STR("penalty")));

    Evaluator evaluator;
    Py_ssize_t i = 0;
    tt::for_each(samples, [&](nb::handle given) {
        tt::signal_steps();  // an endless iterator of samples
        nb::object sample = tt::call(nb::handle((PyObject*)&PyDict_Type), given);
        check_sample_keys(sample, i);
        nb::object fn = global(TT_STR("calc_expr"));
        nb::object result = tt::is_native<calc_expr_entry>(fn.ptr())
                                ? calc_expr(sample, compiled_form, &evaluator)
                                : tt::call(fn, sample, compiled_form);

        tt::check_int(PyList_Append(objectives.ptr(), tt::getattr(result, TT_STR("objective")).ptr()));
        nb::dict values_of_sample;
        tt::check_int(PyList_Append(constraint_values.ptr(), values_of_sample.ptr()));

        nb::object constraint = tt::getattr(result, TT_STR("constraint"));
        nb::object items = tt::call_method(constraint, TT_STR("items"));
        tt::for_each(items, [&](nb::handle item) {
            auto [label, per_index] = tt::unpack<2>(item);
            if (i == 0)
                tt::check_int(PyObject_SetItem(constraint_forall.ptr(), label.ptr(),
                                               forall_table(per_index).ptr()));
            nb::object values = violations(compiled_form, label, per_index);
            append_to(const_violation, label, tt::call(np_attr(TT_STR("sum")), values));
            tt::check_int(PyObject_SetItem(values_of_sample.ptr(), label.ptr(), values.ptr()));
        });

        nb::object penalty = tt::getattr(result, TT_STR("penalty"));
        nb::object penalty_items = tt::call_method(penalty, TT_STR("items"));
        tt::for_each(penalty_items, [&](nb::handle item) {
            auto [label, per_index] = tt::unpack<2>(item);
            nb::object total = tt::call(global_or_builtin(TT_STR("sum")), values_list(per_index));
            append_to(pena_violation, label, total);
        });
        ++i;
    });

    nb::object objective_array = tt::call_kw(np_attr(TT_STR("array")), TT_NAMES("dtype"),
                                             objectives, np_attr(TT_STR("float64")));
    nb::object evaluation = tt::getattr(global(TT_STR("tq")), TT_STR("Evaluation"));
    return tt::call_kw(evaluation,
                       TT_NAMES("objective", "constraint_violations", "constraint_forall",
                                "constraint_values", "penalty"),
                       objective_array, const_violation, constraint_forall, constraint_values,
                       pena_violation);
}

// ------------------------------------------------------------------ entries

// Samples map variable indices to values: a mapping given as `samples` is
// one sample (or a decoded solution), not a sequence of them.
void check_samples(nb::handle samples) {
    static nb::handle mapping;
    if (!PyDict_Check(samples.ptr())) {
        if (PyList_CheckExact(samples.ptr()) || PyTuple_CheckExact(samples.ptr())) return;
        if (!mapping.is_valid())
            mapping = nb::object(tt::import("collections.abc").attr("Mapping")).release();
        if (!tt::is_instance(samples, mapping)) return;
    }
    tt::raise_format(PyExc_TypeError,
                     "evaluate() takes a sequence of samples, got a %.200s: samples map variable "
                     "indices to values, so give one sample as a list of one.",
                     Py_TYPE(samples.ptr())->tp_name);
}

// Every key of a sample is a variable index.
void check_sample_keys(nb::handle sample, Py_ssize_t position) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(sample.ptr(), &pos, &key, &value)) {
        if (PyLong_CheckExact(key)) continue;
        nb::object held = nb::borrow(key);
        if (tt::is_integer(held)) continue;
        tt::raise_format(PyExc_TypeError,
                         "evaluate(): sample %zd has the key %R, which is no variable index: "
                         "samples map variable indices (integers) to values.",
                         position, key);
    }
}

nb::object evaluate_entry(nb::handle samples, nb::handle compiled_form) {
    check_samples(samples);
    return evaluate(samples, compiled_form);
}

nb::object calc_expr_entry(nb::handle sample, nb::handle compiled_form) {
    tt::check_dict_arg(sample, "sample");
    return calc_expr(sample, compiled_form, nullptr);
}

nb::object eval_constraint_entry(nb::handle sample, nb::handle compiled_form) {
    tt::check_dict_arg(sample, "sample");
    return eval_constraint(sample, compiled_form, nullptr);
}

constexpr const char* kEvaluateDoc =
    "Evaluates `samples`, a sequence or iterable (not a mapping) of samples "
    "(each a mapping or pairs of variable index and value, copied into a new "
    "dict; an index is an integer) against `compiled_form` and returns "
    "tq.Evaluation: the objective values as a float64 array; per constraint "
    "label the violation sum of each sample (absolute values for equalities, "
    "positive parts otherwise), its forall tuples (from the first sample) "
    "and per sample the array of violations; per penalty label the sum of "
    "each sample's penalty values.";

constexpr const char* kCalcExprDoc =
    "The objective, constraint and penalty values of one sample (a dict of "
    "variable index to value) as a CalculatedExpression.";

constexpr const char* kEvalConstraintDoc =
    "The value (left side minus right side) of every constraint instance at "
    "one sample, by label and forall tuple.";

// The function object bound under `name` in `module` when it is one of the
// library's, else null; a new reference kept for the module's lifetime.
PyObject* library_function(nb::handle module, const char* name) {
    nb::object fn = module.attr(name);
    tt::detail::function_type();  // this module's type is in the set too
    int ours = PySet_Contains(tt::detail::function_types(), (PyObject*)Py_TYPE(fn.ptr()));
    tt::check_int(ours);
    return ours ? fn.release().ptr() : nullptr;
}

}  // namespace

TT_MODULE(evaluate, m) {
    g_builtins = nb::borrow(PyModule_GetDict(tt::import("builtins").ptr())).release();

    m.attr("typ") = tt::import("typing");
    nb::object dataclass = tt::bind_from(m, "dataclasses", "dataclass");
    nb::object np = tt::import("numpy");
    m.attr("np") = np;
    g_float64 = reinterpret_cast<PyTypeObject*>(np.attr("float64").inc_ref().ptr());
    for (const char* name : {"int64", "int8", "int16", "int32", "uint8", "uint16", "uint32",
                             "uint64", "longlong", "ulonglong"}) {
        auto* type = reinterpret_cast<PyTypeObject*>(np.attr(name).ptr());
        if (!numpy_int(type)) g_int_types.push_back((PyTypeObject*)Py_NewRef(type));
    }
    m.attr("tq") = tt::import("toramic");
    tt::bind_from(m, "toramic_transpiler.core", "CompiledInstance");
    m.attr("subs_expr") = tt::import("toramic_transpiler.core.substitute").attr("substitutable_expr");
    nb::object poly_value_module = tt::import("toramic_transpiler.core.decode.poly_value");
    m.attr("poly_value") = poly_value_module.attr("poly_value");
    g_poly_value = library_function(poly_value_module, "poly_value");
    g_poly_value_impl = library_function(poly_value_module, "_poly_value");
    if (!g_poly_value_impl) Py_CLEAR(g_poly_value);
    g_poly_value_globals = nb::borrow(PyModule_GetDict(poly_value_module.ptr())).release();

    tt::ClassBuilder calculated(m, "CalculatedExpression");
    calculated.field("objective", "float")
        .field("constraint", "dict[str, dict[tuple[int, ...], float]]")
        .field("penalty", "dict[str, dict[tuple[int, ...], float]]");
    m.attr("CalculatedExpression") = calculated.make_dataclass(dataclass);

    tt::def<evaluate_entry>(m, "evaluate",
                            {{"samples", "typ.Iterable[dict[int, int | float]]"},
                             {"compiled_form", "CompiledInstance"}},
                            {.returns = "tq.Evaluation", .doc = kEvaluateDoc});
    tt::def<calc_expr_entry>(m, "calc_expr",
                             {{"sample", "dict[int, int | float]"},
                              {"compiled_form", "CompiledInstance"}},
                             {.returns = "CalculatedExpression", .doc = kCalcExprDoc});
    tt::def<eval_constraint_entry>(m, "eval_constraint",
                                   {{"sample", "dict[int, int | float]"},
                                    {"compiled_form", "CompiledInstance"}},
                                   {.doc = kEvalConstraintDoc});
}
