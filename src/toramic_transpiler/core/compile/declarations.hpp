// One name, one meaning in a model: two elements of one name over different
// ranges would read one value in substitution (x[i, j] becomes x[i, i]), and
// two decision variables of one label with another kind, shape or bounds
// would share one set of indices. Nor may a sum, product or forall bind a
// name that an enclosing one binds already: one binding would hide the
// other. All are refused with a ValueError before anything is substituted.
#pragma once

#include <tt/tt.hpp>

#include "records.hpp"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace declarations {

// The addresses a walk has met, open-addressed: no allocation per address.
class AddressSet {
public:
    // Whether `p` was not met before; it is met from now on.
    bool insert(PyObject* p) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        for (size_t k = slot(p);; k = (k + 1) & (slots_.size() - 1)) {
            if (slots_[k] == p) return false;
            if (!slots_[k]) {
                slots_[k] = p;
                ++size_;
                return true;
            }
        }
    }

private:
    size_t slot(PyObject* p) const {
        return (size_t)(((uint64_t)(uintptr_t)p * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
    }
    void grow() {
        std::vector<PyObject*> old(size_t(1) << ++bits_, nullptr);
        old.swap(slots_);
        for (PyObject* p : old)
            if (p)
                for (size_t k = slot(p);; k = (k + 1) & (slots_.size() - 1))
                    if (!slots_[k]) {
                        slots_[k] = p;
                        break;
                    }
    }

    std::vector<PyObject*> slots_;
    size_t size_ = 0;
    int bits_ = 5;
};

// An element name that a sum, product or forall binds, with what binds it.
struct Binder {
    nb::object name;
    const char* by;  // "sum", "product" or "forall"
};
using Binders = std::vector<Binder>;

inline bool same_name(nb::handle a, nb::handle b) {
    return a.ptr() == b.ptr() || tt::equals(a, b);
}

inline const Binder* find(const Binders& binders, nb::handle name) {
    for (const Binder& b : binders)
        if (same_name(b.name, name)) return &b;
    return nullptr;
}

// `into` takes the names of `more` it lacks.
inline void merge(Binders& into, const Binders& more) {
    for (const Binder& b : more)
        if (!find(into, b.name)) into.push_back(b);
}

class Walk {
public:
    explicit Walk(nb::handle tq) : tq_(tq) {}

    // Every object of `expr`, each one once however often it is shared.
    // Returns the names that the sums and products within it bind; an
    // element gives none (its range is read where it is bound).
    const Binders& visit(nb::handle expr) {
        if (expr.is_none()) return none_;
        if (!seen_.insert(expr.ptr())) return binders_of(expr);
        held_.push_back(nb::borrow(expr));
        tt::RecursionGuard guard;
        int kind = kind_of(expr);
        Binders inner;
        if (kind == kElement) {
            declare(elements_, expr, &Walk::element_key);
            nb::object domain = tt::getattr(expr, TT_STR("belong_to"));
            Binders range;
            if (tt::is_instance(domain, range_)) {
                merge(range, visit(tt::getattr(domain, TT_STR("start"))));
                merge(range, visit(tt::getattr(domain, TT_STR("end"))));
            } else {
                merge(range, visit(domain));
            }
            if (!range.empty()) ranges_[expr.ptr()] = std::move(range);
            return none_;
        } else if (kind == kBinary || kind == kBounded) {
            declare(variables_, expr, &Walk::variable_key);
            visit_items(tt::getattr(expr, TT_STR("shape")), inner);
            if (kind == kBounded) {
                merge(inner, visit(tt::getattr(expr, TT_STR("lower_bound"))));
                merge(inner, visit(tt::getattr(expr, TT_STR("upper_bound"))));
            }
        } else if (kind >= 0 && groups_[(size_t)kind].binds) {
            const char* by = groups_[(size_t)kind].binds;
            nb::object index = tt::getattr(expr, TT_STR("index"));
            visit(index);
            merge(inner, visit(tt::getattr(expr, TT_STR("operand"))));
            merge(inner, visit(tt::getattr(expr, TT_STR("condition"))));
            nb::object name = tt::getattr(index, TT_STR("name"));
            if (const Binder* again = find(inner, name)) nested(name, again->by, by);
            inner.insert(inner.begin(), Binder{name, by});
            merge(inner, range_of(index));
        } else if (kind >= 0) {
            const Group& group = groups_[(size_t)kind];
            for (PyObject* name : group.children) merge(inner, visit(tt::getattr(expr, name)));
            for (PyObject* name : group.sequences) visit_items(tt::getattr(expr, name), inner);
        }
        if (inner.empty()) return none_;
        return binders_[expr.ptr()] = std::move(inner);
    }

    // The names that the range of element `element` binds.
    const Binders& range_of(nb::handle element) {
        auto found = ranges_.find(element.ptr());
        return found == ranges_.end() ? none_ : found->second;
    }

    // The record the walk is in, for messages: the objective (no record),
    // or a constraint or penalty (`kind`) and its record.
    void enter(const char* kind, nb::handle record = nb::handle()) {
        kind_ = kind;
        record_ = nb::borrow(record);
    }

    // A forall over `names` (in clause order) around what binds `inner`.
    void forall(const std::vector<nb::object>& names, const Binders& inner) {
        for (size_t k = 0; k < names.size(); ++k) {
            for (size_t j = 0; j < k; ++j)
                if (same_name(names[j], names[k])) nested(names[k], "forall", nullptr);
            if (const Binder* again = find(inner, names[k]))
                nested(names[k], again->by, "forall");
        }
    }

    // The first nested binding met, raised once the declarations are known
    // to agree.
    void raise_nested() const {
        if (!nested_name_.is_valid()) return;
        nb::object place =
            nested_record_.is_valid()
                ? tt::owned(PyUnicode_FromFormat(
                      "%s `%S`", nested_kind_,
                      tt::getattr(nested_record_, TT_STR("label")).ptr()))
                : tt::from_utf8(nested_kind_);
        if (!nested_outer_)
            tt::raise_format(PyExc_ValueError,
                             "Element `%S` is bound twice by one forall (%U); give each "
                             "element its own name.",
                             nested_name_.ptr(), place.ptr());
        tt::raise_format(PyExc_ValueError,
                         "Element `%S` is bound by a %s inside a %s that already runs over "
                         "`%S` (%U); give each element its own name.",
                         nested_name_.ptr(), nested_inner_, nested_outer_, nested_name_.ptr(),
                         place.ptr());
    }

private:
    const Binders& binders_of(nb::handle expr) const {
        auto found = binders_.find(expr.ptr());
        return found == binders_.end() ? none_ : found->second;
    }

    // `name` bound by `inner` inside `outer` that binds it already (`outer`
    // null: twice by one forall).
    void nested(nb::handle name, const char* inner, const char* outer) {
        if (nested_name_.is_valid()) return;
        nested_name_ = nb::borrow(name);
        nested_inner_ = inner;
        nested_outer_ = outer;
        nested_kind_ = kind_;
        nested_record_ = record_;
    }

    // Kinds of objects; a kind >= 0 is a position in groups_.
    enum : int { kLeaf = -1, kElement = -2, kBinary = -3, kBounded = -4 };

    struct Group {
        nb::object classes;
        std::vector<PyObject*> children;   // one object each
        std::vector<PyObject*> sequences;  // a sequence of objects each
        const char* binds = nullptr;       // "sum" or "product" for a fold
    };
    // What a declaration means and how the user wrote it.
    struct Declaration {
        nb::object key, text;
    };
    using KeyOf = Declaration (Walk::*)(nb::handle);

    // The kind of an object, found once per type by the modelling library's
    // classes (subclasses count, as in the conversion).
    int kind_of(nb::handle object) {
        if (groups_.empty()) load_classes();
        PyTypeObject* type = Py_TYPE(object.ptr());
        if (type == last_type_) return last_kind_;
        auto known = kinds_.find(type);
        if (known != kinds_.end()) {
            last_type_ = type;
            return last_kind_ = known->second;
        }
        int kind = kLeaf;
        if (tt::is_instance(object, element_))
            kind = kElement;
        else if (tt::is_instance(object, binary_))
            kind = kBinary;
        else if (tt::is_instance(object, integer_) || tt::is_instance(object, continuous_))
            kind = kBounded;
        else
            for (size_t k = 0; k < groups_.size(); ++k)
                if (tt::is_instance(object, groups_[k].classes)) {
                    kind = (int)k;
                    break;
                }
        kinds_.emplace(type, kind);
        return kind;
    }

    // The classes, each of them entered in kinds_ so that the objects of
    // exactly these classes (nearly all) are told apart without isinstance.
    void load_classes() {
        auto one = [&](PyObject* name, int kind) {
            nb::object cls = tt::getattr(tq_, name);
            if (PyType_Check(cls.ptr())) kinds_.emplace((PyTypeObject*)cls.ptr(), kind);
            return cls;
        };
        // The children of every other kind of object, as the converters read them.
        auto group = [&](std::initializer_list<PyObject*> names,
                         std::vector<PyObject*> children, std::vector<PyObject*> sequences,
                         const char* binds = nullptr) {
            int kind = (int)groups_.size();
            nb::object classes = tt::owned(PyTuple_New((Py_ssize_t)names.size()));
            Py_ssize_t k = 0;
            for (PyObject* name : names)
                PyTuple_SET_ITEM(classes.ptr(), k++, one(name, kind).release().ptr());
            groups_.push_back({classes, std::move(children), std::move(sequences), binds});
        };
        element_ = one(TT_STR("Element"), kElement);
        binary_ = one(TT_STR("BinaryVar"), kBinary);
        integer_ = one(TT_STR("IntegerVar"), kBounded);
        continuous_ = one(TT_STR("ContinuousVar"), kBounded);
        one(TT_STR("NumberLit"), kLeaf);
        one(TT_STR("Placeholder"), kLeaf);
        range_ = tt::getattr(tq_, TT_STR("Range"));
        group({TT_STR("Subscript")}, {TT_STR("variable")}, {TT_STR("subscripts")});
        group({TT_STR("ArrayLength")}, {TT_STR("array")}, {});
        group({TT_STR("AddOp"), TT_STR("MulOp"), TT_STR("MaxOp"), TT_STR("MinOp"),
               TT_STR("AndOp"), TT_STR("OrOp"), TT_STR("XorOp")},
              {}, {TT_STR("terms")});
        group({TT_STR("LnOp"), TT_STR("Log2Op"), TT_STR("Log10Op"), TT_STR("CeilOp"),
               TT_STR("FloorOp"), TT_STR("AbsOp")},
              {TT_STR("operand")}, {});
        group({TT_STR("ModOp"), TT_STR("EqualOp"), TT_STR("NotEqualOp"),
               TT_STR("LessThanEqualOp"), TT_STR("LessThanOp"), TT_STR("GreaterThanEqualOp"),
               TT_STR("GreaterThanOp")},
              {TT_STR("left"), TT_STR("right")}, {});
        group({TT_STR("PowOp")}, {TT_STR("base"), TT_STR("exponent")}, {});
        group({TT_STR("SumOp")}, {}, {}, "sum");
        group({TT_STR("ProdOp")}, {}, {}, "product");
    }

    void visit_items(nb::handle sequence, Binders& inner) {
        // A list or tuple is read in place, as its iterator would read it.
        if (PyTuple_CheckExact(sequence.ptr()) || PyList_CheckExact(sequence.ptr())) {
            for (tt::SequenceWalk walk(sequence); walk.next(0);) merge(inner, visit(walk.item()));
            return;
        }
        tt::for_each(sequence, [&](nb::handle item) { merge(inner, visit(item)); });
    }

    // The first object of each name is kept; a later, different object of
    // the name must mean the same. Declarations are read only then.
    void declare(nb::dict& first, nb::handle object, KeyOf key_of) {
        nb::object name = tt::getattr(object, TT_STR("name"));
        PyObject* found = PyDict_GetItemWithError(first.ptr(), name.ptr());
        if (!found) {
            if (PyErr_Occurred()) tt::throw_error();
            tt::check_int(PyDict_SetItem(first.ptr(), name.ptr(), object.ptr()));
            return;
        }
        nb::object earlier = nb::borrow(found);
        auto first_key = first_keys_.find(found);
        if (first_key == first_keys_.end())
            first_key = first_keys_.emplace(found, (this->*key_of)(earlier)).first;
        const Declaration& before = first_key->second;
        Declaration now = (this->*key_of)(object);
        if (tt::equals(before.key, now.key)) return;
        if (key_of == &Walk::element_key)
            tt::raise_format(PyExc_ValueError,
                             "Two different elements are named `%S`: one over %S, one over "
                             "%S. Give each its own name.",
                             name.ptr(), before.text.ptr(), now.text.ptr());
        tt::raise_format(PyExc_ValueError,
                         "Two different decision variables are labelled `%S`: %S and %S. "
                         "Give each its own label.",
                         name.ptr(), before.text.ptr(), now.text.ptr());
    }

    // A range, or a scalar bound n (the range from 0 to n, compared as such),
    // or an array whose rows the element runs through.
    Declaration element_key(nb::handle element) {
        nb::object domain = tt::getattr(element, TT_STR("belong_to"));
        nb::object text = tt::str(domain);
        if (tt::is_instance(domain, range_)) return {text, text};
        if (!is_scalar_.is_valid())
            is_scalar_ = tt::getattr(tt::import("toramic_transpiler.core.substitute.node_conversion"),
                                     TT_STR("is_scalar"));
        if (tt::truth(tt::call(is_scalar_, domain)))
            return {tt::owned(PyUnicode_FromFormat("Range(0, %U)", text.ptr())), text};
        return {tt::owned(PyUnicode_FromFormat("rows of %U", text.ptr())), text};
    }

    // "IntegerVar(shape=(N,), lower=0, upper=U)", from the texts of the
    // shape entries and bounds.
    Declaration variable_key(nb::handle variable) {
        bool binary = kind_of(variable) == kBinary;
        const char* kind = binary ? "BinaryVar"
                           : tt::is_instance(variable, integer_) ? "IntegerVar"
                                                                 : "ContinuousVar";
        nb::object entries = tt::owned(PyList_New(0));
        tt::for_each(tt::getattr(variable, TT_STR("shape")), [&](nb::handle entry) {
            tt::check_int(PyList_Append(entries.ptr(), tt::str(entry).ptr()));
        });
        nb::object separator = tt::from_utf8(", ");
        nb::object joined = tt::owned(PyUnicode_Join(separator.ptr(), entries.ptr()));
        const char* comma = PyList_GET_SIZE(entries.ptr()) == 1 ? "," : "";
        nb::object text;
        if (binary) {
            text = tt::owned(PyUnicode_FromFormat("%s(shape=(%U%s))", kind, joined.ptr(), comma));
        } else {
            nb::object lower = tt::getattr(variable, TT_STR("lower_bound"));
            nb::object upper = tt::getattr(variable, TT_STR("upper_bound"));
            text = tt::owned(PyUnicode_FromFormat("%s(shape=(%U%s), lower=%S, upper=%S)", kind,
                                                  joined.ptr(), comma, lower.ptr(),
                                                  upper.ptr()));
        }
        return {text, text};
    }

    nb::handle tq_;
    nb::object element_, range_, binary_, integer_, continuous_, is_scalar_;
    std::vector<Group> groups_;
    std::unordered_map<PyTypeObject*, int> kinds_;
    PyTypeObject* last_type_ = nullptr;  // and its kind, the one asked for last
    int last_kind_ = kLeaf;
    // The declaration of the first object of a name, once another one is met.
    std::unordered_map<PyObject*, Declaration> first_keys_;
    nb::dict elements_, variables_;
    // Objects are kept while the walk runs, so that an address seen stays theirs.
    AddressSet seen_;
    std::vector<nb::object> held_;
    // What binds within an object, and within an element's range, where not none.
    std::unordered_map<PyObject*, Binders> binders_, ranges_;
    const Binders none_;
    const char* kind_ = "objective";
    nb::object record_;
    nb::object nested_name_, nested_record_;
    const char* nested_kind_ = nullptr;
    const char* nested_inner_ = nullptr;
    const char* nested_outer_ = nullptr;
};

// Walks the objective, then each constraint (its forall clauses, then its
// comparison), then each custom penalty term, the order of the conversion.
inline void check_one_meaning_per_name(nb::handle problem, nb::handle tq) {
    Walk walk(tq);
    walk.visit(tt::getattr(problem, TT_STR("objective")));
    for (const char* kind : {"constraint", "penalty"}) {
        PyObject* field = kind[0] == 'c' ? TT_STR("constraints") : TT_STR("custom_penalty_terms");
        nb::object values = tt::call_method(tt::getattr(problem, field), TT_STR("values"));
        tt::for_each(values, [&](nb::handle record) {
            walk.enter(kind, record);
            std::vector<nb::object> names;
            Binders inner;
            records::for_each_clause(record, [&](nb::handle element, nb::handle condition) {
                walk.visit(element);
                names.push_back(tt::getattr(element, TT_STR("name")));
                merge(inner, walk.visit(condition));
            });
            merge(inner, walk.visit(tt::getattr(record, TT_STR("expression"))));
            walk.forall(names, inner);
        });
    }
    walk.raise_nested();
}

}  // namespace declarations
