// build_binary_poly_builder: the binary models of a compiled instance, ready
// for get_hubo_dict / get_qubo_dict. Integer variables become bits through one
// IntegerEncoder; an inequality g <= 0 takes a bounded integer slack s, so that
// its penalty (g + s)^2 is zero exactly where g is feasible.
#include <tt/rules/mistakes.hpp>
#include <tt/poly/key.hpp>
#include <tt/tt.hpp>
#include <tt/binding/calls.hpp>
#include <tt/binding/unpack.hpp>

#include "normalize_rule.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

using tt::global;

using tt::set_item;

// float(value): the object itself when it is an exact float.
nb::object exact_float(nb::handle value) {
    PyObject* v = value.ptr();
    if (PyFloat_CheckExact(v)) return nb::borrow(value);
    if (PyFloat_Check(v)) return tt::owned(PyFloat_FromDouble(PyFloat_AS_DOUBLE(v)));
    return tt::owned(PyNumber_Float(v));
}

// ------------------------------------------------------------ model terms
//
// A model holds float coefficients under keys in one form, a tuple of exact
// ints in strictly ascending order (a bit times itself is the bit), so that
// (1, 2) and (2, 1), or (3, 3) and (3,), meet in one term, as the sampler
// sees them.

// Appends the indices of `key` to `flat` when it is in that form, each read
// as the polynomial core reads an index.
bool parse_key(PyObject* key, std::vector<int64_t>& flat) {
    if (!PyTuple_CheckExact(key)) return false;
    size_t start = flat.size();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i) {
        int64_t value;
        if (!tt::native::key_index(PyTuple_GET_ITEM(key, i), value) ||
            (i > 0 && value <= flat.back())) {
            flat.resize(start);
            return false;
        }
        flat.push_back(value);
    }
    return true;
}

// The key's indices sorted, each once.
nb::object canonical_key(nb::handle key) {
    nb::object indices = tt::owned(PySequence_List(key.ptr()));
    return tt::sorted_unique_key(indices);
}

struct Term {
    nb::object key, value;  // value: an exact float
    size_t start, size;     // the key's indices in ModelTerms::flat
    Py_hash_t hash;         // the key's, -1 when not known
};

struct ModelTerms {
    std::vector<Term> items;
    std::vector<int64_t> flat;
    bool changed = false;  // differs from the dict it was read from
    bool opaque = false;   // a key that is no tuple of ints: left unsorted

    double value(size_t i) const { return PyFloat_AS_DOUBLE(items[i].value.ptr()); }
};

// The terms of `coeff` in model form, equal keys added up where the first
// arrived.
ModelTerms read_terms(nb::handle given) {
    ModelTerms t;
    // A caller's encoder or square may hand back another mapping (or none):
    // read as dict() reads it.
    nb::object coeff = nb::borrow(given);
    if (!PyDict_CheckExact(given.ptr())) {
        coeff = tt::call(nb::handle((PyObject*)&PyDict_Type), given);
        t.changed = true;
    }
    t.items.reserve((size_t)PyDict_GET_SIZE(coeff.ptr()));
    bool rekeyed = false;
    // A float conversion or a key's comparisons may run Python code that
    // changes the dict: a change of size fails as in a Python loop over it.
    for (tt::MappingWalk walk(coeff); walk.next();) {
        Term term{walk.take_key(), walk.take_value(), t.flat.size(), 0, walk.hash()};
        if (!PyFloat_CheckExact(term.value.ptr())) {
            term.value = exact_float(term.value);
            t.changed = true;
        }
        if (!parse_key(term.key.ptr(), t.flat)) {
            term.key = canonical_key(term.key);
            term.hash = -1;
            t.changed = rekeyed = true;
            if (!parse_key(term.key.ptr(), t.flat)) t.opaque = true;
        }
        term.size = t.flat.size() - term.start;
        t.items.push_back(std::move(term));
    }
    if (!rekeyed) return t;
    // A rewritten key may meet another: add them up in a dict, in order.
    nb::dict merged;
    for (Term& term : t.items) {
        PyObject* found = PyDict_GetItemWithError(merged.ptr(), term.key.ptr());
        if (!found && PyErr_Occurred()) tt::throw_error();
        nb::object stored = nb::borrow(found);
        nb::object sum =
            found ? tt::owned(PyNumber_Add(stored.ptr(), term.value.ptr())) : term.value;
        set_item(merged, term.key, sum);
    }
    std::vector<Term> kept;
    for (Term& term : t.items) {
        PyObject* found = PyDict_GetItemWithError(merged.ptr(), term.key.ptr());
        if (!found) {
            if (PyErr_Occurred()) tt::throw_error();
            continue;  // a later duplicate
        }
        kept.push_back({term.key, nb::borrow(found), term.start, term.size, term.hash});
        tt::check_int(PyDict_DelItem(merged.ptr(), term.key.ptr()));
    }
    t.items.swap(kept);
    return t;
}

