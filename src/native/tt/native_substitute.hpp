// Native substitution: a tree of the library's own node classes is
// substituted in C++ into a native polynomial, and Python objects are made
// only for the result. Taken only where nothing observable can differ from
// calling `substitute` on the root: exact node classes whose hooks are still
// ours, our problem data and index map, instance data of known number types.
// A tree with a node it does not know goes by name whole (that node could
// warn or change state, and could not be run twice). Anything a run cannot
// reproduce exactly (an error, a number it does not represent) makes the
// root run again by name, after the element values it wrote are put back,
// so texts, warnings and side effects come out as they would. The first use
// of an integer variable's element goes through its own node by name, which
// records the bounds. Within one compile_model the sessions hand on what
// they learnt of the index map, taken up only while its dicts are unchanged
// (by their version tags); finished sessions leave their scratch
// polynomials to the next (native_scratch.hpp). TORAMIC_TRANSPILER_SUBSTITUTION=
// generic turns it off.
#pragma once

#include "base.hpp"
#include "calls.hpp"
#include "mapping.hpp"
#include "model_rules.hpp"
#include "native_handles.hpp"
#include "native_indexes.hpp"
#include "native_nodes.hpp"
#include "native_poly.hpp"
#include "native_scratch.hpp"
#include "poly.hpp"
#include "signals.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tt::native {

// Exact str names to ids 0, 1, ... in order of first use: a scan while they
// are few, a dict once there are many (a model may read thousands of scalar
// placeholders by name). Exact strs compare without running any code.
class NameTable {
public:
    // The id of `name` (an exact str), or -1.
    int find(nb::handle name) const {
        if (index_.is_valid()) {
            PyObject* id = PyDict_GetItemWithError(index_.ptr(), name.ptr());
            if (!id && PyErr_Occurred()) throw_error();
            return id ? (int)PyLong_AsLong(id) : -1;
        }
        for (size_t i = 0; i < names_.size(); ++i)
            if (names_[i].ptr() == name.ptr() ||
                PyUnicode_Compare(names_[i].ptr(), name.ptr()) == 0)
                return (int)i;
        return -1;
    }

    int add(nb::handle name) {
        names_.push_back(nb::borrow(name));
        if (!index_.is_valid() && names_.size() > kScan) {
            index_ = check(PyDict_New());
            for (size_t i = 0; i + 1 < names_.size(); ++i) enter(i);
        }
        if (index_.is_valid()) enter(names_.size() - 1);
        return (int)names_.size() - 1;
    }

    size_t size() const { return names_.size(); }
    nb::handle operator[](size_t i) const { return names_[i]; }

private:
    static constexpr size_t kScan = 8;

    void enter(size_t i) {
        nb::object id = check(PyLong_FromSize_t(i));
        check_int(PyDict_SetItem(index_.ptr(), names_[i].ptr(), id.ptr()));
    }

    std::vector<nb::object> names_;
    nb::object index_;
};

class Session {
public:
    // Ready when the problem data and index map are exactly ours and nothing
    // that substitution calls by name on them has been replaced. `scope`
    // is what the compilation's sessions on `var_map` hand on, or nullptr.
    Session(nb::handle var_map, nb::handle data, IndexScope* scope = nullptr)
        : var_map_(var_map),
          data_(data),
          scope_(scope && scope->var_map == var_map.ptr() ? scope : nullptr),
          stack_floor_(stack_floor()) {
        const Handles& h = handles;
        if (!enabled()) return;
        if (Py_TYPE(var_map.ptr()) != h.index_map || Py_TYPE(data.ptr()) != h.problem_data)
            return;
        if (!method_is(data, TT_STR("get_value"), h.get_value) ||
            !method_is(data, TT_STR("get_length"), h.get_length) ||
            !method_is(var_map, TT_STR("add_variable"), h.add_variable) ||
            !method_is(var_map, TT_STR("add_int_variable"), h.add_int_variable) ||
            !method_is(var_map, TT_STR("add_cont_variable"), h.add_cont_variable))
            return;
        // Polynomials are made and combined with the class's own methods.
        auto* poly = h.poly;
        auto own = [&](PyObject* name, PyObject* fn) {
            return _PyType_Lookup(poly, name) == fn;
        };
        if (!own(TT_STR("add"), h.poly_add) || !own(TT_STR("mul"), h.poly_mul) ||
            !own(TT_STR("power"), h.poly_power) || !own(TT_STR("__init__"), h.poly_init) ||
            poly->tp_new != PyBaseObject_Type.tp_new)
            return;
        // numpy must ignore underflow, as it does by default: float64
        // products that underflow would warn otherwise.
        if (!ignores_underflow()) return;
        tensor_data_ = read_dict(data, TT_STR("tensor_data"));
        fixed_ = read_dict(data, TT_STR("fixed_variables"));
        indices_ = read_dict(data, TT_STR("indices"));
        if (!tensor_data_.is_valid() || !fixed_.is_valid() || !indices_.is_valid()) return;
        // `var_num` is a plain instance attribute: storing it runs no code.
        PyTypeObject* map_type = Py_TYPE(var_map.ptr());
        deferred_var_num_ = map_type->tp_setattro == PyObject_GenericSetAttr &&
                            map_type->tp_getattro == PyObject_GenericGetAttr &&
                            _PyType_Lookup(map_type, TT_STR("var_num")) == nullptr;
        ok_ = true;
        if (scope_ && scope_->kept) take_up(*scope_);
    }

