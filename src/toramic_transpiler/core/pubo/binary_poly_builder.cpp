// BinaryPolyBuilder: the binary models of one problem's objective, constraint
// penalties and custom penalties, folded into one HUBO or QUBO coefficient
// dictionary under multipliers per label and detail weights per forall index.
#include <tt/rules/mistakes.hpp>
#include <tt/poly/key.hpp>
#include <tt/tt.hpp>
#include <tt/binding/unpack.hpp>

#include <unordered_map>
#include <utility>
#include <vector>

namespace {

nb::handle g_zero_f;  // 0.0
nb::handle g_zero_i;  // 0
nb::handle g_one_i;   // 1

// `subs_expr` and the default pairs are read from the module at call time.
using tt::global;

// value != 0.0, read directly for an exact float or int.
bool nonzero(nb::handle value) {
    PyObject* v = value.ptr();
    if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v) != 0.0;
    if (PyLong_CheckExact(v)) return _PyLong_Sign(v) != 0;
    int r = PyObject_RichCompareBool(v, g_zero_f.ptr(), Py_NE);
    tt::check_int(r);
    return r == 1;
}

nb::object mul(nb::handle a, nb::handle b) { return tt::owned(PyNumber_Multiply(a.ptr(), b.ptr())); }
nb::object add(nb::handle a, nb::handle b) { return tt::owned(PyNumber_Add(a.ptr(), b.ptr())); }

// mapping.get(key, default), a dict directly.
nb::object get(nb::handle mapping, nb::handle key, nb::handle default_value) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (found) return nb::borrow(found);
        if (PyErr_Occurred()) tt::throw_error();
        return nb::borrow(default_value);
    }
    return tt::call_method(mapping, TT_STR("get"), key, default_value);
}

// ------------------------------------------------------------ weights

// A weight the caller gave, named as the caller wrote it: multipliers[label],
// or detail_parameters[label][index] for a detail pair (`index` valid).
struct Given {
    nb::handle label, index;
    nb::handle value;  // the multiplier, or the whole pair
};

// "multipliers['K'] is nan (float); a multiplier must be a finite real
// number", without the full stop.
nb::object weight_text(const Given& given, bool finite) {
    const char* kind = finite ? "finite " : "";
    PyObject* v = given.value.ptr();
    if (given.index.is_valid())
        return tt::owned(PyUnicode_FromFormat(
            "detail_parameters[%R][%R] is %R (%.200s); a detail entry must be a pair of "
            "%sreal numbers (linear weight, quadratic weight)",
            given.label.ptr(), given.index.ptr(), v, Py_TYPE(v)->tp_name, kind));
    return tt::owned(PyUnicode_FromFormat("multipliers[%R] is %R (%.200s); a multiplier must "
                                          "be a %sreal number",
                                          given.label.ptr(), v, Py_TYPE(v)->tp_name, kind));
}

// TypeError for a weight of the wrong kind, ValueError for a NaN or
// infinite one.
[[noreturn]] void refuse(const Given& given, bool finite) {
    nb::object text = weight_text(given, finite);
    tt::raise_format(finite ? PyExc_ValueError : PyExc_TypeError, "%U.", text.ptr());
}

// A number that registers as real but that float() fails on, `item` of the
// given weight: TypeError naming the entry, the failure as its cause.
[[noreturn]] void refuse_float(const Given& given, nb::handle item, nb::object& caught) {
    tt::raise_while_handling(
        PyExc_TypeError, caught.release().ptr(),
        [&](nb::handle failure) {
            // "ValueError: its text", or the class alone when the text is empty.
            const char* type = Py_TYPE(failure.ptr())->tp_name;
            nb::object raised = tt::owned(PyObject_Str(failure.ptr()));
            raised = PyUnicode_GET_LENGTH(raised.ptr())
                         ? tt::owned(PyUnicode_FromFormat("%s: %U", type, raised.ptr()))
                         : tt::from_utf8(type);
            nb::object text = weight_text(given, false);
            return tt::owned(PyUnicode_FromFormat("%U, but float(%R) raised %U.", text.ptr(),
                                                  item.ptr(), raised.ptr()));
        },
        true);
}

