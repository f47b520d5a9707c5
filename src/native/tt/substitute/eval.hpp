// Evaluation of a plan into native polynomials: constants, instance data,
// decision variables, sums, products, folds, powers and conditions, with the
// interpreter's arithmetic and its failures (a failed run puts back what it
// bound and leaves the root to the call by name), and the scan of a forall's
// conditions over a range.
#pragma once

#include "../poly/poly.hpp"
#include "index_numbering.hpp"
#include "nodes.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace tt::native {

// Its functions are inline, defined in eval_impl.hpp within the session's
// one translation unit (session.cpp), the only one that includes it.
class TT_SESSION_LIBRARY Evaluator {
public:
    Evaluator(const Inputs& in, const Plan& plan, IndexNumbering& numbering)
        : in_(in), plan_(plan), numbering_(numbering) {}
    inline ~Evaluator();

    // The polynomial of a planned root, or an invalid object when it must be
    // substituted by name (or, with an error set, when it was interrupted).
    // Its coefficients and constant are finite.
    inline nb::object run(int root);

    // Whether a planned condition holds; false when it must be substituted
    // by name.
    inline bool run_condition(int at, bool& holds);

    // range(int(start), int(end)) of a planned range, as its bounds; false
    // when it must be evaluated by name.
    inline bool run_range(int start, int end, int64_t& lo, int64_t& hi);

    // Tests the planned conditions `tests` with the element of `slot` at
    // each value of [lo, hi) in turn, bound nowhere else, and adds the
    // values where all hold to `accepted`. Returns where it stopped: `hi`, or
    // the first value it could not test (to be tested by name).
    inline int64_t scan_conditions(const std::vector<int>& tests, int slot, int64_t lo, int64_t hi,
                                   std::vector<int64_t>& accepted);

private:
    // Runs `body` natively; after a failure, what it bound is put back and
    // false is returned.
    template <typename Body>
    inline bool attempt(Body body);

    // Narrows [lo, hi) by the leading comparisons of condition `at` (itself,
    // or the first terms of an And) between the element of `slot` and an
    // int that does not read it: a value outside fails there, before the
    // condition reads anything else.
    // Returns how many of those terms it took (1 for a comparison alone).
    inline size_t narrow(int at, int slot, int64_t& lo, int64_t& hi);

    inline bool reads_slot(int at, int slot);

    inline bool narrow_by(int at, int slot, int64_t& lo, int64_t& hi);

    inline Poly& acquire();
    inline void release();

    struct Scoped {
        Evaluator& e;
        Poly& p;
        inline explicit Scoped(Evaluator& evaluator);
        inline ~Scoped();
    };

    inline void constant_poly(Poly& out, const Num& c);

    // The constant of a node that must have no decision variables.
    inline Num constant_of(int at);

    inline int64_t int_of(int at);

    // Remembers what stands under an element's name before the first write.
    inline void remember_index(nb::handle name);

    inline void restore_indices();

    inline const char* entry(const Tensor& t, const int64_t* subs, size_t n);

    // The subscripts of a node, into `subs` (room for kMaxSubscripts).
    inline size_t subscripts(const Node& n, int64_t* subs);

    // A subscript's value: the node's constant through int().
    inline int64_t int_of_subscript(int at);

    // The constant of a node that gives no terms, computed as its
    // polynomial's constant would be, without the polynomials.
    inline Num value_of(int at);

    inline Num read(const Node& n);

    inline Num length(const Node& n);

    static inline nb::object subscript_tuple(const int64_t* subs, size_t n);

    // The subscripts of a decision variable: whole numbers within its
    // shape, else the call by name reports them.
    inline size_t variable_subscripts(const Node& n, int64_t* subs);

    inline void eval_variable(const Node& n, Poly& out);

    inline bool bound_entry(int tensor, const int64_t* subs, size_t len, Num& out);
    inline nb::object element_bound(int tensor, nb::handle number, const int64_t* subs,
                                    size_t len);
    inline nb::object bounded_element(const Node& n, nb::handle tuple, const int64_t* subs,
                                      size_t len);

    inline nb::object substitute_by_name(nb::handle node);

    // A polynomial made by the generic path, when nothing else holds it and
    // everything in it has a native form.
    inline void take_in(nb::handle poly, Poly& out);

    inline bool condition_holds(int at);

    // a <op> b as the interpreter and numpy compare: exactly for two ints
    // or two floats; an int against a float only while the int converts to
    // a double exactly, where both agree.
    static inline bool compare(const Num& a, const Num& b, int op);

    // The element values as `indices` holds them, read again after anything
    // substituted by name.
    inline void load_slots();

    inline const Num& slot_value(int slot);

    inline void set_index(const Node& n, int64_t v);

    // A product of single terms without constants (x[0] * x[1] * ...), as
    // mul_into builds it: one term under the sorted joint key, the values
    // and the constants multiplied, the orders added. The key is kept here
    // and grows by each factor's indices, instead of being copied, sorted
    // and hashed again for every factor.
    struct Chain {
        bool on = false;
        std::vector<int64_t> key;
        Num value, constant;
        int64_t order = 0;

        // Takes out * factor into the chain, or false when it is no such
        // product (the chain is left as it is).
        bool extend(const Poly& out, const Poly& factor) {
            if (factor.size() != 1 || !is_zero(factor.constant)) return false;
            if (!on) {
                if (out.size() != 1 || !is_zero(out.constant)) return false;
                key.assign(out.key(0), out.key(0) + out.key_len(0));
                value = out.value(0);
                constant = out.constant;
                order = out.order;
                on = true;
            }
            Num v, c;
            if (!mul(value, factor.value(0), v) || !mul(constant, factor.constant, c) ||
                __builtin_add_overflow(order, factor.order, &order))
                abort_native();
            value = v;
            constant = c;
            const int64_t* k = factor.key(0);
            for (size_t t = 0; t < factor.key_len(0); ++t)
                key.insert(std::upper_bound(key.begin(), key.end(), k[t]), k[t]);
            return true;
        }

        // The chain's term into `out`.
        void finish(Poly& out) {
            if (!on) return;
            out.reset(constant, order);
            out.append(key.data(), key.size(), hash_key(key.data(), key.size()), value);
            on = false;
        }
    };

    inline void eval_fold(const Node& n, Poly& out);

    inline void eval(int at, Poly& out);

    // max() or min() of the operands' constants: the first extreme one.
    inline void eval_extreme(const Node& n, Poly& out);

    // The node's function at the operand's constant taken as a double.
    static inline Num monadic(PyObject* kind, double x);

    static inline Num square_of(const Num& v);

    // left.power(right's constant), after the checks of the node: a
    // polynomial with terms takes only a whole exponent of 0 or more.
    inline void eval_power(const Node& n, Poly& out);

    // The square of `self` into `s`, term by term as `power` builds it.
    static inline void square(const Poly& self, Poly& s);

    // A number that is not finite is the generic path's to report.
    static inline void check_finite(const Num& v);

    // The result as a SubstitutedExpression; a key holds the index objects
    // the index map gave.
    inline nb::object to_python(const Poly& p);

    const Inputs& in_;
    const Plan& plan_;
    IndexNumbering& numbering_;
    std::vector<std::unique_ptr<Poly>> pool_;
    size_t depth_ = 0;
    std::vector<std::pair<nb::object, nb::object>> written_;
    struct Slot {
        Num value;
        bool valid = false;
    };
    std::vector<Slot> slots_;  // by the plan's slots
    std::vector<int64_t> key_buffer_;
};

}  // namespace tt::native
