// The MIP back end: transpile_as_milp turns a compiled instance into a
// python-mip model (typed, bounded and named variables, a linear objective,
// one named constraint per forall combination); MIPBuilder decodes the solved
// model into an evaluated sample set.
#include <tt/rules/mistakes.hpp>
#include <tt/tt.hpp>
#include <tt/binding/unpack.hpp>

#include <charconv>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// `mip`, `np`, `tq` and the imported functions are read from the module's
// namespace at call time, as Python code reads its globals.
using tt::global;

// ------------------------------------------------------------------ helpers

// Calls visit(key, value) for every entry of `mapping`, in its order (see
// tt::MappingWalk).
template <typename F>
void for_items(nb::handle mapping, F&& visit) {
    for (tt::MappingWalk walk(mapping); walk.next();) visit(walk.key(), walk.value());
}

// mapping[key] when `key in mapping`, else an invalid object.
nb::object get_if_present(nb::handle mapping, nb::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (found) return nb::borrow(found);
        if (PyErr_Occurred()) tt::throw_error();
        return nb::object();
    }
    int present = PySequence_Contains(mapping.ptr(), key.ptr());
    tt::check_int(present);
    if (!present) return nb::object();
    return tt::owned(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

nb::object get_item(nb::handle mapping, nb::handle key) {
    return tt::owned(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

nb::object utf8_object(const std::string& text) {
    return tt::owned(PyUnicode_FromStringAndSize(text.data(), (Py_ssize_t)text.size()));
}

// str(value) appended as UTF-8; an exact int is written directly (the same
// digits).
void append_text(std::string& out, nb::handle value) {
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (!overflow && !(number == -1 && PyErr_Occurred())) {
            char buffer[24];
            auto written = std::to_chars(buffer, buffer + sizeof buffer, number);
            out.append(buffer, written.ptr);
            return;
        }
        if (PyErr_Occurred()) tt::throw_error();
    }
    nb::object text = tt::str(value);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) tt::throw_error();
    out.append(utf8, (size_t)size);
}

// The model name of a variable or constraint: the label, "_" and the values
// of the subscript (or forall) tuple joined by "_"; a scalar's name is the
// label and "_".
std::string model_name(nb::handle label, nb::handle values) {
    std::string out;
    append_text(out, label);
    out += '_';
    if (PyTuple_CheckExact(values.ptr())) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(values.ptr()); ++i) {
            if (i) out += '_';
            append_text(out, PyTuple_GET_ITEM(values.ptr(), i));
        }
        return out;
    }
    bool first = true;
    tt::for_each(values, [&](nb::handle value) {
        if (!first) out += '_';
        first = false;
        append_text(out, value);
    });
    return out;
}

// The solver keeps a name up to its first NUL byte, and a solved model reads
// back no more than this many bytes of its UTF-8, cut mid-character even.
constexpr size_t kNameBytes = 511;

// Names handed out in one model; two owners of one name are refused, and so
// is a name the solver would cut, since decoding maps names back to owners.
class NameRegistry {
public:
    // `what` names the owners ("variables"), `one` an owner, `values` what
    // follows the label in a name.
    NameRegistry(const char* what, const char* one, const char* values)
        : what_(what), one_(one), values_of_(values) {}

    void claim(const std::string& name, nb::handle label, nb::handle values) {
        if (name.find('\0') != std::string::npos || name.size() > kNameBytes)
            refuse_cut(name, label, values);
        auto [it, inserted] = owners_.try_emplace(name, owners_.size());
        if (inserted) {
            labels_.push_back(nb::borrow(label));
            values_.push_back(nb::borrow(values));
            return;
        }
        nb::object first = tt::owned(PyTuple_Pack(2, labels_[it->second].ptr(),
                                                  values_[it->second].ptr()));
        nb::object second = tt::owned(PyTuple_Pack(2, label.ptr(), values.ptr()));
        nb::object text = utf8_object(name);
        tt::raise_format(PyExc_ValueError,
                         "The %s %R and %R would both be named %R in the model; "
                         "labels that contain \"_\" can make such names meet.",
                         what_, first.ptr(), second.ptr(), text.ptr());
    }

private:
    [[noreturn]] void refuse_cut(const std::string& name, nb::handle label, nb::handle values) {
        nb::object owner = tt::owned(PyTuple_Pack(2, label.ptr(), values.ptr()));
        if (name.find('\0') != std::string::npos)
            tt::raise_format(PyExc_ValueError,
                             "The %s %R would be named %R in the model; the solver cuts a name "
                             "at a NUL character, so the label and %s must not contain one.",
                             one_, owner.ptr(), utf8_object(name).ptr(), values_of_);
        tt::raise_format(PyExc_ValueError,
                         "The %s %R would get a name of %zd bytes (UTF-8) in the model; the "
                         "solver cuts a name after %zd bytes, so the label and %s must be "
                         "shorter.",
                         one_, owner.ptr(), (Py_ssize_t)name.size(), (Py_ssize_t)kNameBytes,
                         values_of_);
    }