// A multiplier of a label the builder has: a real number, then a finite one.
void check_multiplier(nb::handle label, nb::handle value) {
    Given given{label, nb::handle(), value};
    if (!tt::is_real(value)) refuse(given, false);
    if (!tt::is_finite(value, [&](nb::object& caught) { refuse_float(given, value, caught); }))
        refuse(given, true);
}

// A detail pair of real numbers, then of finite ones: a wrong kind is named
// before a wrong value.
void check_pair(nb::handle label, nb::handle index, nb::handle pair) {
    Given given{label, index, pair};
    PyObject* p = pair.ptr();
    if (PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) == 2 &&
        PyFloat_CheckExact(PyTuple_GET_ITEM(p, 0)) && PyFloat_CheckExact(PyTuple_GET_ITEM(p, 1))) {
        if (!std::isfinite(PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(p, 0))) ||
            !std::isfinite(PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(p, 1))))
            refuse(given, true);
        return;
    }
    if (!PySequence_Check(p) || PyUnicode_Check(p)) refuse(given, false);
    Py_ssize_t size = PySequence_Size(p);
    if (size < 0) tt::throw_error();
    if (size != 2) refuse(given, false);
    nb::object items[2] = {tt::owned(PySequence_GetItem(p, 0)),
                           tt::owned(PySequence_GetItem(p, 1))};
    for (auto& item : items)
        if (!tt::is_real(item)) refuse(given, false);
    for (auto& item : items)
        if (!tt::is_finite(item, [&](nb::object& caught) { refuse_float(given, item, caught); }))
            refuse(given, true);
}

// The detail pair that the fold reads, as two floats: the sequence errors
// of unpacking it, the interpreter's error for an item that is no number,
// and, whatever mapping gave it, the entry named for an item that is NaN or
// infinite as a float, or real but refused by float().
std::pair<nb::object, nb::object> two_floats(nb::handle label, nb::handle index,
                                             nb::handle pair) {
    if (!PySequence_Check(pair.ptr()))
        tt::raise_format(PyExc_TypeError, "Expected a sequence of size %zd, got %.200s",
                         (Py_ssize_t)2, Py_TYPE(pair.ptr())->tp_name);
    Py_ssize_t size = PySequence_Size(pair.ptr());
    if (size < 0) tt::throw_error();
    if (size != 2)
        tt::raise_format(PyExc_TypeError, "Expected a sequence of size %zd, got size %zd",
                         (Py_ssize_t)2, size);
    Given given{label, index, pair};
    nb::object items[2] = {tt::owned(PySequence_GetItem(pair.ptr(), 0)),
                           tt::owned(PySequence_GetItem(pair.ptr(), 1))};
    double values[2];
    for (int i = 0; i < 2; ++i)
        values[i] = tt::weight_as_double(
            items[i], [&](nb::object& caught) { refuse_float(given, items[i], caught); });
    if (!std::isfinite(values[0]) || !std::isfinite(values[1])) refuse(given, true);
    return {tt::owned(PyFloat_FromDouble(values[0])), tt::owned(PyFloat_FromDouble(values[1]))};
}

// ---------------------------------------------------------------- algorithms

// Where a term is stored: under its own key for the HUBO. get_qubo_dict may
// build the QUBO in the same pass, storing (i,) under (i, i); that gives what
// rewriting the finished HUBO gives only while no key (i, i) of its own
// appears (the two would add up in another order) and every key is a tuple,
// so the pass stops at the first key that breaks this.
struct QuboStop {};

// The model a term comes from, named in the error of a term that a QUBO
// cannot hold.
struct Origin {
    enum Kind { objective, penalty, linear_penalty, custom_penalty } kind = objective;
    nb::handle label, index;
};