// Ascending key order: a square then yields its pair keys sorted.
void sort_terms(ModelTerms& t) {
    if (t.opaque) return;
    const auto& flat = t.flat;
    auto less = [&flat](const Term& a, const Term& b) {
        return std::lexicographical_compare(
            flat.begin() + (std::ptrdiff_t)a.start, flat.begin() + (std::ptrdiff_t)(a.start + a.size),
            flat.begin() + (std::ptrdiff_t)b.start, flat.begin() + (std::ptrdiff_t)(b.start + b.size));
    };
    if (std::is_sorted(t.items.begin(), t.items.end(), less)) return;
    std::stable_sort(t.items.begin(), t.items.end(), less);
    t.changed = true;
}

// What BinaryModel.normalize divides by: the largest absolute coefficient,
// or the constant when that is larger; 0.0 for no terms (nothing divided).
double divisor_of(const ModelTerms& t, double constant) {
    if (t.items.empty()) return 0.0;
    LargestMagnitude largest;
    for (size_t i = 0; i < t.items.size(); ++i) largest.add(t.value(i));
    return largest.divisor(constant);
}

// The terms as a dict, each divided by `divisor` unless it is 0.0 or 1.0;
// `source` itself when nothing differs from it.
nb::object to_dict(const ModelTerms& t, double divisor, nb::handle source = nb::handle()) {
    bool divide = divisor != 0.0 && divisor != 1.0;
    if (!divide && !t.changed && source.is_valid()) return nb::borrow(source);
    nb::object out = tt::owned(_PyDict_NewPresized((Py_ssize_t)t.items.size()));
    for (size_t i = 0; i < t.items.size(); ++i) {
        tt::signal_steps();
        const Term& term = t.items[i];
        nb::object value = divide ? tt::owned(PyFloat_FromDouble(t.value(i) / divisor)) : term.value;
        if (term.hash != -1)
            tt::check_int(_PyDict_SetItem_KnownHash(out.ptr(), term.key.ptr(), value.ptr(), term.hash));
        else
            set_item(out, term.key, value);
    }
    return out;
}

// ------------------------------------------------------------------ models

// A polynomial over bits: float coefficients in model form, float constant.
struct BitPoly {
    ModelTerms terms;
    double constant;
};

// The indices of the integer variables an encoder expands; `known` is false
// when one of them is no plain int, and every polynomial then goes through it.
// A codec may change the encoder's bounds: they are read again when changed.
struct IntegerIndices {
    std::unordered_set<int64_t> indices;
    bool known = true;
    nb::handle encoder;
    nb::object bound;
    uint64_t version = 0;

    explicit IntegerIndices(nb::handle encoder) : encoder(encoder) { refresh(); }

    void refresh() {
        nb::object now = tt::getattr(encoder, TT_STR("bound"));
        bool exact = PyDict_CheckExact(now.ptr());
        if (exact && now.ptr() == bound.ptr() && tt::dict_version(now.ptr()) == version) return;
        indices.clear();
        known = exact;
        bound = now;
        if (!exact) return;
        for (auto& [index, _] : tt::item_pairs(now)) {
            int64_t i = 0;
            if (!tt::native::key_index(index.ptr(), i)) known = false;
            indices.insert(i);
        }
        version = tt::dict_version(now.ptr());
    }

    // True when no key of `coeff` holds an integer variable.
    bool none_in(nb::handle coeff) const {
        if (!known || !PyDict_CheckExact(coeff.ptr())) return false;
        if (indices.empty()) return true;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(coeff.ptr(), &pos, &key, &value)) {
            if (!PyTuple_CheckExact(key)) return false;
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(key); ++k) {
                int64_t i;
                if (!tt::native::key_index(PyTuple_GET_ITEM(key, k), i) || indices.count(i))
                    return false;
            }
        }
        return true;
    }
};

