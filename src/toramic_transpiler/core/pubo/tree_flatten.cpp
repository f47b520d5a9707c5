// Flattening of higher-order expression trees into one polynomial over binary
// variables (a coefficient dictionary and a constant), and the square of such
// a polynomial, in which a monomial times itself is the monomial.
#include <tt/tt.hpp>
#include <tt/poly/terms.hpp>
#include <tt/binding/unpack.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace {

// The tree classes, the pair operations and both functions of this module are
// read from the module at every use.
using tt::global;

nb::object make_pair(nb::handle first, nb::handle second) {
    return tt::owned(PyTuple_Pack(2, first.ptr(), second.ptr()));
}

// ------------------------------------------------------------- square_coeff
//
// The generic square works on the interpreter's numbers. The native square
// takes dictionaries whose keys are tuples of exact ints and whose values are
// exact floats or ints, and reproduces the interpreter's arithmetic on them
// bit for bit (same values, same result types); an int result that would
// leave 64 bits sends the whole square to the generic path.

// Exact floats and ints that fit 64 bits, in the library's numbers; numpy's
// scalars are left to the generic square.
using tt::native::Num;
using Kind = tt::native::Kind;

struct Overflow {};

Num num_mul(const Num& a, const Num& b) {
    Num r;
    if (!tt::native::mul(a, b, r)) throw Overflow{};
    return r;
}

Num num_add(const Num& a, const Num& b) {
    Num r;
    if (!tt::native::add(a, b, r)) throw Overflow{};
    return r;
}

// A key of the input: its tuple and its indices.
struct SourceKey {
    nb::object tuple;
    size_t start, size;  // span in NativeSquare::indices
};

class NativeSquare {
public:
    // Reads the input; false when a key or value is not of the kinds above.
    bool load(nb::handle coeff) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(coeff.ptr(), &pos, &key, &value)) {
            if (!PyTuple_CheckExact(key)) return false;
            Num v;
            if (!tt::native::load(value, v) || (v.kind != Kind::Int && v.kind != Kind::Float))
                return false;
            size_t start = indices_.size();
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(key); ++k) {
                int64_t i;
                if (!tt::native::key_index(PyTuple_GET_ITEM(key, k), i)) return false;
                indices_.push_back(i);
            }
            keys_.push_back({nb::borrow(key), start, indices_.size() - start});
            values_.push_back(v);
        }
        return true;
    }

    // The square into the result table; nothing when an int leaves 64 bits.
    bool run(double constant) {
        size_t n = keys_.size();
        // Distinct pairs usually give distinct keys; the table grows past this.
        size_t expected = std::min(n * (n + 1) / 2, (size_t)1 << 22);
        result_.reserve(expected);
        pairs_.reserve(expected);
        Num two = tt::native::int_num(2);
        Num twice_constant = tt::native::float_num(2.0 * constant);
        try {
            for (size_t i = 0; i < n; ++i) {
                tt::signal_steps(n - i);
                Num twice = num_mul(two, values_[i]);
                for (size_t j = i + 1; j < n; ++j) add(i, j, num_mul(twice, values_[j]));
                add(i, i,
                    num_add(num_mul(values_[i], values_[i]),
                            num_mul(twice_constant, values_[i])));
            }
        } catch (Overflow&) {
            return false;
        }
        return true;
    }

    nb::object result() {
        nb::object out = tt::owned(_PyDict_NewPresized((Py_ssize_t)result_.size()));
        for (size_t e = 0; e < result_.size(); ++e) {
            tt::signal_steps();
            auto [first, second] = pairs_[e];
            nb::object key = first == second
                                 ? nb::borrow(keys_[first].tuple)
                                 : joined_key(keys_[first], keys_[second]);
            nb::object value = tt::owned(tt::native::box(result_.value(e)));
            tt::set_item(out, key, value);
        }
        return out;
    }

private:
    // Adds `term` under the key of input keys `first` and `second` (their
    // indices in order, neither sorted nor reduced; a key times itself is
    // the key): to the value stored there, or as a new entry at the end.
    void add(size_t first, size_t second, const Num& term) {
        const SourceKey& a = keys_[first];
        const int64_t* k = indices_.data() + a.start;
        size_t n = a.size;
        if (second != first) {
            const SourceKey& b = keys_[second];
            joint_.assign(k, k + n);
            joint_.insert(joint_.end(), indices_.data() + b.start,
                          indices_.data() + b.start + b.size);
            k = joint_.data();
            n = joint_.size();
        }
        uint64_t h = tt::native::hash_key(k, n);
        long at = result_.find(k, n, h);
        if (at >= 0) {
            result_.value((size_t)at) = num_add(result_.value((size_t)at), term);
            return;
        }
        result_.append(k, n, h, term);
        pairs_.emplace_back(first, second);
    }

    static nb::object joined_key(const SourceKey& a, const SourceKey& b) {
        nb::object key = tt::owned(PyTuple_New((Py_ssize_t)(a.size + b.size)));
        for (size_t t = 0; t < a.size; ++t)
            PyTuple_SET_ITEM(key.ptr(), (Py_ssize_t)t,
                             Py_NewRef(PyTuple_GET_ITEM(a.tuple.ptr(), (Py_ssize_t)t)));
        for (size_t t = 0; t < b.size; ++t)
            PyTuple_SET_ITEM(key.ptr(), (Py_ssize_t)(a.size + t),
                             Py_NewRef(PyTuple_GET_ITEM(b.tuple.ptr(), (Py_ssize_t)t)));
        // Only ints: no cycle can pass through it, and a dict of such keys
        // and floats stays out of the collector's way.
        PyObject_GC_UnTrack(key.ptr());
        return key;
    }

    std::vector<SourceKey> keys_;
    std::vector<Num> values_;
    std::vector<int64_t> indices_, joint_;
    tt::native::TermTable<Num> result_;
    std::vector<std::pair<size_t, size_t>> pairs_;  // the input keys of each result key
};