    ~Session() {
        for (auto& p : pool_) spare_polys().give(std::move(p));
        if (ok_ && scope_) {
            // Never raises: a failure only drops what was learnt.
            PyObject* pending = PyErr_GetRaisedException();
            try {
                hand_over(*scope_);
            } catch (...) {
                PyErr_Clear();
            }
            PyErr_SetRaisedException(pending);
        }
    }

    bool ok() const { return ok_; }

    // np.geterr()["under"] == "ignore", asked again only when numpy's error
    // state is neither of the last two objects met (seterr and errstate set
    // a new one; a compilation moves between the caller's and its own), not
    // once per session.
    static bool ignores_underflow();

    // The plan of a value node, or -1 when the native path cannot take it
    // whole. A node it does not know could warn or change state when called
    // by name, and a run that then fails could not be redone without doing
    // that twice: such trees are left to the call by name.
    int plan(nb::handle root);

    // The plan of a condition node, likewise.
    int plan_condition(nb::handle condition);

    // The plan of an element's range (its start and end), or false.
    bool plan_range(nb::handle element, int& start, int& end);

    // The polynomial of a planned root, or an invalid object when it must be
    // substituted by name (or, with an error set, when it was interrupted).
    // Its coefficients and constant are finite.
    nb::object run(int root);

    // Whether a planned condition holds; false when it must be substituted
    // by name.
    bool run_condition(int at, bool& holds);

    // For a loop that binds an element in `indices` only where its
    // conditions hold: the slot that the planned condition `at` reads the
    // element `name` from, or -1 when the value held there cannot stand in
    // for the binding (no slot, a fold of that name, nodes read `indices`).
    int scan_slot(int at, nb::handle name);

    // Tests the planned conditions `tests` with the element of `slot` at
    // each value of [lo, hi) in turn, bound nowhere else, and adds the
    // values where all hold to `accepted`. Returns where it stopped: `hi`, or
    // the first value it could not test (to be tested by name).
    int64_t scan_conditions(const std::vector<int>& tests, int slot, int64_t lo, int64_t hi,
                            std::vector<int64_t>& accepted);

    // Narrows [lo, hi) by the leading comparisons of condition `at` (itself,
    // or the first terms of an And) between the element of `slot` and an
    // int that does not read it: a value outside fails there, before the
    // condition reads anything else.
    // Returns how many of those terms it took (1 for a comparison alone).
    size_t narrow(int at, int slot, int64_t& lo, int64_t& hi);

    bool reads_slot(int at, int slot);

    bool narrow_by(int at, int slot, int64_t& lo, int64_t& hi);

    // range(int(start), int(end)) of a planned range, as its bounds; false
    // when it must be evaluated by name.
    bool run_range(int start, int end, int64_t& lo, int64_t& hi);

private:
    // The plan that `build` makes of a root, or -1 (and nothing kept) when
    // it meets a node it cannot take.
    template <typename Build>
    int planned(Build build);