// `poly` over bits. A polynomial without integer variables the encoder would
// hand back term for term; it is taken as it is.
BitPoly encode(nb::handle encoder, IntegerIndices& integers, nb::handle poly) {
    nb::object coeff = tt::getattr(poly, TT_STR("coeff"));
    nb::object constant = tt::getattr(poly, TT_STR("constant"));
    integers.refresh();
    if (!integers.none_in(coeff)) {
        auto [encoded, encoded_constant] =
            tt::unpack<2>(tt::call_method(encoder, TT_STR("encode"), coeff, constant));
        tt::check_result(encoded, &PyDict_Type, "dict");
        coeff = encoded;
        constant = encoded_constant;
    }
    return {read_terms(coeff), tt::as_double(constant)};
}

nb::object make_model(nb::handle coeff, double constant) {
    nb::object c = tt::owned(PyFloat_FromDouble(constant));
    return tt::call(global(TT_STR("BinaryModel")), coeff, c);
}

// The model of `p`, divided as `normalize` asks; the divisor recorded is 1.0
// where nothing was divided.
nb::object model_of(BitPoly& p, bool scale, nb::object& factor) {
    double divisor = scale ? divisor_of(p.terms, p.constant) : 0.0;
    nb::object coeff = to_dict(p.terms, divisor);
    double constant = divisor != 0.0 ? p.constant / divisor : p.constant;
    factor = tt::owned(PyFloat_FromDouble(divisor != 0.0 ? divisor : 1.0));
    return make_model(coeff, constant);
}

[[noreturn]] void raise_fractional(nb::handle label, nb::handle index, double value) {
    nb::object number = tt::owned(PyFloat_FromDouble(value));
    nb::object text = tt::owned(PyUnicode_FromFormat(
        "Inequality `%U` at %R has the non-integer coefficient or constant %R: its "
        "slack variable needs an integral left side.",
        label.ptr(), index.ptr(), number.ptr()));
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    tt::throw_error();
}

bool integral(double v) { return std::isfinite(v) && std::floor(v) == v; }

// g + s for an inequality g <= 0 over bits, s an integer in [0, -min g] on
// fresh bits after the encoder's, which then moves past them. Sorted terms
// stay sorted: the new bits come last. An inequality that every assignment
// meets needs no penalty: g becomes 0.
void add_slack(BitPoly& g, nb::handle encoder, nb::handle label, nb::handle index) {
    if (!integral(g.constant)) raise_fractional(label, index, g.constant);
    double lowest = g.constant, highest = g.constant;
    for (size_t i = 0; i < g.terms.items.size(); ++i) {
        double v = g.terms.value(i);
        if (!integral(v)) raise_fractional(label, index, v);
        (v < 0 ? lowest : highest) += v;
    }
    if (highest <= 0) {
        g.terms.items.clear();
        g.terms.changed = true;
        g.constant = 0.0;
        return;
    }
    if (!(lowest < 0)) return;  // feasible only where g = 0, or never
    nb::object range = tt::owned(PyLong_FromDouble(-lowest));
    nb::object zero = nb::int_(0);
    nb::object codec = global(TT_STR("LogEncoder"));
    auto [bits, offset] = tt::unpack<2>(tt::call_method(codec, TT_STR("encode"), zero, range));
    nb::object next = tt::getattr(encoder, TT_STR("var_num"));
    nb::object one = nb::int_(1);
    tt::for_each(bits, [&](nb::handle c) {
        tt::signal_steps();  // endless coefficients
        nb::object key = tt::owned(PyTuple_Pack(1, next.ptr()));
        Term term{key, exact_float(c), g.terms.flat.size(), 0, -1};
        if (!parse_key(key.ptr(), g.terms.flat)) g.terms.opaque = true;
        term.size = g.terms.flat.size() - term.start;
        g.terms.items.push_back(std::move(term));
        next = tt::owned(PyNumber_Add(next.ptr(), one.ptr()));
    });
    g.terms.changed = true;
    tt::setattr(encoder, TT_STR("var_num"), next);
    g.constant += tt::as_double(offset);
}

// ---------------------------------------------------------------- builder