    const char* what_;
    const char* one_;
    const char* values_of_;
    std::unordered_map<std::string, size_t> owners_;
    std::vector<nb::object> labels_;
    std::vector<nb::object> values_;
};

// ---------------------------------------------------------------- variables

enum class Kind { binary, integer, continuous };

struct PlannedVariable {
    nb::object label;
    nb::object subscripts;
    nb::object index;
    nb::object bound;  // the bound object; invalid for a binary variable
    nb::object name;
    Kind kind;
    bool relaxed;
};

// The variables the model gets, label by label in the index map's order:
// for a bounded label the subscripts of its bound dictionary (integer bounds
// first), for a binary label every subscript. `relax_list` may be invalid.
std::vector<PlannedVariable> plan_variables(nb::handle index_map, nb::handle relax_list) {
    nb::object labels = tt::getattr(index_map, TT_STR("var_map"));
    nb::object integer_bound = tt::getattr(index_map, TT_STR("integer_bound"));
    nb::object continuous_bound = tt::getattr(index_map, TT_STR("continuous_bound"));
    std::vector<PlannedVariable> plan;
    NameRegistry names("variables", "variable", "subscripts");
    auto add = [&](nb::handle label, nb::handle subscripts, nb::handle index,
                   nb::handle bound, Kind kind, bool relaxed) {
        std::string name = model_name(label, subscripts);
        names.claim(name, label, subscripts);
        plan.push_back({nb::borrow(label), nb::borrow(subscripts), nb::borrow(index),
                        nb::borrow(bound), utf8_object(name), kind, relaxed});
    };
    for_items(labels, [&](nb::handle label, nb::handle by_subscripts) {
        bool relaxed = false;
        if (relax_list.is_valid()) {
            int found = PySequence_Contains(relax_list.ptr(), label.ptr());
            tt::check_int(found);
            relaxed = found == 1;
        }
        Kind kind = Kind::integer;
        nb::object bounds = get_if_present(integer_bound, label);
        if (!bounds.is_valid()) {
            kind = Kind::continuous;
            bounds = get_if_present(continuous_bound, label);
        }
        if (bounds.is_valid()) {
            for_items(bounds, [&](nb::handle subscripts, nb::handle bound) {
                nb::object index = get_item(by_subscripts, subscripts);
                add(label, subscripts, index, bound, kind, relaxed);
            });
        } else {
            for_items(by_subscripts, [&](nb::handle subscripts, nb::handle index) {
                add(label, subscripts, index, nb::handle(), Kind::binary, relaxed);
            });
        }
    });
    return plan;
}

// model.add_var(name, lb=..., ub=..., var_type=...) for every planned
// variable; returns the variable table {index: mip variable}.
nb::object add_variables(nb::handle model, const std::vector<PlannedVariable>& plan) {
    nb::object mip = global(TT_STR("mip"));
    nb::object binary = tt::getattr(mip, TT_STR("BINARY"));
    nb::object integer = tt::getattr(mip, TT_STR("INTEGER"));
    nb::object continuous = tt::getattr(mip, TT_STR("CONTINUOUS"));
    nb::object zero = nb::int_(0), one = nb::int_(1);
    nb::dict table;
    for (const PlannedVariable& planned : plan) {
        tt::signal_steps();
        nb::handle type = planned.relaxed             ? continuous
                          : planned.kind == Kind::integer    ? integer
                          : planned.kind == Kind::continuous ? continuous
                                                             : binary;
        nb::object lower = zero, upper = one;
        if (planned.kind != Kind::binary) {
            lower = tt::getattr(planned.bound, TT_STR("lower"));
            upper = tt::getattr(planned.bound, TT_STR("upper"));
        }
        nb::object var = tt::call_method_kw(model, TT_STR("add_var"),
                                            TT_NAMES("lb", "ub", "var_type"),
                                            planned.name, lower, upper, type);
        tt::set_item(table, planned.index, var);
    }
    return table;
}

// ------------------------------------------------------- linear expressions

// What a term of degree above 1 needs: whether an index is a binary
// variable (its powers are the variable itself), and how to name it.
class TermInfo {
public:
    virtual ~TermInfo() = default;
    virtual bool is_binary(nb::handle index) = 0;
    // Appends the variable's model name; returns its label, or an invalid
    // object when it is not known.
    virtual nb::object describe(nb::handle index, std::string& out) = 0;
};

// Terms of a compiled instance: kinds and names come from the planned
// variables (a relaxed binary label stays binary), looked up by index once a
// term needs them.
class PlannedTerms : public TermInfo {
public:
    explicit PlannedTerms(const std::vector<PlannedVariable>& plan) : plan_(plan) {}

    bool is_binary(nb::handle index) override {
        const PlannedVariable* found = find(index);
        return found && found->kind == Kind::binary;
    }