    // A tree that holds a subtree in many places unfolds in the plan: from
    // kUnfoldingChecked nodes on, the plan may hold each node of the tree at
    // most twice, checked each time it doubles, so that a node that holds
    // itself, or shared subtrees nested deep, cost memory by the size of the
    // tree, never by its unfolding.
    static constexpr size_t kUnfoldingChecked = 16384;
    void check_unfolding();

    // Runs `body` natively; after a failure, what it bound is put back and
    // false is returned.
    template <typename Body>
    bool attempt(Body body);

    static nb::object read_dict(nb::handle obj, PyObject* name);

    // ------------------------------------------------------------ planning

    bool hooks_are(nb::handle node, PyObject* root, PyObject* hook);

    // node.<name>, or an invalid object (error cleared) when it has none.
    static nb::object field(nb::handle node, PyObject* name);

    int add_node(Node&& n);

    // A node the native path does not take: the whole tree goes by name.
    [[noreturn]] static void unplanned() { abort_native(); }

    // The tensor of a placeholder name: an exact ndarray of native int64 or
    // float64 entries; -1 otherwise.
    int tensor_of(nb::handle name);

    // Whether a fold below `at` binds `slot`: it reads the value to put back
    // from `indices`, which must then hold every value as it is bound.
    bool binds(int at, int slot);

    int slot_of(nb::handle name);

    // The label id of an exact str name, found through a dict per kind that
    // follows labels_ (models with thousands of scalar variables).
    int label_of(nb::handle name, int kind);

    int new_label(nb::handle name, int kind);

    // A label taken up from an earlier session is checked before this one
    // first uses what was learnt of it: its dict must be the one seen then,
    // unchanged since. Otherwise the label starts again under a new id (what
    // is cached under the old one is never read again). Labels this session
    // does not use cost it nothing.
    int check_label(int label);

    // labels[labels_[at]] (nullptr, error cleared, when missing); `labels`
    // is var_map.var_map. A dict's version is new after every change: while
    // it is the one seen last, a label seen in it then to map to its dict in
    // label_indices_ still does, without a lookup.
    PyObject* mapped_dict(size_t at, PyObject* labels);

    // Plans of a list of nodes, or false when it is no exact list.
    bool build_list(nb::handle list, std::vector<int>& kids, int depth);

    int build_condition(nb::handle cond, int depth);

    int build(nb::handle py, int depth);

    // A decision variable: binary ones take their index natively; integer
    // and continuous ones only once their bounds are recorded.
    bool variable(nb::handle var, Node& n);

    // The sizes of a decision variable's shape (-1 for an axis of any
    // size), read once per node: an index into `shapes_`, or -1 when an
    // entry is no plain number, placeholder or length, or no valid size
    // (the call by name then reports it).
    int shape_of(nb::handle var);

    bool plain_bound(nb::handle node);
    int bound_tensor(nb::handle node, nb::object& number);
    bool bound_entry(int tensor, const int64_t* subs, size_t len, Num& out);
    nb::object element_bound(int tensor, nb::handle number, const int64_t* subs, size_t len);
    nb::object bounded_element(const Node& n, nb::handle tuple, const int64_t* subs,
                               size_t len);

    // ---------------------------------------------------------- evaluation

    Poly& acquire();
    void release();

    struct Scoped {
        Session& s;
        Poly& p;
        explicit Scoped(Session& session) : s(session), p(session.acquire()) {}
        ~Scoped() { s.release(); }
    };

    void constant_poly(Poly& out, const Num& c);

    // The constant of a node that must have no decision variables.
    Num constant_of(int at);

    int64_t int_of(int at);

    // Remembers what stands under an element's name before the first write.
    void remember_index(nb::handle name);


    void restore_indices();

    const char* entry(const Tensor& t, const int64_t* subs, size_t n);

    // The subscripts of a node, into `subs` (room for kMaxSubscripts).
    static constexpr size_t kMaxSubscripts = 16;
    size_t subscripts(const Node& n, int64_t* subs);

    // A subscript's value: the node's constant through int().
    int64_t int_of_subscript(int at);

    // The constant of a node that gives no terms, computed as its
    // polynomial's constant would be, without the polynomials.
    Num value_of(int at);