nb::object codecs_of(nb::handle var_map, nb::handle encoder_decoder) {
    nb::object fallback = global(TT_STR("LogEncoder"));
    nb::dict codecs;
    for (auto& [label, _] : tt::item_pairs(tt::getattr(var_map, TT_STR("integer_bound")))) {
        nb::object codec = fallback;
        if (!encoder_decoder.is_none()) {
            PyObject* given = PyDict_GetItemWithError(encoder_decoder.ptr(), label.ptr());
            if (!given && PyErr_Occurred()) tt::throw_error();
            if (given) codec = nb::borrow(given);
        }
        set_item(codecs, label, codec);
    }
    return codecs;
}

void refuse_continuous(nb::handle var_map) {
    nb::list labels;
    for (auto& [label, per_subs] : tt::item_pairs(tt::getattr(var_map, TT_STR("continuous_bound")))) {
        Py_ssize_t n = PyObject_Length(per_subs.ptr());
        if (n < 0) tt::throw_error();
        if (n) labels.append(label);
    }
    if (!PyList_GET_SIZE(labels.ptr())) return;
    nb::object joined = tt::owned(PyUnicode_Join(nb::str(", ").ptr(), labels.ptr()));
    nb::object text = tt::owned(PyUnicode_FromFormat(
        "Continuous variables cannot be written as bits: %U.", joined.ptr()));
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    tt::throw_error();
}

// The sampler minimises: a maximised objective enters negated (0.0 - c, so
// that a zero stays 0.0).
void negate(BitPoly& p) {
    for (Term& term : p.terms.items)
        term.value = tt::owned(PyFloat_FromDouble(0.0 - PyFloat_AS_DOUBLE(term.value.ptr())));
    p.terms.changed = true;
    p.constant = 0.0 - p.constant;
}

nb::handle g_ceil, g_floor;  // math.ceil, math.floor

// An integer variable whose bounds hold no integer has no bits; it is named
// here, as the encoder knows it only by index.
void refuse_empty_ranges(nb::handle var_map) {
    for (auto& [label, per_subs] : tt::item_pairs(tt::getattr(var_map, TT_STR("integer_bound")))) {
        for (auto& [subs, bound] : tt::item_pairs(per_subs)) {
            tt::signal_steps();
            nb::object lower = tt::getattr(bound, TT_STR("lower"));
            nb::object upper = tt::getattr(bound, TT_STR("upper"));
            nb::object least = tt::call(g_ceil, lower), most = tt::call(g_floor, upper);
            int empty = PyObject_RichCompareBool(least.ptr(), most.ptr(), Py_GT);
            tt::check_int(empty);
            if (!empty) continue;
            nb::object lower_text = tt::str(lower), upper_text = tt::str(upper);
            nb::object text = tt::owned(PyUnicode_FromFormat(
                "Integer variable `%U` at %R has no integer value between its bounds %U "
                "and %U.",
                tt::str(label).ptr(), subs.ptr(), lower_text.ptr(), upper_text.ptr()));
            PyErr_SetObject(PyExc_ValueError, text.ptr());
            tt::throw_error();
        }
    }
}