// A QUBO holds terms of at most two indices.
[[noreturn]] void raise_degree(nb::handle key, Py_ssize_t degree, const Origin* origin) {
    nb::object where = tt::from_utf8("");
    if (origin) {
        static const char* const kinds[] = {"", "the penalty of constraint ",
                                            "the linear penalty of constraint ",
                                            "custom penalty "};
        where = origin->kind == Origin::objective
                    ? tt::from_utf8(" of the objective")
                    : tt::owned(PyUnicode_FromFormat(" of %s%R at %R", kinds[origin->kind],
                                                     origin->label.ptr(), origin->index.ptr()));
    }
    tt::raise_format(PyExc_ValueError,
                     "get_qubo_dict(): the term %R%U has degree %zd; a QUBO holds terms of "
                     "degree 2 at most. Use get_hubo_dict() for this model; for a QUBO, the "
                     "builder's models must be at most quadratic.",
                     key.ptr(), where.ptr(), degree);
}

class Keys {
public:
    enum class Form {
        hubo,          // every key as it is
        hubo_checked,  // as it is; a key of three indices or more is refused
        qubo,          // as the QUBO stores it, and refused as there
    };

    explicit Keys(Form form) : form_(form) {}

    Origin origin;

    // The key the term is stored under (`key`, or one this object holds),
    // its hash in `hash`.
    nb::handle map(nb::handle key, Py_hash_t& hash) {
        if (form_ == Form::hubo) return key;
        PyObject* k = key.ptr();
        if (form_ == Form::hubo_checked) {
            if (PyTuple_CheckExact(k) && PyTuple_GET_SIZE(k) > 2)
                raise_degree(key, PyTuple_GET_SIZE(k), &origin);
            return key;
        }
        if (!PyTuple_CheckExact(k)) throw QuboStop{};
        Py_ssize_t n = PyTuple_GET_SIZE(k);
        if (n > 2) raise_degree(key, n, &origin);
        if (n == 2) {
            int64_t a, b;
            if (!tt::native::key_index(PyTuple_GET_ITEM(k, 0), a) ||
                !tt::native::key_index(PyTuple_GET_ITEM(k, 1), b) || a == b)
                throw QuboStop{};
            return key;
        }
        if (n == 0) return key;
        int64_t i;
        if (!tt::native::key_index(PyTuple_GET_ITEM(k, 0), i)) throw QuboStop{};
        auto found = squares_.find(i);
        if (found == squares_.end()) {
            PyObject* index = PyTuple_GET_ITEM(k, 0);
            nb::object pair = tt::owned(PyTuple_Pack(2, index, index));
            PyObject_GC_UnTrack(pair.ptr());  // only ints
            Py_hash_t h = PyObject_Hash(pair.ptr());
            if (h == -1) tt::throw_error();
            found = squares_.emplace(i, std::make_pair(std::move(pair), h)).first;
        }
        hash = found->second.second;
        return found->second.first;
    }

private:
    Form form_;
    std::unordered_map<int64_t, std::pair<nb::object, Py_hash_t>> squares_;
};

// The key's hash: `hash` when known (never -1 for a hashed object; a
// mapping walked through its items() gives -1).
Py_hash_t hash_of(nb::handle key, Py_hash_t hash) {
    if (hash != -1) return hash;
    hash = PyObject_Hash(key.ptr());
    if (hash == -1) tt::throw_error();
    return hash;
}

// hubo[key] = term + hubo.get(key, 0), the key's hash known.
void add_term(PyObject* hubo, Keys& keys, nb::handle given, Py_hash_t hash, nb::handle a,
              nb::handle weight, bool float_weight, double w) {
    nb::handle key = keys.map(given, hash);
    PyObject* stored = _PyDict_GetItem_KnownHash(hubo, key.ptr(), hash);
    if (!stored && PyErr_Occurred()) tt::throw_error();
    nb::object sum;
    if (float_weight && PyFloat_CheckExact(a.ptr()) && (!stored || PyFloat_CheckExact(stored))) {
        double base = stored ? PyFloat_AS_DOUBLE(stored) : 0.0;
        sum = tt::owned(PyFloat_FromDouble(PyFloat_AS_DOUBLE(a.ptr()) * w + base));
    } else {
        nb::object held = nb::borrow(stored ? stored : g_zero_i.ptr());
        sum = add(mul(a, weight), held);
    }
    tt::check_int(_PyDict_SetItem_KnownHash(hubo, key.ptr(), sum.ptr(), hash));
}