    Num read(const Node& n);

    Num length(const Node& n);

    nb::object subscript_tuple(const int64_t* subs, size_t n);

    void keep_index_object(int64_t index, PyObject* obj);

    // The subscripts of a decision variable: whole numbers within its
    // shape, else the call by name reports them.
    size_t variable_subscripts(const Node& n, int64_t* subs);

    void eval_variable(const Node& n, Poly& out);

    // Subscripts of one or two small non-negative ints (the common x[i] and
    // x[i, j]) are cached in tables indexed by them, read nearly in order
    // as a sum runs; the rest in a hash table of [label, subscripts...].
    static constexpr int64_t kDenseAxis = (int64_t)1 << 20;

    int32_t* dense_cell(int label, const int64_t* subs, size_t len, bool grow);

    // Tables stay within a few cells per cached index.
    bool room(size_t cells);

    bool cached_index(int label, const int64_t* subs, size_t len, int64_t& index);

    // `index` is below 2**26 (keep_index_object checked it).
    void cache_index(int label, const int64_t* subs, size_t len, int64_t index);

    // What this session learnt is handed on when every label it used maps
    // to an exact dict of pairs and none of them is an integer one with
    // cached indices; the version of each such dict is recorded, for the
    // next session's check_label.
    void hand_over(IndexScope& scope) {
        nb::object labels = field(var_map_, TT_STR("var_map"));
        if (!labels.is_valid() || !PyDict_CheckExact(labels.ptr())) return;
        label_entries_.resize(labels_.size());
        label_indices_.resize(labels_.size());
        for (int label : touched_) {
            size_t at = (size_t)label;
            if (label_entries_[at] == 0 && !label_indices_[at].is_valid()) continue;
            if (label_kind_[at]) return;
            PyObject* inner = mapped_dict(at, labels.ptr());
            if (!inner) return;
            if (!label_indices_[at].is_valid()) {
                if (!PyDict_CheckExact(inner)) return;
                label_indices_[at] = nb::borrow(inner);
                mapped_[at] = dict_version(labels.ptr());
            } else if (inner != label_indices_[at].ptr()) {
                return;
            }
            label_versions_[at] = dict_version(inner);
        }
        auto k = std::make_unique<IndexKnowledge>();
        k->labels = std::move(labels_);
        k->label_indices = std::move(label_indices_);
        k->index_objects = std::move(index_objects_);
        k->label_kind = std::move(label_kind_);
        k->label_misses = std::move(label_misses_);
        k->label_entries = std::move(label_entries_);
        k->dense_labels = std::move(dense_labels_);
        k->dense_cells = dense_cells_;
        k->cached = cached_;
        k->index_cache.swap_terms(index_cache_);
        k->labels_dict = std::move(labels_dict_);
        k->mapped = std::move(mapped_);
        k->label_versions = std::move(label_versions_);
        k->checked = std::move(checked_);
        for (int kind : {0, 1, 2}) k->label_ids[kind] = std::move(label_ids_[kind]);
        k->label_ids_known = label_ids_known_;
        scope.kept = std::move(k);
    }

    // Everything is taken up as it was handed on; each label is checked
    // when this session first uses it (check_label).
    void take_up(IndexScope& scope) {
        std::unique_ptr<IndexKnowledge> k = std::move(scope.kept);
        labels_ = std::move(k->labels);
        label_indices_ = std::move(k->label_indices);
        label_kind_ = std::move(k->label_kind);
        label_entries_ = std::move(k->label_entries);
        labels_dict_ = std::move(k->labels_dict);
        mapped_ = std::move(k->mapped);
        label_versions_ = std::move(k->label_versions);
        checked_ = std::move(k->checked);
        for (int kind : {0, 1, 2}) label_ids_[kind] = std::move(k->label_ids[kind]);
        label_ids_known_ = k->label_ids_known;
        index_objects_ = std::move(k->index_objects);
        label_misses_ = std::move(k->label_misses);
        dense_labels_ = std::move(k->dense_labels);
        dense_cells_ = k->dense_cells;
        cached_ = k->cached;
        index_cache_.swap_terms(k->index_cache);
    }