    nb::object describe(nb::handle index, std::string& out) override {
        const PlannedVariable* found = find(index);
        if (!found) {
            out += "#";
            append_text(out, index);
            return nb::object();
        }
        append_text(out, found->name);
        return found->label;
    }

private:
    const PlannedVariable* find(nb::handle index) {
        if (!positions_.is_valid()) {
            positions_ = nb::dict();
            for (size_t i = 0; i < plan_.size(); ++i) {
                nb::object at = tt::owned(PyLong_FromSize_t(i));
                tt::set_item(positions_, plan_[i].index, at);
            }
        }
        PyObject* at = PyDict_GetItemWithError(positions_.ptr(), index.ptr());
        if (!at) {
            if (PyErr_Occurred()) tt::throw_error();
            return nullptr;
        }
        return &plan_[PyLong_AsSize_t(at)];
    }

    const std::vector<PlannedVariable>& plan_;
    nb::object positions_;
};

// Terms over a caller's variable table: a variable is binary when the model
// says so, and is named by its model name.
class TableTerms : public TermInfo {
public:
    explicit TableTerms(nb::handle table) : table_(table) {}

    bool is_binary(nb::handle index) override {
        PyObject* var = PyDict_GetItemWithError(table_.ptr(), index.ptr());
        if (!var) {
            if (PyErr_Occurred()) tt::throw_error();
            return false;
        }
        nb::object held = nb::borrow(var);
        nb::object type = tt::getattr(held, TT_STR("var_type"));
        nb::object binary = tt::getattr(global(TT_STR("mip")), TT_STR("BINARY"));
        return tt::equals(type, binary);
    }

    nb::object describe(nb::handle index, std::string& out) override {
        PyObject* var = PyDict_GetItemWithError(table_.ptr(), index.ptr());
        if (!var) {
            if (PyErr_Occurred()) tt::throw_error();
            out += "#";
            append_text(out, index);
            return nb::object();
        }
        nb::object held = nb::borrow(var);
        append_text(out, tt::getattr(held, TT_STR("name")));
        return nb::object();
    }

private:
    nb::handle table_;
};

// What a polynomial is, for messages: `fixed` ("the objective"), or the
// constraint `label` at the forall values `forall`, named by the element
// names of its record in `records` where they are known.
struct Where {
    const char* fixed = nullptr;
    nb::handle label, forall, records;

    // "forall={'i': 0, 'j': 1}", or "forall=(0, 1)" when the record does not
    // tell the element names.
    nb::object forall_text() const {
        nb::object names = element_names();
        nb::object shown = nb::borrow(forall);
        if (names.is_valid()) {
            nb::dict bound;
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(forall.ptr()); ++k)
                tt::set_item(bound, PyList_GET_ITEM(names.ptr(), k), PyTuple_GET_ITEM(forall.ptr(), k));
            shown = bound;
        }
        return tt::owned(PyUnicode_FromFormat("forall=%R", shown.ptr()));
    }

    // The names of the record's forall elements, one per forall value, or an
    // invalid object when the record does not tell them.
    nb::object element_names() const {
        if (!PyTuple_Check(forall.ptr()) || !records.is_valid()) return nb::object();
        nb::object names = tt::owned(PyList_New(0));
        bool named = false;
        nb::object record = nb::steal(PyObject_GetItem(records.ptr(), label.ptr()));
        nb::object clauses = record.is_valid() ? nb::steal(PyObject_GetAttrString(record.ptr(), "forall"))
                                               : nb::object();
        nb::object list = clauses.is_valid() ? nb::steal(PySequence_List(clauses.ptr())) : nb::object();
        if (list.is_valid() && PyList_GET_SIZE(list.ptr()) == PyTuple_GET_SIZE(forall.ptr())) {
            named = true;
            for (Py_ssize_t k = 0; named && k < PyList_GET_SIZE(list.ptr()); ++k) {
                nb::object element = nb::steal(PySequence_GetItem(PyList_GET_ITEM(list.ptr(), k), 0));
                nb::object name = element.is_valid()
                                      ? nb::steal(PyObject_GetAttrString(element.ptr(), "name"))
                                      : nb::object();
                named = name.is_valid() && PyList_Append(names.ptr(), name.ptr()) == 0;
            }
        }
        if (PyErr_Occurred()) PyErr_Clear();  // a record that does not tell: the values alone
        return named ? names : nb::object();
    }

    nb::object text() const {
        if (fixed) return tt::from_utf8(fixed);
        bool scalar = PyTuple_Check(forall.ptr()) && PyTuple_GET_SIZE(forall.ptr()) == 0;
        if (scalar) return tt::owned(PyUnicode_FromFormat("constraint `%S`", label.ptr()));
        return tt::owned(PyUnicode_FromFormat("constraint `%S` %U", label.ptr(),
                                              forall_text().ptr()));
    }
};