nb::object build(nb::handle compiled, nb::handle encoder_decoder, bool scale) {
    nb::object var_map = tt::getattr(compiled, TT_STR("var_map"));
    refuse_continuous(var_map);
    refuse_empty_ranges(var_map);
    nb::object codecs = codecs_of(var_map, encoder_decoder);
    nb::object encoder = tt::call(global(TT_STR("IntegerEncoder")), var_map, codecs);
    nb::dict binary_encoder;
    for (auto& [label, _] : tt::item_pairs(codecs)) set_item(binary_encoder, label, encoder);
    nb::object square = global(TT_STR("square_coeff"));
    IntegerIndices integers(encoder);

    BitPoly objective = encode(encoder, integers, tt::getattr(compiled, TT_STR("objective")));
    nb::object maximize = tt::getattr(global(TT_STR("ProblemSense")), TT_STR("MAXIMIZE"));
    if (tt::equals(tt::getattr(compiled, TT_STR("sense")), maximize)) negate(objective);
    nb::object obj_norm;
    nb::object objective_model = model_of(objective, scale, obj_norm);

    nb::object records = tt::getattr(tt::getattr(compiled, TT_STR("problem")), TT_STR("constraints"));
    nb::object kinds = tt::getattr(global(TT_STR("subs_expr")), TT_STR("ConstraintKind"));
    nb::object equal = tt::getattr(kinds, TT_STR("EQUAL"));
    nb::dict linear_penalty, penalty, const_norm;
    for (auto& [label, per_index] : tt::item_pairs(tt::getattr(compiled, TT_STR("constraint")))) {
        nb::object record = tt::owned(PyObject_GetItem(records.ptr(), label.ptr()));
        nb::object kind = tt::getattr(tt::getattr(record, TT_STR("condition")), TT_STR("kind"));
        bool equality = tt::equals(kind, equal);
        nb::dict linear_models, square_models, norms;
        for (auto& [index, poly] : tt::item_pairs(per_index)) {
            tt::signal_steps();
            BitPoly g = encode(encoder, integers, poly);
            sort_terms(g.terms);
            if (!equality) add_slack(g, encoder, label, index);
            nb::object g_coeff = to_dict(g.terms, 0.0);
            nb::object g_constant = tt::owned(PyFloat_FromDouble(g.constant));
            auto [sq_coeff, sq_constant] = tt::unpack<2>(tt::call(square, g_coeff, g_constant));
            BitPoly sq{read_terms(sq_coeff), tt::as_double(sq_constant)};
            double divisor = scale ? divisor_of(sq.terms, sq.constant) : 0.0;
            bool divide = divisor != 0.0;
            nb::object square_model = make_model(to_dict(sq.terms, divisor, sq_coeff),
                                                 divide ? sq.constant / divisor : sq.constant);
            nb::object linear_model = make_model(to_dict(g.terms, divisor, g_coeff),
                                                 divide ? g.constant / divisor : g.constant);
            set_item(square_models, index, square_model);
            set_item(linear_models, index, linear_model);
            set_item(norms, index, tt::owned(PyFloat_FromDouble(divide ? divisor : 1.0)));
        }
        set_item(penalty, label, square_models);
        set_item(linear_penalty, label, linear_models);
        set_item(const_norm, label, norms);
    }

    nb::dict custom_penalty, pena_norm;
    for (auto& [label, per_index] : tt::item_pairs(tt::getattr(compiled, TT_STR("penalty")))) {
        nb::dict models, norms;
        for (auto& [index, poly] : tt::item_pairs(per_index)) {
            tt::signal_steps();
            BitPoly p = encode(encoder, integers, poly);
            nb::object factor;
            set_item(models, index, model_of(p, scale, factor));
            set_item(norms, index, factor);
        }
        set_item(custom_penalty, label, models);
        set_item(pena_norm, label, norms);
    }

    return tt::call_kw(global(TT_STR("BinaryPolyBuilder")),
                       TT_NAMES("objective", "linear_penalty", "penalty", "custom_penalty",
                                "binary_encoder", "constraint_expr", "obj_norm", "const_norm",
                                "pena_norm"),
                       objective_model, linear_penalty, penalty, custom_penalty, binary_encoder,
                       records, obj_norm, const_norm, pena_norm);
}

// ------------------------------------------------------------------ entries

// A codec is an encoder class, whose encode(lower, upper) the encoder calls,
// or an instance of one (codecs hold no state).
bool is_codec(nb::handle codec) {
    static nb::handle base;
    tt::detail::cached_attr(base, "toramic_transpiler.core.pubo.bit_encoding",
                            "Int2BinaryEncoderDecoder");
    if (PyType_Check(codec.ptr())) {
        PyObject* raw = nullptr;
        tt::check_int(_PyObject_LookupAttr(codec.ptr(), TT_STR("encode"), &raw));
        return nb::steal(raw).is_valid();
    }
    return tt::is_instance(codec, base);
}