    // var_map.var_map[label] when both are exact dicts, else nullptr. Only
    // the index map's own methods, which never replace these dicts, run
    // while the session lives: each is looked up until found, then kept.
    PyObject* known_indices(int label);

    // A new pair of a label whose dict exists, as the index map's own
    // add_variable enters it: the index is `var_num`, which moves on by
    // one. An invalid object when `var_num` is no plain int.
    // While nothing but this run reads `var_num`, the number is kept here and
    // stored in the map once, before anything else runs (see flush_var_num).
    nb::object allocate(PyObject* inner, nb::handle tuple, Py_hash_t hash);

    // Stores the kept `var_num`; done before any Python code can run (a call
    // by name, a signal handler, the caller).
    void flush_var_num();

    // After Python code ran: `var_num` is read again.
    void forget_var_num();

    // After a few misses on a binary label, every index its dict holds is
    // taken into the cache in one pass, cheaper than a lookup per miss.
    bool load_label(int label);

    nb::object substitute_by_name(nb::handle node);

    // A polynomial made by the generic path, when nothing else holds it and
    // everything in it has a native form.
    void take_in(nb::handle poly, Poly& out);

    bool condition_holds(int at);

    // a <op> b as the interpreter and numpy compare: exactly for two ints
    // or two floats; an int against a float only while the int converts to
    // a double exactly, where both agree.
    static bool compare(const Num& a, const Num& b, int op);

    // The element values as `indices` holds them, read again after anything
    // substituted by name.
    void load_slots();

    const Num& slot_value(int slot);

    void set_index(const Node& n, int64_t v);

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

    void eval_fold(const Node& n, Poly& out);

    void eval(int at, Poly& out);

    // max() or min() of the operands' constants: the first extreme one.
    void eval_extreme(const Node& n, Poly& out);

    // The node's function at the operand's constant taken as a double.
    static Num monadic(PyObject* kind, double x);

    static Num square_of(const Num& v);

    // left.power(right's constant), after the checks of the node: a
    // polynomial with terms takes only a whole exponent of 0 or more.
    void eval_power(const Node& n, Poly& out);

    // The square of `self` into `s`, term by term as `power` builds it.
    static void square(const Poly& self, Poly& s);

    // (index,) with the index map's object, one tuple per index for all the
    // results of a compilation.
    nb::handle key_tuple(int64_t index);

    // The result as a SubstitutedExpression; a key holds the index objects
    // the index map gave.
    // A number that is not finite is the generic path's to report.
    static void check_finite(const Num& v);

    nb::object to_python(const Poly& p);

    bool ok_ = false;
    bool deferred_var_num_ = false;  // the map stores `var_num` plainly
    bool var_num_pending_ = false;
    nb::object var_num_;
    bool write_through_ = false;  // something reads `indices` while it runs
    nb::handle var_map_, data_;
    IndexScope* scope_;  // the compilation's, for var_map_, or nullptr
    // Where the stack of the thread that made the session (and runs all of
    // it) is short: planning and runs stop there and go by name, whose calls
    // then end in RecursionError.
    uintptr_t stack_floor_;
    bool stack_short() const { return stack_pointer() < stack_floor_; }
    // Checked before a run steps down to a node's operands (leaves have none).
    void deeper() const {
        if (stack_short()) abort_native();
    }
    nb::object tensor_data_, fixed_, indices_;
    std::vector<Node> nodes_;
    size_t plan_first_ = 0;       // where the plan being made begins in nodes_
    size_t unfolding_check_ = 0;  // its size at the next check_unfolding
    std::vector<std::unique_ptr<Tensor>> tensors_;
    NameTable tensor_names_;
    std::vector<int> tensor_ids_;  // by name, -1 for no native tensor
    std::vector<std::vector<int64_t>> shapes_;
    std::vector<nb::object> shape_nodes_;  // keeps the keys below alive
    std::unordered_map<PyObject*, int> shape_ids_;
    std::vector<nb::object> known_shapes_;  // likewise
    std::unordered_map<PyObject*, int> known_shape_ids_;
    std::vector<nb::object> labels_;
    nb::object label_ids_[3];     // name -> label id, by kind; made when first needed
    PyObject* label_ids(int kind) {
        if (!label_ids_[kind].is_valid()) label_ids_[kind] = check(PyDict_New());
        return label_ids_[kind].ptr();
    }
    size_t label_ids_known_ = 0;  // labels_ entered in label_ids_
    // var_map.var_map as last read, and for each label the dict's version
    // when it was last seen to map the label to label_indices_ (0: never).
    nb::object labels_dict_;
    std::vector<uint64_t> mapped_;
    // Per label: the version of its dict when it was handed on, and the
    // session that checked it last; the labels this session used.
    std::vector<uint64_t> label_versions_, checked_;
    std::vector<int> touched_;
    static inline uint64_t sessions_made_ = 0;
    uint64_t epoch_ = ++sessions_made_;
    std::vector<nb::object> label_indices_;
    std::vector<int> label_misses_;
    std::vector<uint8_t> label_kind_;  // 0 binary, 1 integer, 2 continuous
    std::vector<size_t> label_entries_;  // cached indices per label
    std::vector<std::unique_ptr<Poly>> pool_;
    size_t depth_ = 0;
    std::vector<std::pair<nb::object, nb::object>> written_;
    struct Slot {
        Num value;
        bool valid = false;
    };
    NameTable slot_names_;
    std::vector<Slot> slots_;
    IndexObjects index_objects_;
    Poly index_cache_;
    std::vector<DenseLabel> dense_labels_;
    size_t dense_cells_ = 0, cached_ = 0;
    std::vector<int64_t> cache_key_, key_buffer_;
};