// Adds every non-zero coefficient a of `model` times `weight` into `hubo`
// (a * w, plus what the entry holds, or plus 0 for a new key).
void add_weighted(PyObject* hubo, Keys& keys, nb::handle model, nb::handle weight) {
    nb::object coeff = tt::getattr(model, TT_STR("coeff"));
    bool float_weight = PyFloat_CheckExact(weight.ptr());
    double w = float_weight ? PyFloat_AS_DOUBLE(weight.ptr()) : 0.0;
    for (tt::MappingWalk walk(coeff); walk.next();) {
        nb::handle key = walk.key(), a = walk.value();
        if (nonzero(a)) add_term(hubo, keys, key, hash_of(key, walk.hash()), a, weight, float_weight, w);
    }
}

// The detail parameters' entry for `label`, made empty when missing.
void ensure_label(nb::handle detail, nb::handle label) {
    int present = PyDict_Contains(detail.ptr(), label.ptr());
    tt::check_int(present);
    if (!present) {
        nb::dict fresh;
        tt::set_item(detail, label, fresh);
    }
}

nb::object detail_entry(nb::handle detail, nb::handle label) {
    return tt::owned(PyObject_GetItem(detail.ptr(), label.ptr()));
}

bool is_equality(nb::handle self, nb::handle label) {
    nb::object records = tt::getattr(self, TT_STR("constraint_expr"));
    nb::object record = tt::owned(PyObject_GetItem(records.ptr(), label.ptr()));
    nb::object kind = tt::getattr(tt::getattr(record, TT_STR("condition")), TT_STR("kind"));
    nb::object kinds = tt::getattr(global(TT_STR("subs_expr")), TT_STR("ConstraintKind"));
    return tt::equals(kind, tt::getattr(kinds, TT_STR("EQUAL")));
}

nb::object fold(nb::handle self, nb::handle multipliers, nb::handle detail_parameters, Keys& keys) {
    nb::object objective = tt::getattr(self, TT_STR("objective"));
    nb::object objective_coeff = tt::getattr(objective, TT_STR("coeff"));
    nb::object hubo = PyDict_CheckExact(objective_coeff.ptr())
                          ? tt::owned(_PyDict_NewPresized(PyDict_GET_SIZE(objective_coeff.ptr())))
                          : nb::object(nb::dict());
    for (tt::MappingWalk walk(objective_coeff); walk.next();) {
        nb::handle a = walk.value();
        if (!nonzero(a)) continue;
        Py_hash_t hash = hash_of(walk.key(), walk.hash());
        nb::handle key = keys.map(walk.key(), hash);
        tt::check_int(_PyDict_SetItem_KnownHash(hubo.ptr(), key.ptr(), a.ptr(), hash));
    }
    nb::object constant = tt::getattr(objective, TT_STR("constant"));

    nb::object mults = multipliers.is_none() ? nb::object(nb::dict()) : nb::borrow(multipliers);
    nb::object detail =
        detail_parameters.is_none() ? nb::object(nb::dict()) : nb::borrow(detail_parameters);

    for (auto& [label, per_index] : tt::item_pairs(tt::getattr(self, TT_STR("penalty")))) {
        nb::object A = get(mults, label, g_one_i);
        check_multiplier(label, A);
        ensure_label(detail, label);
        bool weighed = nonzero(A);
        keys.origin.label = label;
        for (auto& [index, model] : tt::item_pairs(per_index)) {
            tt::signal_steps();
            if (!weighed) {
                // Weighed by 0 it adds nothing, but a pair given is checked all the same.
                nb::object pair = get(detail_entry(detail, label), index, Py_None);
                if (!pair.is_none()) two_floats(label, index, pair);
                continue;
            }
            keys.origin.index = index;
            nb::object fallback = global(is_equality(self, label)
                                             ? TT_STR("EQUAL_CONST_DETAILPARAM_DEFALUT")
                                             : TT_STR("INEQ_CONST_DETAILPARAM_DEFALUT"));
            auto [mu, lam] =
                two_floats(label, index, get(detail_entry(detail, label), index, fallback));
            nb::object w = mul(A, lam);
            if (nonzero(w)) {
                keys.origin.kind = Origin::penalty;
                add_weighted(hubo.ptr(), keys, model, w);
                nb::object share = mul(tt::getattr(model, TT_STR("constant")), w);
                constant = add(constant, tt::owned(PyNumber_Float(share.ptr())));
            }
            w = mul(A, mu);
            if (nonzero(w)) {
                nb::object linear = tt::getattr(self, TT_STR("linear_penalty"));
                linear = tt::owned(PyObject_GetItem(linear.ptr(), label.ptr()));
                linear = tt::owned(PyObject_GetItem(linear.ptr(), index.ptr()));
                keys.origin.kind = Origin::linear_penalty;
                add_weighted(hubo.ptr(), keys, linear, w);
                constant = add(constant, mul(tt::getattr(linear, TT_STR("constant")), w));
            }
        }
    }

    for (auto& [label, per_index] : tt::item_pairs(tt::getattr(self, TT_STR("custom_penalty")))) {
        nb::object A = get(mults, label, g_one_i);
        check_multiplier(label, A);
        ensure_label(detail, label);
        keys.origin = {Origin::custom_penalty, label, nb::handle()};
        for (auto& [index, model] : tt::item_pairs(per_index)) {
            tt::signal_steps();
            keys.origin.index = index;
            nb::object fallback = global(TT_STR("INEQ_CONST_DETAILPARAM_DEFALUT"));
            auto pair =
                two_floats(label, index, get(detail_entry(detail, label), index, fallback));
            nb::object w = mul(A, pair.first);
            add_weighted(hubo.ptr(), keys, model, w);
            constant = add(constant, mul(tt::getattr(model, TT_STR("constant")), w));
        }
    }
    return tt::owned(PyTuple_Pack(2, hubo.ptr(), constant.ptr()));
}