// The index a key stands for when it is a linear term: its only index, or
// the repeated index of a binary variable. Invalid when the key is empty.
// Any other key raises ValueError naming the term, its variables and their
// labels.
nb::object linear_index(nb::handle key, nb::handle coefficient, TermInfo& info,
                        const Where& where) {
    nb::object items = tt::owned(PySequence_Tuple(key.ptr()));
    Py_ssize_t degree = PyTuple_GET_SIZE(items.ptr());
    if (degree == 0) return nb::object();
    nb::handle first = PyTuple_GET_ITEM(items.ptr(), 0);
    if (degree == 1) return nb::borrow(first);
    bool repeated = true;
    for (Py_ssize_t i = 1; i < degree && repeated; ++i)
        repeated = tt::equals(PyTuple_GET_ITEM(items.ptr(), i), first);
    if (repeated && info.is_binary(first)) return nb::borrow(first);

    std::string term;
    append_text(term, coefficient);
    nb::list labels;
    for (Py_ssize_t i = 0; i < degree; ++i) {
        term += " * ";
        nb::object label = info.describe(PyTuple_GET_ITEM(items.ptr(), i), term);
        if (!label.is_valid()) continue;
        int seen = PySequence_Contains(labels.ptr(), label.ptr());
        tt::check_int(seen);
        if (!seen) labels.append(label);
    }
    std::string label_text;
    Py_ssize_t n_labels = PyList_GET_SIZE(labels.ptr());
    if (n_labels > 0) {
        label_text = n_labels > 1 ? " in variables of labels" : " in variables of label";
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels.ptr()); ++i) {
            label_text += i ? ", " : " ";
            nb::object label = nb::borrow(PyList_GET_ITEM(labels.ptr(), i));
            nb::object shown = tt::owned(PyObject_Repr(label.ptr()));
            append_text(label_text, shown);
        }
    }
    nb::object term_text = utf8_object(term), label_part = utf8_object(label_text);
    nb::object place = where.text();
    tt::raise_format(PyExc_ValueError,
                     "The term %U (key %R) of %U has degree %zd%U; a linear model "
                     "takes terms of degree 1 only (a power of a binary variable "
                     "is the variable itself).",
                     term_text.ptr(), key.ptr(), place.ptr(), degree, label_part.ptr());
}

struct Linear {
    nb::object expr;      // the mip.LinExpr
    nb::object constant;  // its constant
    bool has_terms;       // a coefficient that is not zero
};

// Whether any value of `terms` (a dict only this module sees) is non-zero.
bool any_nonzero(nb::handle terms) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(terms.ptr(), &pos, &key, &value)) {
        nb::object held = nb::borrow(value);
        int nonzero = PyObject_IsTrue(held.ptr());
        tt::check_int(nonzero);
        if (nonzero) return true;
    }
    return false;
}

// mip.LinExpr over the terms of `poly` with the variables of `table`, in
// one step: {variable: coefficient} is built here and handed over whole.
// The constant is `constant` plus the coefficients of empty keys; `sense`
// is "", "=" or "<".
Linear linear_expression(nb::handle poly, nb::handle table, TermInfo& info,
                         const Where& where, nb::object constant, const char* sense) {
    nb::object coeff = tt::getattr(poly, TT_STR("coeff"));
    nb::dict terms;
    Py_ssize_t added = 0;
    bool merge = false;  // two keys on one variable: redo with sums
    auto visit = [&](nb::handle key, nb::handle value) {
        nb::object index;
        PyObject* k = key.ptr();
        if (PyTuple_CheckExact(k) && PyTuple_GET_SIZE(k) == 1)
            index = nb::borrow(PyTuple_GET_ITEM(k, 0));
        else
            index = linear_index(key, value, info, where);
        if (!index.is_valid()) {
            constant = tt::owned(PyNumber_Add(constant.ptr(), value.ptr()));
            return;
        }
        nb::object var = get_item(table, index);
        tt::set_item(terms, var, value);
        if (PyDict_GET_SIZE(terms.ptr()) != ++added) merge = true;
    };
    nb::object start = constant;
    for_items(coeff, visit);
    if (merge) {
        // Rare: a binary power beside the variable itself, or a table that
        // maps two indices to one variable. Coefficients of one variable are
        // summed, as adding the terms one by one would.
        terms.clear();
        constant = start;
        for_items(coeff, [&](nb::handle key, nb::handle value) {
            nb::object index = linear_index(key, value, info, where);
            if (!index.is_valid()) {
                constant = tt::owned(PyNumber_Add(constant.ptr(), value.ptr()));
                return;
            }
            nb::object var = get_item(table, index);
            PyObject* found = PyDict_GetItemWithError(terms.ptr(), var.ptr());
            if (!found && PyErr_Occurred()) tt::throw_error();
            nb::object held = nb::borrow(found);
            nb::object sum = found ? tt::owned(PyNumber_Add(held.ptr(), value.ptr()))
                                   : nb::borrow(value);
            tt::set_item(terms, var, sum);
        });
    }
    bool has_terms = any_nonzero(terms);
    nb::object lin_expr = tt::getattr(global(TT_STR("mip")), TT_STR("LinExpr"));
    nb::object sense_text = tt::from_utf8(sense);
    nb::object expr = tt::call_kw(lin_expr, TT_NAMES("const", "sense", "expr"), constant,
                                  sense_text, terms);
    return {expr, constant, has_terms};
}

// -------------------------------------------------------------- constraints

struct PlannedConstraint {
    nb::object name;
    nb::object poly;
    bool equality;
    nb::object label, forall;
};