// dict[key] = dict[key] + term, or term alone under a new key.
void add_term(PyObject* dict, nb::handle key, nb::handle term) {
    PyObject* stored = PyDict_GetItemWithError(dict, key.ptr());
    if (!stored) {
        if (PyErr_Occurred()) tt::throw_error();
        tt::set_item(dict, key, term);
        return;
    }
    nb::object held = nb::borrow(stored);
    nb::object sum = tt::owned(PyNumber_Add(held.ptr(), term.ptr()));
    tt::set_item(dict, key, sum);
}

// key1's indices followed by key2's, neither sorted nor reduced.
nb::object joined_key(nb::handle key1, nb::handle key2) {
    if (PyTuple_CheckExact(key1.ptr()) && PyTuple_CheckExact(key2.ptr()))
        return tt::owned(PySequence_Concat(key1.ptr(), key2.ptr()));
    nb::object first = tt::owned(PySequence_Tuple(key1.ptr()));
    nb::object second = tt::owned(PySequence_Tuple(key2.ptr()));
    return tt::owned(PySequence_Concat(first.ptr(), second.ptr()));
}

nb::object generic_square(nb::handle coeff, double constant) {
    // Held: the arithmetic below may run code that changes the dict.
    tt::ItemPairs terms = tt::item_pairs(coeff);

    nb::object two = nb::int_(2);
    nb::object twice_constant = tt::owned(PyFloat_FromDouble(2.0 * constant));
    nb::dict result;
    for (size_t i = 0; i < terms.size(); ++i) {
        tt::signal_steps(terms.size() - i);
        auto& [key_i, value_i] = terms[i];
        nb::object twice = tt::owned(PyNumber_Multiply(two.ptr(), value_i.ptr()));
        for (size_t j = i + 1; j < terms.size(); ++j) {
            auto& [key_j, value_j] = terms[j];
            nb::object cross = tt::owned(PyNumber_Multiply(twice.ptr(), value_j.ptr()));
            add_term(result.ptr(), joined_key(key_i, key_j), cross);
        }
        nb::object own = tt::owned(PyNumber_Multiply(value_i.ptr(), value_i.ptr()));
        nb::object shared = tt::owned(PyNumber_Multiply(twice_constant.ptr(), value_i.ptr()));
        own = tt::owned(PyNumber_Add(own.ptr(), shared.ptr()));
        add_term(result.ptr(), key_i, own);
    }
    return result;
}

nb::object square_coeff(nb::handle coeff, double constant) {
    nb::object squared;
    {
        NativeSquare native;
        if (native.load(coeff) && native.run(constant)) squared = native.result();
    }
    if (!squared.is_valid()) squared = generic_square(coeff, constant);
    nb::object constant_squared = tt::owned(PyFloat_FromDouble(constant * constant));
    return make_pair(squared, constant_squared);
}

// ------------------------------------------------- higher_tree_to_binary_coeff

nb::object square_coeff_entry(nb::handle coeff, nb::handle constant);
nb::object flatten(nb::handle node, nb::handle encoder);

// The pair of a subtree, through whatever the module's name now holds.
std::array<nb::object, 2> flatten_child(nb::handle node, nb::handle encoder) {
    nb::object fn = global(TT_STR("higher_tree_to_binary_coeff"));
    nb::object result;
    if (tt::is_native<flatten>(fn.ptr())) {
        tt::RecursionGuard guard;
        result = flatten(node, encoder);
    } else {
        result = tt::call(fn, node, encoder);
    }
    return tt::unpack<2>(result);
}

[[noreturn]] void raise_bad_node(nb::handle node, const char* what) {
    nb::object cls = nb::borrow((PyObject*)Py_TYPE(node.ptr()));
    nb::object message = tt::owned(PyUnicode_FromFormat("%S %s", cls.ptr(), what));
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    tt::throw_error();
}