nb::object get_hubo_dict(nb::handle self, nb::handle multipliers, nb::handle detail_parameters) {
    Keys own(Keys::Form::hubo);
    return fold(self, multipliers, detail_parameters, own);
}

PyObject* g_hubo_method;  // the class's get_hubo_dict, module lifetime

// The HUBO terms with each one-index key (i,) written as (i, i); a bit's
// square is the bit, so (i,) and (i, i) add up where the first arrived. A
// term of three indices or more is refused.
nb::object get_qubo_dict(nb::handle self, nb::handle multipliers, nb::handle detail_parameters) {
    // While get_hubo_dict is still this module's, the QUBO is folded directly.
    // A stopped pass is run again in full as a HUBO: it changes nothing that
    // the second run would not change the same way.
    nb::object result;
    if (tt::method_is(self, TT_STR("get_hubo_dict"), g_hubo_method)) {
        try {
            Keys squares(Keys::Form::qubo);
            return fold(self, multipliers, detail_parameters, squares);
        } catch (QuboStop&) {
        }
        Keys checked(Keys::Form::hubo_checked);
        result = fold(self, multipliers, detail_parameters, checked);
    } else {
        result = tt::call_method_kw(self, TT_STR("get_hubo_dict"),
                                    TT_NAMES("multipliers", "detail_parameters"), multipliers,
                                    detail_parameters);
    }
    auto [hubo, constant] = tt::unpack<2>(result);
    if (!PyDict_CheckExact(hubo.ptr())) {  // a mapping of another kind
        nb::dict copy;
        for (auto& [key, value] : tt::item_pairs(hubo))
            tt::set_item(copy, key, value);
        hubo = copy;
    }
    nb::object qubo = tt::owned(_PyDict_NewPresized(PyDict_GET_SIZE(hubo.ptr())));
    for (tt::MappingWalk walk(hubo); walk.next();) {
        nb::object key = walk.key(), value = walk.value();
        Py_hash_t hash = walk.hash();
        PyObject* k = key.ptr();
        Py_ssize_t size = PyTuple_CheckExact(k) ? PyTuple_GET_SIZE(k) : PyObject_Length(k);
        if (size < 0) tt::throw_error();
        if (size > 2) raise_degree(key, size, nullptr);
        if (size == 1) {
            nb::object index = tt::owned(PySequence_GetItem(k, 0));
            key = tt::owned(PyTuple_Pack(2, index.ptr(), index.ptr()));
            hash = PyObject_Hash(key.ptr());
            if (hash == -1) tt::throw_error();
        }
        PyObject* stored = _PyDict_GetItem_KnownHash(qubo.ptr(), key.ptr(), hash);
        if (!stored && PyErr_Occurred()) tt::throw_error();
        if (stored) value = add(nb::borrow(stored), value);
        tt::check_int(_PyDict_SetItem_KnownHash(qubo.ptr(), key.ptr(), value.ptr(), hash));
    }
    return tt::owned(PyTuple_Pack(2, qubo.ptr(), constant.ptr()));
}