// Every constraint instance with its name and sense, names checked before
// the model is touched.
std::vector<PlannedConstraint> plan_constraints(nb::handle compiled_form) {
    nb::object constraints = tt::getattr(compiled_form, TT_STR("constraint"));
    nb::object records = tt::getattr(tt::getattr(compiled_form, TT_STR("problem")),
                                     TT_STR("constraints"));
    std::vector<PlannedConstraint> plan;
    NameRegistry names("constraints", "constraint", "forall values");
    for_items(constraints, [&](nb::handle label, nb::handle by_forall) {
        nb::object condition = tt::getattr(get_item(records, label), TT_STR("condition"));
        nb::object kind = tt::getattr(condition, TT_STR("kind"));
        nb::object equal = tt::getattr(
            tt::getattr(global(TT_STR("subs_expr")), TT_STR("ConstraintKind")),
            TT_STR("EQUAL"));
        bool equality = tt::equals(kind, equal);
        for_items(by_forall, [&](nb::handle forall, nb::handle poly) {
            std::string name = model_name(label, forall);
            names.claim(name, label, forall);
            plan.push_back({utf8_object(name), nb::borrow(poly), equality, nb::borrow(label),
                            nb::borrow(forall)});
        });
    });
    return plan;
}

// --------------------------------------------------------------- transpile

// Labels of `relax_list` that name no decision variable change nothing: one
// warning names them with the labels there are.
void warn_unknown_relaxed(nb::handle compiled_form, nb::handle index_map, nb::handle relax_list) {
    nb::object labels = tt::getattr(index_map, TT_STR("var_map"));
    nb::list unknown;
    for (tt::SequenceWalk walk(relax_list); walk.next();)
        if (!get_if_present(labels, walk.item()).is_valid()) unknown.append(walk.item());
    if (!PyList_GET_SIZE(unknown.ptr())) return;
    // A label the compilation left without variables is no typo.
    nb::object shapes = tt::getattr(compiled_form, TT_STR("deci_var_shape"));
    nb::list known, typos;
    for_items(labels, [&](nb::handle label, nb::handle) { known.append(label); });
    if (!shapes.is_none()) {
        for_items(shapes, [&](nb::handle label, nb::handle) {
            int seen = PySequence_Contains(known.ptr(), label.ptr());
            tt::check_int(seen);
            if (!seen) known.append(label);
        });
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(unknown.ptr()); ++i) {
        nb::handle label = PyList_GET_ITEM(unknown.ptr(), i);
        int seen = PySequence_Contains(known.ptr(), label.ptr());
        tt::check_int(seen);
        if (!seen) typos.append(label);
    }
    if (!PyList_GET_SIZE(typos.ptr())) return;
    nb::object facts = PyList_GET_SIZE(known.ptr())
                           ? tt::owned(PyUnicode_FromFormat("The decision-variable labels are %U",
                                                            tt::reprs_joined(known).ptr()))
                           : tt::from_utf8("The model has no decision variables");
    tt::warn_user(tt::owned(PyUnicode_FromFormat(
        "transpile_as_milp(): unknown labels in relax_list, which change nothing: %U. %U.",
        tt::reprs_joined(typos).ptr(), facts.ptr())));
}

// A linear model has no place for the custom penalty terms: said once, with
// their labels.
void warn_custom_penalties(nb::handle compiled_form) {
    nb::object penalties = tt::getattr(compiled_form, TT_STR("penalty"));
    if (penalties.is_none()) return;
    if (PyDict_CheckExact(penalties.ptr()) && !PyDict_GET_SIZE(penalties.ptr())) return;
    nb::list labels;
    for_items(penalties, [&](nb::handle label, nb::handle) { labels.append(label); });
    if (!PyList_GET_SIZE(labels.ptr())) return;
    tt::warn_user(tt::owned(PyUnicode_FromFormat(
        "transpile_as_milp(): the custom penalty terms %U take no part in the MIP model: "
        "its solutions are found without them. Add them to the objective, or write them "
        "as constraints, to have them count.",
        tt::reprs_joined(labels).ptr())));
}