// Sum or product: the running pair folded with each operand's pair, each
// operand flattened just before it is combined.
nb::object fold(nb::handle node, nb::handle encoder, PyObject* combine_name) {
    nb::object operands = tt::getattr(node, TT_STR("operands"));
    // A tuple of its own: the encoder may change the operands' list.
    nb::object items = tt::owned(PySequence_Tuple(operands.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    if (n == 0) raise_bad_node(node, "has no operands.");
    auto running = flatten_child(PyTuple_GET_ITEM(items.ptr(), 0), encoder);
    for (Py_ssize_t k = 1; k < n; ++k) {
        nb::object operand = nb::borrow(PyTuple_GET_ITEM(items.ptr(), k));
        auto next = flatten_child(operand, encoder);
        nb::object combine = global(combine_name);
        running = tt::unpack<2>(tt::call(combine, running[0], running[1], next[0], next[1]));
    }
    return make_pair(running[0], running[1]);
}

nb::object power(nb::handle node, nb::handle encoder) {
    nb::object operand = tt::getattr(node, TT_STR("operand"));
    nb::object exponent = tt::getattr(node, TT_STR("power"));
    if (!PyIndex_Check(exponent.ptr()))
        raise_bad_node(node, "has an exponent that is not an integer.");
    nb::object count = tt::owned(PyNumber_Index(exponent.ptr()));
    if (_PyLong_Sign(count.ptr()) < 0) raise_bad_node(node, "has a negative exponent.");
    int overflow = 0;
    long long times = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
    if (overflow) raise_bad_node(node, "has an exponent too large to repeat.");

    auto base = flatten_child(operand, encoder);
    if (times == 0) return make_pair(nb::dict(), nb::int_(1));
    if (times == 1) return make_pair(base[0], base[1]);

    nb::object square = global(TT_STR("square_coeff"));
    nb::object running = tt::is_native<square_coeff_entry>(square.ptr())
                             ? square_coeff_entry(base[0], base[1])
                             : tt::call(square, base[0], base[1]);
    nb::object zero = nb::int_(0), one = nb::int_(1);
    for (long long k = 2; k < times; ++k) {
        tt::signal_steps();  // a huge exponent takes as long as it says
        nb::object first = tt::owned(PyObject_GetItem(running.ptr(), zero.ptr()));
        nb::object second = tt::owned(PyObject_GetItem(running.ptr(), one.ptr()));
        running = tt::call(global(TT_STR("mul_coeff")), first, second, base[0], base[1]);
    }
    tt::check_result(running, &PyTuple_Type, "tuple");
    return running;
}

nb::object flatten(nb::handle node, nb::handle encoder) {
    if (tt::is_instance(node, global(TT_STR("SubsExprNode")))) {
        nb::object expr = tt::getattr(node, TT_STR("expr"));
        nb::object coeff = tt::getattr(expr, TT_STR("coeff"));
        nb::object constant = tt::getattr(expr, TT_STR("constant"));
        auto encoded = tt::unpack<2>(tt::call(encoder, coeff, constant));
        return make_pair(encoded[0], encoded[1]);
    }
    if (tt::is_instance(node, global(TT_STR("SubsExprAdd"))))
        return fold(node, encoder, TT_STR("add_coeff"));
    if (tt::is_instance(node, global(TT_STR("SubsExprMul"))))
        return fold(node, encoder, TT_STR("mul_coeff"));
    if (tt::is_instance(node, global(TT_STR("SubsExprPower")))) return power(node, encoder);
    nb::object cls = nb::borrow((PyObject*)Py_TYPE(node.ptr()));
    nb::object message = tt::owned(PyUnicode_FromFormat("%S is not supported.", cls.ptr()));
    PyErr_SetObject(PyExc_TypeError, message.ptr());
    tt::throw_error();
}

// ------------------------------------------------------------------ entries

nb::object square_coeff_entry(nb::handle coeff, nb::handle constant) {
    double k = tt::as_double(constant);
    tt::check_dict_arg(coeff, "coeff");
    return square_coeff(coeff, k);
}

constexpr const char* kCoeff = "dict[tuple[int, ...], float]";
constexpr const char* kPair = "tuple[dict[tuple[int, ...], float], float]";

}  // namespace

TT_MODULE(tree_flatten, m) {
    m.attr("typ") = tt::import("typing");
    for (const char* name : {"HigherSubstitutedExprTree", "SubsExprNode", "SubsExprAdd",
                             "SubsExprMul", "SubsExprPower", "add_coeff", "mul_coeff"})
        tt::bind_from(m, "toramic_transpiler.core.substitute.deep_substitute", name);

    tt::def<flatten>(
        m, "higher_tree_to_binary_coeff",
        {{"expr_tree", "HigherSubstitutedExprTree"},
         {"binary_encoder",
          "typ.Callable[[dict[tuple[int, ...], float], float], "
          "tuple[dict[tuple[int, ...], float], float]]"}},
        {.returns = kPair,
         .doc = "The tree as one polynomial over binary variables: every leaf "
                "polynomial goes through `binary_encoder` (depth first, left to "
                "right, each leaf once) and the encoded leaves are summed, "
                "multiplied and raised to powers. Returns (coefficients, "
                "constant)."});
    tt::def<square_coeff_entry>(
        m, "square_coeff", {{"coeff", kCoeff}, {"constant", "float"}},
        {.doc = "The square of a polynomial over binary variables, as a new "
                "(coefficients, constant) pair: a monomial times itself is the "
                "monomial, and the key of two different monomials joins their "
                "indices in order."});
}