// ------------------------------------------------------------------ entries

// The label's forall map in `by_label`, or an invalid object.
nb::object forall_map(nb::handle by_label, nb::handle label) {
    return tt::contains(by_label, label) ? tt::owned(PyObject_GetItem(by_label.ptr(), label.ptr()))
                                  : nb::object();
}

// "'a', 'b', 'c' and 3 more": the first keys of a forall map.
nb::object some_keys(nb::handle per_index) {
    nb::list keys;
    for (auto& [key, _] : tt::item_pairs(per_index)) keys.append(key);
    return tt::first_reprs(keys);
}

// Multipliers and detail entries of labels the builder has, read before any
// work: a multiplier must be a finite real number and a detail entry a pair
// of finite real numbers (a NaN or infinite weight would make NaN terms).
// What this leaves unread (the pairs in a mapping that is no dict, every
// weight of a builder whose maps are no dicts) the fold checks as it reads
// it. Entries that name no label of the builder, and detail keys that are
// no forall tuple of their label, change nothing: one warning names them
// all. A constraint that compilation turned into fixed values keeps its
// record in `constraint_expr`: its label is the model's own, though it has
// no penalty to weigh.
void check_options(nb::handle self, nb::handle multipliers, nb::handle detail_parameters,
                   const char* function) {
    tt::check_dict_arg(multipliers, "multipliers", true);
    tt::check_dict_arg(detail_parameters, "detail_parameters", true);
    bool no_multipliers = multipliers.is_none() || PyDict_GET_SIZE(multipliers.ptr()) == 0;
    bool no_details = detail_parameters.is_none() || PyDict_GET_SIZE(detail_parameters.ptr()) == 0;
    if (no_multipliers && no_details) return;

    nb::object penalty = tt::getattr(self, TT_STR("penalty"));
    nb::object custom = tt::getattr(self, TT_STR("custom_penalty"));
    // A builder whose maps are no dicts is read as it is, failures and all.
    if (!PyDict_Check(penalty.ptr()) || !PyDict_Check(custom.ptr())) return;
    nb::object records = tt::getattr(self, TT_STR("constraint_expr"));
    auto is_fixed_constraint = [&](nb::handle label) {
        return PyDict_Check(records.ptr()) && tt::contains(records, label);
    };
    nb::list unknown;          // texts of the unused entries
    nb::list unknown_keys_of;  // labels with a key that is no forall tuple
    if (!no_multipliers) {
        for (auto& [label, value] : tt::item_pairs(multipliers)) {
            if (!tt::contains(penalty, label) && !tt::contains(custom, label) &&
                !is_fixed_constraint(label)) {
                unknown.append(tt::owned(PyUnicode_FromFormat("multipliers[%R]", label.ptr())));
                continue;
            }
            check_multiplier(label, value);
        }
    }
    if (!no_details) {
        for (auto& [label, per_index] : tt::item_pairs(detail_parameters)) {
            nb::object constraint = forall_map(penalty, label);
            nb::object penalty_term = forall_map(custom, label);
            bool fixed = !constraint.is_valid() && !penalty_term.is_valid();
            if (fixed && !is_fixed_constraint(label)) {
                unknown.append(
                    tt::owned(PyUnicode_FromFormat("detail_parameters[%R]", label.ptr())));
                continue;
            }
            // Another kind of mapping is only read through its get(): the
            // fold checks the pairs it reads.
            if (!PyDict_CheckExact(per_index.ptr())) continue;
            if (fixed) {
                // No forall tuple to compare with: only the pairs are read.
                for (auto& [index, pair] : tt::item_pairs(per_index)) {
                    tt::signal_steps();
                    check_pair(label, index, pair);
                }
                continue;
            }
            bool reported = false;
            for (auto& [index, pair] : tt::item_pairs(per_index)) {
                tt::signal_steps();
                if ((constraint.is_valid() && tt::contains(constraint, index)) ||
                    (penalty_term.is_valid() && tt::contains(penalty_term, index))) {
                    check_pair(label, index, pair);
                    continue;
                }
                unknown.append(tt::owned(
                    PyUnicode_FromFormat("detail_parameters[%R][%R]", label.ptr(), index.ptr())));
                if (!reported) unknown_keys_of.append(label);
                reported = true;
            }
        }
    }
    if (!PyList_GET_SIZE(unknown.ptr())) return;

    nb::list labels;
    for (nb::handle by_label : {nb::handle(penalty), nb::handle(custom)})
        for (auto& [label, _] : tt::item_pairs(by_label))
            if (!tt::contains(labels, label)) labels.append(label);
    if (PyDict_Check(records.ptr()))
        for (auto& [label, _] : tt::item_pairs(records))
            if (!tt::contains(labels, label)) labels.append(label);
    nb::object separator = tt::from_utf8(", ");
    nb::object entries = tt::owned(PyUnicode_Join(separator.ptr(), unknown.ptr()));
    nb::object known = PyList_GET_SIZE(labels.ptr())
                           ? tt::owned(PyUnicode_FromFormat("The builder's labels are %U",
                                                            tt::reprs_joined(labels).ptr()))
                           : tt::from_utf8("The builder has no labels");
    nb::list parts;
    parts.append(known);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(unknown_keys_of.ptr()); ++i) {
        nb::handle label = PyList_GET_ITEM(unknown_keys_of.ptr(), i);
        nb::object by_index = forall_map(penalty, label);
        if (!by_index.is_valid()) by_index = forall_map(custom, label);
        Py_ssize_t n = PyObject_Length(by_index.ptr());
        if (n < 0) tt::throw_error();
        parts.append(n ? tt::owned(PyUnicode_FromFormat("the forall tuples of %R are %U",
                                                        label.ptr(), some_keys(by_index).ptr()))
                       : tt::owned(PyUnicode_FromFormat("%R has no forall tuples", label.ptr())));
    }
    nb::object facts = tt::owned(PyUnicode_Join(tt::from_utf8("; ").ptr(), parts.ptr()));
    tt::warn_user(tt::owned(PyUnicode_FromFormat(
        "%s(): unknown entries, which change nothing: %U. %U.", function, entries.ptr(),
        facts.ptr())));
}