nb::object transpile(nb::handle compiled_form, nb::handle relax_list,
                     nb::handle solver_name, nb::handle mip_model) {
    tt::check_list_arg(relax_list, "relax_list", true);
    tt::require_compiled_instance(compiled_form, "transpile_as_milp", "compiled_form");
    nb::object index_map = tt::getattr(compiled_form, TT_STR("var_map"));
    nb::object problem = tt::getattr(compiled_form, TT_STR("problem"));
    nb::object relaxed = relax_list.is_none() ? nb::object(nb::list()) : nb::borrow(relax_list);
    std::vector<PlannedVariable> variables = plan_variables(index_map, relaxed);
    std::vector<PlannedConstraint> constraints = plan_constraints(compiled_form);
    nb::object records = tt::getattr(problem, TT_STR("constraints"));
    warn_unknown_relaxed(compiled_form, index_map, relaxed);
    warn_custom_penalties(compiled_form);

    nb::object mip = global(TT_STR("mip"));
    nb::object sense = tt::getattr(problem, TT_STR("sense"));
    nb::object minimize = tt::getattr(global(TT_STR("ProblemSense")), TT_STR("MINIMIZE"));
    nb::object model_sense = tt::getattr(
        mip, tt::equals(sense, minimize) ? TT_STR("MINIMIZE") : TT_STR("MAXIMIZE"));
    nb::object model = nb::borrow(mip_model);
    if (model.is_none()) {
        model = tt::call_kw(tt::getattr(mip, TT_STR("Model")),
                            TT_NAMES("name", "sense", "solver_name"),
                            tt::getattr(problem, TT_STR("name")), model_sense, solver_name);
    } else {
        // A supplied model takes the problem's sense; its name and solver stay.
        tt::setattr(model, TT_STR("sense"), model_sense);
    }

    nb::object table = add_variables(model, variables);
    PlannedTerms info(variables);

    nb::object objective = tt::getattr(compiled_form, TT_STR("objective"));
    Linear model_objective =
        linear_expression(objective, table, info, Where{"the objective"},
                          tt::getattr(objective, TT_STR("constant")), "");
    tt::setattr(model, TT_STR("objective"), model_objective.expr);

    nb::object zero = nb::int_(0);
    for (const PlannedConstraint& planned : constraints) {
        tt::signal_steps();
        // left - right == 0 (or <= 0): the expression keeps the constant, so
        // the right-hand side is its negation.
        Linear row = linear_expression(
            planned.poly, table, info, Where{nullptr, planned.label, planned.forall, records},
            tt::getattr(planned.poly, TT_STR("constant")), planned.equality ? "=" : "<");
        // A row without terms (or with zero coefficients only) that holds
        // says nothing, and CBC crashes the process on a model whose rows
        // are all empty: it is left out. One that fails stays, so the model
        // is infeasible.
        if (!row.has_terms) {
            int holds = PyObject_RichCompareBool(row.constant.ptr(), zero.ptr(),
                                                 planned.equality ? Py_EQ : Py_LE);
            tt::check_int(holds);
            if (holds) continue;
        }
        nb::object pair = tt::owned(PyTuple_Pack(2, row.expr.ptr(), planned.name.ptr()));
        model = tt::owned(PyNumber_InPlaceAdd(model.ptr(), pair.ptr()));
    }

    return tt::call_kw(global(TT_STR("MIPBuilder")), TT_NAMES("compiled_form", "model"),
                       compiled_form, model);
}

// ------------------------------------------------------------------ decode

// {model name: variable index} for the variables transpile_as_milp makes
// from this index map.
nb::object index_by_name(nb::handle index_map) {
    std::vector<PlannedVariable> plan = plan_variables(index_map, nb::handle());
    nb::dict table;
    for (const PlannedVariable& planned : plan)
        tt::set_item(table, planned.name, planned.index);
    return table;
}

// A model without some of the variables the builder makes was built for
// another compiled instance: the missing ones would read as 0.
void refuse_missing(nb::handle names, nb::handle variables) {
    nb::object present = tt::owned(PySet_New(nullptr));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(variables.ptr()); ++i) {
        nb::object name = tt::getattr(PyTuple_GET_ITEM(variables.ptr(), i), TT_STR("name"));
        tt::check_int(PySet_Add(present.ptr(), name.ptr()));
    }
    nb::list missing;
    for (auto& [name, _] : tt::item_pairs(names)) {
        int found = PySet_Contains(present.ptr(), name.ptr());
        tt::check_int(found);
        if (!found) missing.append(name);
    }
    if (!PyList_GET_SIZE(missing.ptr())) return;
    tt::raise_format(PyExc_ValueError,
                     "decode_from_mip(): the model lacks variables of the builder: %U. Decode "
                     "a model with the builder that made it (transpile_as_milp() returns it "
                     "with the model).",
                     tt::first_reprs(missing).ptr());
}

// The objective of the model at its k-th solution: the constant plus every
// coefficient times the variable's value in that solution. The solver's own
// list of solution objectives has the wrong sign for a maximising model.
nb::object objective_at(nb::handle objective, nb::handle k) {
    nb::object value = tt::getattr(objective, TT_STR("const"));
    nb::object terms = tt::getattr(objective, TT_STR("expr"));
    for_items(terms, [&](nb::handle var, nb::handle coefficient) {
        nb::object x = tt::call_method(var, TT_STR("xi"), k);
        nb::object term = tt::owned(PyNumber_Multiply(x.ptr(), coefficient.ptr()));
        value = tt::owned(PyNumber_InPlaceAdd(value.ptr(), term.ptr()));
    });
    return value;
}