// Codecs of `encoder_decoder`, read before any work: one for an integer
// label must be a codec. Labels without integer variables change nothing:
// one warning names them, as for relax_list. A label the compilation left
// without variables is no typo.
void check_codecs(nb::handle compiled, nb::handle encoder_decoder) {
    if (encoder_decoder.is_none() || !PyDict_GET_SIZE(encoder_decoder.ptr())) return;
    nb::object var_map = tt::getattr(compiled, TT_STR("var_map"));
    nb::object integer = tt::getattr(var_map, TT_STR("integer_bound"));
    nb::list unknown;
    for (auto& [label, codec] : tt::item_pairs(encoder_decoder)) {
        if (!tt::contains(integer, label)) {
            unknown.append(label);
            continue;
        }
        if (!is_codec(codec))
            tt::raise_format(PyExc_TypeError,
                             "encoder_decoder[%R] is %R (%.200s); a codec must be an encoder "
                             "class, such as LogEncoder or another subclass of "
                             "Int2BinaryEncoderDecoder.",
                             label.ptr(), codec.ptr(), Py_TYPE(codec.ptr())->tp_name);
    }
    if (!PyList_GET_SIZE(unknown.ptr())) return;
    nb::object labels = tt::getattr(var_map, TT_STR("var_map"));
    nb::object shapes = tt::getattr(compiled, TT_STR("deci_var_shape"));
    nb::list typos;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(unknown.ptr()); ++i) {
        nb::handle label = PyList_GET_ITEM(unknown.ptr(), i);
        bool declared = !shapes.is_none() && tt::contains(shapes, label);
        if (!declared || tt::contains(labels, label)) typos.append(label);
    }
    if (!PyList_GET_SIZE(typos.ptr())) return;
    nb::list known;
    for (auto& [label, _] : tt::item_pairs(integer)) known.append(label);
    nb::object facts = PyList_GET_SIZE(known.ptr())
                           ? tt::owned(PyUnicode_FromFormat("The integer-variable labels are %U",
                                                            tt::reprs_joined(known).ptr()))
                           : tt::from_utf8("The model has no integer variables");
    tt::warn_user(tt::owned(PyUnicode_FromFormat(
        "build_binary_poly_builder(): unknown labels in encoder_decoder, which change "
        "nothing: %U. %U.",
        tt::reprs_joined(typos).ptr(), facts.ptr())));
}

nb::object build_entry(nb::handle compiled_form, nb::handle encoder_decoder,
                       nb::handle normalize) {
    tt::check_dict_arg(encoder_decoder, "encoder_decoder", true);
    tt::require_compiled_instance(compiled_form, "build_binary_poly_builder", "compiled_form");
    check_codecs(compiled_form, encoder_decoder);
    return build(compiled_form, encoder_decoder, tt::truth(normalize));
}

constexpr const char* kBuildDoc =
    "The BinaryPolyBuilder of a compiled instance.\n\n"
    "Integer variables are written as bits by one IntegerEncoder, with the "
    "codec of their label in `encoder_decoder` (LogEncoder where none is "
    "given); `binary_encoder` maps every integer label to it. A codec is an "
    "encoder class (or an instance of one): anything else for an integer "
    "label raises TypeError, and labels without integer variables change "
    "nothing and are named in a UserWarning. A maximised "
    "objective enters negated, as the sampler minimises. Each constraint "
    "instance g gives `penalty` g ** 2 and `linear_penalty` g; an inequality "
    "g <= 0 (which needs integral coefficients) first takes an integer slack "
    "s in [0, -min g] on fresh bits, g + s, so that its penalty is zero "
    "exactly on feasible points; one that every assignment meets gets zero "
    "models. Models hold float coefficients under keys of "
    "ascending bit indices, each bit once. With `normalize`, the objective, "
    "each squared penalty (with its linear penalty) and each custom penalty "
    "are divided as BinaryModel.normalize divides, and the divisors are "
    "recorded in `obj_norm`, `const_norm` and `pena_norm` (1.0 where nothing "
    "was divided).";

}  // namespace

TT_MODULE(from_compiled, m) {
    nb::object math = tt::import("math");
    g_ceil = nb::object(math.attr("ceil")).release();
    g_floor = nb::object(math.attr("floor")).release();
    for (const char* name : {"BinaryModel", "IntegerEncoder", "LogEncoder"})
        tt::bind_from(m, "toramic_transpiler.core.pubo.bit_encoding", name);
    tt::bind_from(m, "toramic_transpiler.core.pubo.tree_flatten", "square_coeff");
    tt::bind_from(m, "toramic_transpiler.core.pubo.binary_poly_builder", "BinaryPolyBuilder");
    m.attr("subs_expr") = tt::import("toramic_transpiler.core.substitute").attr("substitutable_expr");
    tt::bind_from(m, "toramic_transpiler.core.compile.convert_to_nodes", "ProblemSense");

    tt::def<build_entry>(m, "build_binary_poly_builder",
                         {{"compiled_form", "CompiledInstance"},
                          {"encoder_decoder", "typ.Optional[dict[str, Int2BinaryEncoderDecoder]]",
                           Py_None},
                          {"normalize", "bool", Py_True}},
                         {.returns = "BinaryPolyBuilder", .doc = kBuildDoc});
}