nb::object get_hubo_dict_entry(nb::handle self, nb::handle multipliers,
                               nb::handle detail_parameters) {
    check_options(self, multipliers, detail_parameters, "get_hubo_dict");
    return get_hubo_dict(self, multipliers, detail_parameters);
}

nb::object get_qubo_dict_entry(nb::handle self, nb::handle multipliers,
                               nb::handle detail_parameters) {
    check_options(self, multipliers, detail_parameters, "get_qubo_dict");
    return get_qubo_dict(self, multipliers, detail_parameters);
}

std::vector<tt::Param> option_params() {
    return {{"self"},
            {"multipliers", "typ.Optional[dict[str, float]]", Py_None, true},
            {"detail_parameters",
             "typ.Optional[dict[str, dict[tuple[int, ...], tuple[float, float]]]]", Py_None,
             true}};
}

constexpr const char* kHuboDoc =
    "The HUBO coefficient dictionary and its constant: the objective, then "
    "per constraint label A * (lambda * penalty + mu * linear_penalty) per "
    "forall index, then per custom penalty label A * weight * model. A is "
    "`multipliers[label]` (1 when missing), a finite real number; (mu, lambda) "
    "is `detail_parameters[label][index]`, a pair of finite real numbers, by default "
    "(0, 1) for an equality and (1, 1) otherwise; a custom penalty's weight "
    "is the first of its pair. Labels missing from a given "
    "`detail_parameters` are added to it as empty dictionaries. Entries for "
    "labels the builder does not have, and detail keys that are no forall "
    "tuple of their label, change nothing and are named in a UserWarning; "
    "the label of a constraint that compilation turned into fixed values "
    "(kept in `constraint_expr`) is the model's own and changes nothing "
    "without a warning. A weight given for a label of the builder that is no "
    "real number, or whose float() fails, or a detail entry that is no pair, "
    "raises TypeError; a weight that is NaN or infinite as a float raises "
    "ValueError, whatever mapping holds it; each names the entry (label, and "
    "forall tuple) and its value.";