nb::object decode(nb::handle self, nb::handle status, nb::handle model) {
    nb::object compiled_form = tt::getattr(self, TT_STR("compiled_form"));
    tt::require_compiled_instance(compiled_form, "decode_from_mip", "the builder's compiled_form");
    // A tuple of its own: the variables' attributes may run Python code.
    nb::object variables =
        tt::owned(PySequence_Tuple(tt::getattr(model, TT_STR("vars")).ptr()));
    nb::object count = tt::getattr(model, TT_STR("num_solutions"));
    Py_ssize_t solutions = PyNumber_AsSsize_t(count.ptr(), PyExc_OverflowError);
    if (solutions == -1 && PyErr_Occurred()) tt::throw_error();
    if (solutions < 0) solutions = 0;

    // Each model variable's index, found by its exact name.
    Py_ssize_t n_vars = PyTuple_GET_SIZE(variables.ptr());
    std::vector<nb::object> indices;
    indices.reserve((size_t)n_vars);
    if (solutions > 0) {
        nb::object names = index_by_name(tt::getattr(compiled_form, TT_STR("var_map")));
        nb::object foreign;  // the first name the builder did not give
        Py_ssize_t matched = 0;
        for (Py_ssize_t i = 0; i < n_vars; ++i) {
            nb::object var = nb::borrow(PyTuple_GET_ITEM(variables.ptr(), i));
            nb::object name = tt::getattr(var, TT_STR("name"));
            PyObject* index = PyDict_GetItemWithError(names.ptr(), name.ptr());
            if (!index && PyErr_Occurred()) tt::throw_error();
            if (index) ++matched;
            else if (!foreign.is_valid()) foreign = name;
            indices.push_back(nb::borrow(index));
        }
        if (matched < PyDict_GET_SIZE(names.ptr())) refuse_missing(names, variables);
        // A variable of the model's own is no index of the instance: the
        // lookup's KeyError names it.
        if (foreign.is_valid()) get_item(names, foreign);
    }

    // One solution reads each variable's value; several read the k-th value
    // of each (never asked of a single solution: a pure LP has no pool).
    nb::list results;
    for (Py_ssize_t k = 0; k < solutions; ++k) {
        nb::object position = tt::owned(PyLong_FromSsize_t(k));
        nb::dict solution;
        for (Py_ssize_t i = 0; i < n_vars; ++i) {
            tt::signal_steps();
            nb::object var = nb::borrow(PyTuple_GET_ITEM(variables.ptr(), i));
            nb::object value = solutions == 1
                                   ? tt::getattr(var, TT_STR("x"))
                                   : tt::call_method(var, TT_STR("xi"), position);
            tt::set_item(solution, indices[(size_t)i], value);
        }
        results.append(solution);
    }

    nb::object record = tt::call(global(TT_STR("dict_to_record")), results, compiled_form);

    nb::object obj_value;
    if (solutions == 1) {
        obj_value = nb::list();
        tt::check_int(PyList_Append(obj_value.ptr(),
                                    tt::getattr(model, TT_STR("objective_value")).ptr()));
    } else if (solutions == 0) {
        obj_value = tt::getattr(model, TT_STR("objective_values"));
        tt::check_result(obj_value, &PyList_Type, "list");
    } else {
        nb::object objective = tt::getattr(model, TT_STR("objective"));
        obj_value = nb::list();
        for (Py_ssize_t k = 0; k < solutions; ++k) {
            nb::object position = tt::owned(PyLong_FromSsize_t(k));
            tt::check_int(PyList_Append(obj_value.ptr(), objective_at(objective, position).ptr()));
        }
    }

    nb::object optimal = tt::getattr(
        tt::getattr(global(TT_STR("mip")), TT_STR("OptimizationStatus")), TT_STR("OPTIMAL"));
    nb::object tq = global(TT_STR("tq"));
    nb::object evaluation;
    if (tt::equals(status, optimal)) {
        nb::object np = global(TT_STR("np"));
        nb::object array = tt::getattr(np, TT_STR("array"));
        nb::dict violations, forall_tables;
        nb::list values_per_solution;
        for (Py_ssize_t k = 0; k < solutions; ++k) values_per_solution.append(nb::dict());
        nb::object zero = nb::float_(0.0);
        for_items(tt::getattr(compiled_form, TT_STR("constraint")),
                  [&](nb::handle label, nb::handle by_forall) {
            nb::list zeros_per_solution;
            for (Py_ssize_t k = 0; k < solutions; ++k) zeros_per_solution.append(zero);
            tt::set_item(violations, label, zeros_per_solution);
            nb::list rows;
            for_items(by_forall, [&](nb::handle forall, nb::handle) {
                rows.append(tt::owned(PySequence_List(forall.ptr())));
            });
            tt::set_item(forall_tables, label, tt::call(array, rows));
            for (Py_ssize_t k = 0; k < solutions; ++k) {
                nb::list zeros;
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.ptr()); ++i)
                    tt::check_int(PyList_Append(zeros.ptr(), zero.ptr()));
                tt::set_item(PyList_GET_ITEM(values_per_solution.ptr(), k), label, tt::call(array, zeros));
            }
        });
        evaluation = tt::call_kw(
            tt::getattr(tq, TT_STR("Evaluation")),
            TT_NAMES("objective", "constraint_violations", "constraint_forall",
                     "constraint_values"),
            obj_value, violations, forall_tables, values_per_solution);
    } else {
        evaluation = tt::call(global(TT_STR("evaluate")), results, compiled_form);
    }

    nb::object measuring_time = tt::call(tt::getattr(tq, TT_STR("MeasuringTime")));
    return tt::call_kw(tt::getattr(tq, TT_STR("SampleSet")),
                       TT_NAMES("record", "evaluation", "measuring_time"), record, evaluation,
                       measuring_time);
}