inline bool Session::ignores_underflow() {
    // Held for good (never released at exit, like the handles), so that
    // their addresses stay their own; the latest first.
    static PyObject* states_seen[2] = {nullptr, nullptr};
    static bool ignored_in[2] = {false, false};
    nb::object state;
    if (PyObject* var = handles.np_error_state) {
        PyObject* value = nullptr;
        if (PyContextVar_Get(var, nullptr, &value) < 0) {
            PyErr_Clear();
            return false;
        }
        state = nb::steal(value);
        if (state.is_valid() && state.ptr() == states_seen[0]) return ignored_in[0];
        if (state.is_valid() && state.ptr() == states_seen[1]) {
            std::swap(states_seen[0], states_seen[1]);
            std::swap(ignored_in[0], ignored_in[1]);
            return ignored_in[0];
        }
    }
    nb::object errors = nb::steal(PyObject_CallNoArgs(handles.np_geterr));
    if (!errors.is_valid()) {
        PyErr_Clear();
        return false;
    }
    PyObject* under = PyDict_Check(errors.ptr())
                          ? PyDict_GetItemString(errors.ptr(), "under")
                          : nullptr;
    bool ignored = under && PyUnicode_Check(under) &&
                   PyUnicode_CompareWithASCIIString(under, "ignore") == 0;
    Py_XDECREF(states_seen[1]);
    states_seen[1] = states_seen[0];
    ignored_in[1] = ignored_in[0];
    states_seen[0] = state.release().ptr();
    ignored_in[0] = ignored;
    return ignored;
}

inline int Session::plan(nb::handle root) {
    if (!ok_) return -1;
    return planned([&] { return build(root, 0); });
}

inline int Session::plan_condition(nb::handle condition) {
    if (!ok_) return -1;
    return planned([&] { return build_condition(condition, 0); });
}

inline bool Session::plan_range(nb::handle element, int& start, int& end) {
    const Handles& h = handles;
    if (!ok_ || Py_TYPE(element.ptr()) != h.element ||
        !method_is(element, TT_STR("get_index_values"), h.get_index_values))
        return false;
    nb::object a = field(element, TT_STR("start")), b = field(element, TT_STR("end"));
    if (!a.is_valid() || !b.is_valid()) return false;
    start = plan(a);
    end = plan(b);
    return start >= 0 && end >= 0;
}

inline nb::object Session::run(int root) {
    nb::object result;
    attempt([&] {
        Poly& out = acquire();
        eval(root, out);
        result = to_python(out);
        release();
    });
    return result;
}

inline bool Session::run_condition(int at, bool& holds) {
    return attempt([&] { holds = condition_holds(at); });
}

inline bool Session::run_range(int start, int end, int64_t& lo, int64_t& hi) {
    return attempt([&] {
        Num a = constant_of(start), b = constant_of(end);
        if (!to_int(a, lo) || !to_int(b, hi)) abort_native();
    });
}