constexpr const char* kQuboDoc =
    "The terms of get_hubo_dict with every one-index key (i,) written as "
    "(i, i), adding to an entry (i, i) that is already there, and the same "
    "constant. The weights are checked as get_hubo_dict checks them (TypeError, "
    "ValueError); a term of three indices or more raises ValueError.";

}  // namespace

TT_MODULE(binary_poly_builder, m) {
    g_zero_f = tt::owned(PyFloat_FromDouble(0.0)).release();
    g_zero_i = tt::owned(PyLong_FromLong(0)).release();
    g_one_i = tt::owned(PyLong_FromLong(1)).release();

    m.attr("typ") = tt::import("typing");
    nb::object dataclass = tt::bind_from(m, "dataclasses", "dataclass");
    tt::bind_from(m, "toramic_transpiler.core.pubo.bit_encoding", "BinaryModel");
    tt::bind_from(m, "toramic_transpiler.core.pubo.bit_encoding", "IntegerEncoder");
    m.attr("subs_expr") = tt::import("toramic_transpiler.core.substitute").attr("substitutable_expr");
    tt::bind_from(m, "toramic_transpiler.core.compile.convert_to_nodes", "Constraint");
    // (linear weight, quadratic weight) where the detail parameters give none.
    m.attr("EQUAL_CONST_DETAILPARAM_DEFALUT") = nb::make_tuple(0, 1);
    m.attr("INEQ_CONST_DETAILPARAM_DEFALUT") = nb::make_tuple(1, 1);

    tt::ClassBuilder cls(m, "BinaryPolyBuilder");
    cls.attr("__doc__",
             nb::str("The binary models of one problem: objective, squared and "
                     "linear penalty of every constraint instance, custom "
                     "penalties, by label and forall index; the integer "
                     "encoders by variable label, the constraint records, and "
                     "the normalisation factors the models were divided by."));
    const char* per_index = "dict[str, dict[tuple[int, ...], BinaryModel]]";
    const char* norms = "dict[str, dict[tuple[int, ...], float]]";
    cls.field("objective", "BinaryModel")
        .field("linear_penalty", per_index)
        .field("penalty", per_index)
        .field("custom_penalty", per_index)
        .field("binary_encoder", "dict[str, IntegerEncoder]")
        .field("constraint_expr", "dict[str, Constraint]")
        .field("obj_norm", "float")
        .field("const_norm", norms)
        .field("pena_norm", norms);
    cls.def<get_hubo_dict_entry>("get_hubo_dict", option_params(),
                                 {.returns = "tuple[dict[tuple[int, ...], float], float]",
                                  .doc = kHuboDoc});
    cls.def<get_qubo_dict_entry>("get_qubo_dict", option_params(), {.doc = kQuboDoc});
    nb::object made = cls.make_dataclass(dataclass);
    m.attr("BinaryPolyBuilder") = made;
    g_hubo_method = tt::getattr(made, TT_STR("get_hubo_dict")).release().ptr();
}