// ------------------------------------------------------------------ entries

nb::object transpile_entry(nb::handle compiled_form, nb::handle relax_list,
                           nb::handle solver_name, nb::handle mip_model) {
    return transpile(compiled_form, relax_list, solver_name, mip_model);
}

nb::object expr_as_milp_entry(nb::handle expr, nb::handle variable) {
    tt::check_dict_arg(variable, "variable");
    TableTerms info(variable);
    return linear_expression(expr, variable, info, Where{"the expression"}, nb::int_(0), "").expr;
}

nb::object get_model_entry(nb::handle self) { return tt::getattr(self, TT_STR("model")); }

nb::object decode_entry(nb::handle self, nb::handle status, nb::handle model) {
    return decode(self, status, model);
}

constexpr const char* kBuilderDoc =
    "A compiled instance and the python-mip model built from it. Solve the "
    "model, then `decode_from_mip` turns it into a sample set.";

constexpr const char* kTranspileDoc =
    "Builds a python-mip model of a compiled instance: one variable per "
    "decision-variable index (binary in [0, 1], integer and continuous with "
    "the bounds of the index map; labels in `relax_list` continuous), named "
    "label_subscripts; the objective with its constant; one equality or "
    "less-or-equal constraint per forall combination, named label_forall "
    "(one whose coefficients are all zero is left out when it holds). Custom "
    "penalties take no part, which a UserWarning says. A given `mip_model` is "
    "filled and takes the problem's sense (its name and solver are kept).\n\n"
    "Raises TypeError for anything but a compiled instance, ValueError for a "
    "term of degree above 1 (other than a power of a binary variable), for "
    "two variables or two constraints that would get the same name, and for "
    "a name the solver would cut (one holding a NUL character, or longer "
    "than 511 bytes in UTF-8). Labels "
    "of `relax_list` that name no decision variable change nothing and are "
    "named in a UserWarning.";

constexpr const char* kExprDoc =
    "The linear expression of a polynomial over the variables of `variable` "
    "({index: mip variable}); an empty key is a constant, a power of a "
    "binary variable is the variable.";

constexpr const char* kDecodeDoc =
    "The sample set of a solved model: one solution per solution the model "
    "holds (each with its own values), keyed by variable index. With an "
    "optimal status the evaluation reports the model's objective values and "
    "no violations; otherwise the solutions are evaluated against the "
    "compiled instance. A model that lacks variables of the builder (one "
    "made for another compiled instance) raises ValueError.";

}  // namespace

TT_MODULE(as_milp, m) {
    m.attr("typ") = tt::import("typing");
    nb::object dataclass = tt::bind_from(m, "dataclasses", "dataclass");
    m.attr("mip") = tt::import("mip");
    m.attr("np") = tt::import("numpy");
    m.attr("tq") = tt::import("toramic");
    tt::bind_from(m, "toramic_transpiler.core", "CompiledInstance");
    m.attr("subs_expr") = tt::import("toramic_transpiler.core.substitute").attr("substitutable_expr");
    tt::bind_from(m, "toramic_transpiler.core.substitute", "SubstitutedExpression");
    tt::bind_from(m, "toramic_transpiler.core.compile.convert_to_nodes", "ProblemSense");
    tt::bind_from(m, "toramic_transpiler.core.decode.evaluate", "evaluate");
    tt::bind_from(m, "toramic_transpiler.core.decode.decode", "dict_to_record");

    tt::ClassBuilder builder(m, "MIPBuilder");
    builder.attr("__doc__", nb::str(kBuilderDoc));
    builder.field("compiled_form", "CompiledInstance").field("model", "mip.Model");
    builder.def<get_model_entry>("get_model", {{"self"}},
                                 {.returns = "mip.Model",
                                  .doc = "The model of this builder, the object itself."});
    builder.def<decode_entry>("decode_from_mip",
                              {{"self"},
                               {"status", "mip.OptimizationStatus"},
                               {"model", "mip.Model"}},
                              {.returns = "tq.SampleSet", .doc = kDecodeDoc});
    m.attr("MIPBuilder") = builder.make_dataclass(dataclass);

    nb::str cbc("CBC");
    tt::def<transpile_entry>(m, "transpile_as_milp",
                             {{"compiled_form", "CompiledInstance"},
                              {"relax_list", "typ.Optional[list[str]]", Py_None},
                              {"solver_name", "str", cbc.ptr()},
                              {"mip_model", "typ.Optional[mip.Model]", Py_None}},
                             {.returns = "MIPBuilder", .doc = kTranspileDoc});
    tt::def<expr_as_milp_entry>(m, "_expr_as_milp",
                                {{"expr", "SubstitutedExpression"},
                                 {"variable", "dict[int, mip.Var]"}},
                                {.returns = "mip.LinExpr", .doc = kExprDoc});
}