template <typename Body>
inline bool Session::attempt(Body body) {
    written_.clear();
    uint64_t interrupts_before = interrupts();
    // Nodes substituted by name may bind elements too: then everything
    // is put back.
    nb::object saved;
    if (write_through_) {
        saved = nb::steal(PyDict_Copy(indices_.ptr()));
        if (!saved.is_valid()) {
            PyErr_Clear();
            return false;
        }
    }
    try {
        BeforeSignalHandlers flush(
            [](void* self) { static_cast<Session*>(self)->forget_var_num(); }, this);
        load_slots();
        body();
        forget_var_num();
        return true;
    } catch (Abort&) {
    } catch (error_already_set&) {
    } catch (nb::python_error&) {
    }
    depth_ = 0;
    // An interrupt (a signal handler's exception, or another error that
    // is no Exception) is not redone by name: it stays set for the caller.
    bool was_interrupted = interrupted(interrupts_before);
    PyObject* pending = PyErr_GetRaisedException();
    // The variables entered stay entered: the number moves on with them.
    if (var_num_pending_ &&
        PyObject_SetAttr(var_map_.ptr(), TT_STR("var_num"), var_num_.ptr()) < 0)
        PyErr_Clear();
    var_num_pending_ = false;
    var_num_ = nb::object();
    restore_indices();
    if (saved.is_valid() &&
        (PyDict_Clear(indices_.ptr()), PyDict_Update(indices_.ptr(), saved.ptr()) < 0))
        PyErr_Clear();
    if (pending && (was_interrupted || !PyErr_GivenExceptionMatches(pending, PyExc_Exception)))
        PyErr_SetRaisedException(pending);
    else
        Py_XDECREF(pending);
    return false;
}

inline nb::object Session::read_dict(nb::handle obj, PyObject* name) {
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(obj.ptr(), name, &found) < 0) {
        PyErr_Clear();
        return nb::object();
    }
    nb::object value = nb::steal(found);
    if (!value.is_valid() || !PyDict_CheckExact(value.ptr())) return nb::object();
    return value;
}

inline nb::handle Session::key_tuple(int64_t index) {
    IndexObjects::Entry* e = index_objects_.find(index);
    if (!e || !e->object.is_valid()) abort_native();
    if (!e->key.is_valid()) {
        e->key = check(PyTuple_Pack(1, e->object.ptr()));
        PyObject_GC_UnTrack(e->key.ptr());
    }
    return e->key;
}

inline void Session::check_finite(const Num& v) {
    if (!v.integral() && !std::isfinite(v.d)) abort_native();
}

inline nb::object Session::to_python(const Poly& p) {
    check_finite(p.constant);
    nb::object coeff = check(_PyDict_NewPresized((Py_ssize_t)p.size()));
    for (size_t i = 0; i < p.size(); ++i) {
        signal_steps();
        check_finite(p.value(i));
        size_t len = p.key_len(i);
        const int64_t* k = p.key(i);
        if (len == 1) {
            nb::handle key = key_tuple(k[0]);
            nb::object value = check(box(p.value(i)));
            check_int(PyDict_SetItem(coeff.ptr(), key.ptr(), value.ptr()));
            continue;
        }
        nb::object key = check(PyTuple_New((Py_ssize_t)len));
        for (size_t t = 0; t < len; ++t) {
            PyObject* obj = index_objects_.object(k[t]);
            if (!obj) abort_native();
            PyTuple_SET_ITEM(key.ptr(), (Py_ssize_t)t, Py_NewRef(obj));
        }
        PyObject_GC_UnTrack(key.ptr());
        nb::object value = check(box(p.value(i)));
        check_int(PyDict_SetItem(coeff.ptr(), key.ptr(), value.ptr()));
    }
    nb::object constant = check(box(p.constant));
    nb::object order = check(PyLong_FromLongLong(p.order));
    return handles.factory.make(coeff, constant, order);
}

}  // namespace tt::native

// The session's work by concern: planning a tree, evaluating a plan, and
// the index map's numbering.
#include "native_plan.hpp"
#include "native_eval.hpp"
#include "native_index_map.hpp"
