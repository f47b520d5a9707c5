// Decision variables of the native substitution: their labels and indices,
// found in or handed out through the index map exactly as its own methods
// would, with caches of what the session learnt.
#pragma once

#include "native_substitute.hpp"

namespace tt::native {

inline int Session::new_label(nb::handle name, int kind) {
    labels_.push_back(nb::borrow(name));
    label_kind_.push_back((uint8_t)kind);
    size_t n = labels_.size();
    label_entries_.resize(n);
    label_indices_.resize(n);
    label_versions_.resize(n);
    mapped_.resize(n);
    checked_.resize(n);
    checked_[n - 1] = epoch_;
    touched_.push_back((int)n - 1);
    return (int)n - 1;
}

inline int Session::check_label(int label) {
    size_t at = (size_t)label;
    checked_[at] = epoch_;
    touched_.push_back(label);
    if (label_entries_[at] == 0 && !label_indices_[at].is_valid()) return label;
    nb::object labels = field(var_map_, TT_STR("var_map"));
    PyObject* inner = labels.is_valid() && PyDict_CheckExact(labels.ptr())
                          ? mapped_dict(at, labels.ptr())
                          : nullptr;
    if (inner && inner == label_indices_[at].ptr() &&
        dict_version(inner) == label_versions_[at])
        return label;
    label_entries_[at] = 0;
    label_indices_[at] = nb::object();
    label_versions_[at] = 0;
    if (at < dense_labels_.size()) dense_labels_[at] = DenseLabel();
    index_objects_ = IndexObjects();
    nb::object name = labels_[at];
    int kind = label_kind_[at];
    int fresh = new_label(name, kind);
    nb::object id = check(PyLong_FromLong(fresh));
    check_int(PyDict_SetItem(label_ids(kind), name.ptr(), id.ptr()));
    label_ids_known_ = labels_.size();
    return fresh;
}

inline PyObject* Session::mapped_dict(size_t at, PyObject* labels) {
    if (labels != labels_dict_.ptr()) {
        labels_dict_ = nb::borrow(labels);
        std::fill(mapped_.begin(), mapped_.end(), 0);
    }
    uint64_t outer = dict_version(labels);
    if (mapped_[at] == outer && label_indices_[at].is_valid())
        return label_indices_[at].ptr();
    PyObject* inner = PyDict_GetItemWithError(labels, labels_[at].ptr());
    if (!inner) {
        PyErr_Clear();
        return nullptr;
    }
    if (inner == label_indices_[at].ptr()) mapped_[at] = outer;
    return inner;
}

inline nb::object Session::subscript_tuple(const int64_t* subs, size_t n) {
    nb::object t = check(PyTuple_New((Py_ssize_t)n));
    for (size_t k = 0; k < n; ++k)
        PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t)k, check(PyLong_FromLongLong(subs[k])).release().ptr());
    PyObject_GC_UnTrack(t.ptr());
    return t;
}

inline void Session::keep_index_object(int64_t index, PyObject* obj) {
    // Index objects are kept by index; numberings far from 0 are left
    // to the call by name.
    if (index < 0 || index >= ((int64_t)1 << 26)) abort_native();
    IndexObjects::Entry& e = index_objects_.at(index);
    if (!e.object.is_valid()) e.object = nb::borrow(obj);
}

inline size_t Session::variable_subscripts(const Node& n, int64_t* subs) {
    if (n.kids.size() > kMaxSubscripts) abort_native();
    deeper();
    const std::vector<int64_t>& sizes = shapes_[(size_t)n.shape];
    if (sizes.size() != n.kids.size()) abort_native();
    size_t k = 0;
    for (int kid : n.kids) {
        Num v = nodes_[(size_t)kid].constant ? value_of(kid) : constant_of(kid);
        int64_t s;
        if (v.integral()) {
            s = v.i;
        } else if (std::isfinite(v.d) && v.d == std::trunc(v.d) && to_int(v, s)) {
        } else {
            abort_native();
        }
        if (s < 0 || (sizes[k] >= 0 && s >= sizes[k])) abort_native();
        subs[k++] = s;
    }
    return k;
}

inline void Session::eval_variable(const Node& n, Poly& out) {
    int64_t subs[kMaxSubscripts];
    size_t len = variable_subscripts(n, subs);
    nb::object tuple;
    if (n.fixed) {
        tuple = subscript_tuple(subs, len);
        // Held: the lookup below may run a key's __eq__, which may drop
        // this dict from fixed_variables.
        nb::object values = nb::borrow(PyDict_GetItemWithError(fixed_.ptr(), n.name.ptr()));
        if (!values.is_valid() || !PyDict_CheckExact(values.ptr())) abort_native();
        PyObject* value = PyDict_GetItemWithError(values.ptr(), tuple.ptr());
        if (value) {
            Num c;
            if (!load(value, c)) abort_native();
            constant_poly(out, c);
            return;
        }
        if (PyErr_Occurred() || Py_TYPE(n.py.ptr()) == handles.decision) abort_native();
    }
    // A scalar integer variable substitutes its bounds every time, which
    // may fail for some element values: always by name.
    if (n.integer && Py_TYPE(n.py.ptr()) == handles.decision) {
        take_in(substitute_by_name(n.py), out);
        load_slots();
        return;
    }
    // The index cache: [label, subscripts...] -> index.
    int64_t index;
    if (cached_index(n.label, subs, len, index) ||
        (!n.integer && load_label(n.label) && cached_index(n.label, subs, len, index))) {
    } else {
        if (!tuple.is_valid()) tuple = subscript_tuple(subs, len);
        nb::object found;
        if (!n.integer) {
            // What the index map's own add_variable returns for a pair
            // it has; only a new pair goes through the call.
            PyObject* inner = known_indices(n.label);
            // An int tuple hashes alike every time: once for the lookup
            // and the store.
            Py_hash_t hash = inner ? PyObject_Hash(tuple.ptr()) : 0;
            if (hash == -1) throw_error();
            PyObject* index =
                inner ? _PyDict_GetItem_KnownHash(inner, tuple.ptr(), hash) : nullptr;
            if (index) {
                found = nb::borrow(index);
            } else {
                if (PyErr_Occurred()) throw_error();
                if (inner) found = allocate(inner, tuple, hash);
                if (!found.is_valid()) {
                    forget_var_num();
                    PyObject* argv[] = {var_map_.ptr(), n.name.ptr(), tuple.ptr()};
                    found = check(PyObject_Vectorcall(handles.add_variable, argv, 3, nullptr));
                }
            }
        } else if ((found = bounded_element(n, tuple, subs, len)).is_valid()) {
        } else {
            // The first time: by name, which records the bounds; after
            // that the index is all a call gives.
            nb::object poly = substitute_by_name(n.py);
            Poly& got = out;
            take_in(poly, got);
            load_slots();
            if (got.size() != 1 || got.key_len(0) != 1) abort_native();
            PyObject* known = index_objects_.object(got.key(0)[0]);
            if (!known) abort_native();
            found = nb::borrow(known);
        }
        Num got;
        if (!found.is_valid() || !PyLong_CheckExact(found.ptr()) || !load(found.ptr(), got))
            abort_native();
        index = got.i;
        keep_index_object(index, found.ptr());
        cache_index(n.label, subs, len, index);
    }
    out.reset(int_num(0), 1);
    out.append(&index, 1, hash_key(&index, 1), int_num(1));
}

// An entry of a bound's array at exactly the element's subscripts, when
// it is one (not a part of the array, not outside it, not NaN).
inline bool Session::bound_entry(int tensor, const int64_t* subs, size_t len, Num& out) {
    if (tensor < 0) return false;
    const Tensor& t = *tensors_[(size_t)tensor];
    const Py_buffer& v = t.view;
    if (len < 1 || (size_t)v.ndim != len) return false;
    const char* p = static_cast<const char*>(v.buf);
    for (size_t k = 0; k < len; ++k) {
        if (subs[k] < 0 || subs[k] >= v.shape[k]) return false;
        p += subs[k] * v.strides[k];
    }
    out.kind = t.kind;
    std::memcpy(&out.i, p, 8);
    return !(out.kind == Kind::NpFloat && std::isnan(out.d));
}

// The bound of an element as the call by name gives it: the entry of a
// placeholder's array as a numpy scalar, or a number as a new
// zero-dimensional array of itself. Invalid when it has neither.
inline nb::object Session::element_bound(int tensor, nb::handle number, const int64_t* subs,
                                         size_t len) {
    if (number.is_valid()) return check(PyObject_CallOneArg(handles.np_array, number.ptr()));
    Num entry;
    if (!bound_entry(tensor, subs, len, entry)) return nb::object();
    return check(box(entry));
}

// The index of a new element of a variable bounded by placeholder arrays
// or numbers, through the index map's own method with the bounds the call
// by name would give it. Invalid (nothing done) when the element needs the
// call by name: other bounds, an entry that is missing or NaN, an element
// already bounded.
inline nb::object Session::bounded_element(const Node& n, nb::handle tuple,
                                           const int64_t* subs, size_t len) {
    const Handles& h = handles;
    if (!(n.continuous ? h.own_add_cont : h.own_add_int)) return nb::object();
    nb::object low = element_bound(n.lower, n.lower_number, subs, len);
    if (!low.is_valid()) return nb::object();
    nb::object high = element_bound(n.upper, n.upper_number, subs, len);
    if (!high.is_valid()) return nb::object();
    nb::object bounds =
        field(var_map_, n.continuous ? TT_STR("continuous_bound") : TT_STR("integer_bound"));
    if (!bounds.is_valid() || !PyDict_CheckExact(bounds.ptr())) return nb::object();
    PyObject* inner = PyDict_GetItemWithError(bounds.ptr(), n.name.ptr());
    if (inner) {
        if (!PyDict_CheckExact(inner)) return nb::object();
        int present = PyDict_Contains(inner, tuple.ptr());
        if (present != 0) {
            PyErr_Clear();
            return nb::object();
        }
    } else if (PyErr_Occurred()) {
        PyErr_Clear();
        return nb::object();
    }
    forget_var_num();
    PyObject* argv[] = {var_map_.ptr(), n.name.ptr(), tuple.ptr(), low.ptr(), high.ptr()};
    return check(PyObject_Vectorcall(n.continuous ? h.add_cont_variable : h.add_int_variable,
                                     argv, 5, nullptr));
}

inline int32_t* Session::dense_cell(int label, const int64_t* subs, size_t len, bool grow) {
    if (len < 1 || len > 2 || subs[0] < 0 || subs[0] >= kDenseAxis ||
        (len == 2 && (subs[1] < 0 || subs[1] >= kDenseAxis)))
        return nullptr;
    if ((size_t)label >= dense_labels_.size()) {
        if (!grow) return nullptr;
        dense_labels_.resize((size_t)label + 1);
    }
    DenseLabel& d = dense_labels_[(size_t)label];
    std::vector<int32_t>* row = &d.one;
    if (len == 2) {
        if ((size_t)subs[0] >= d.two.size()) {
            size_t size = std::max((size_t)subs[0] + 1, d.two.size() * 2);
            if (!grow || !room(size - d.two.size())) return nullptr;
            d.two.resize(size);
        }
        row = &d.two[(size_t)subs[0]];
    }
    size_t at = (size_t)subs[len - 1];
    if (at >= row->size()) {
        size_t size = std::max(at + 1, row->size() * 2);
        if (!grow || !room(size - row->size())) return nullptr;
        row->resize(size);
    }
    return row->data() + at;
}

inline bool Session::room(size_t cells) {
    if (dense_cells_ + cells > 4 * cached_ + 4096) return false;
    dense_cells_ += cells;
    return true;
}

inline bool Session::cached_index(int label, const int64_t* subs, size_t len, int64_t& index) {
    if (int32_t* cell = dense_cell(label, subs, len, false); cell && *cell) {
        index = *cell - 1;
        return true;
    }
    if (index_cache_.size() == 0) return false;
    cache_key_.assign(1, (int64_t)label);
    cache_key_.insert(cache_key_.end(), subs, subs + len);
    long at = index_cache_.find(cache_key_.data(), cache_key_.size(),
                                hash_key(cache_key_.data(), cache_key_.size()));
    if (at < 0) return false;
    index = index_cache_.value((size_t)at).i;
    return true;
}

inline void Session::cache_index(int label, const int64_t* subs, size_t len, int64_t index) {
    ++cached_;
    if ((size_t)label >= label_entries_.size()) label_entries_.resize((size_t)label + 1);
    ++label_entries_[(size_t)label];
    if (int32_t* cell = dense_cell(label, subs, len, true)) {
        *cell = (int32_t)(index + 1);
        return;
    }
    cache_key_.assign(1, (int64_t)label);
    cache_key_.insert(cache_key_.end(), subs, subs + len);
    index_cache_.append(cache_key_.data(), cache_key_.size(),
                        hash_key(cache_key_.data(), cache_key_.size()), int_num(index));
}

inline PyObject* Session::known_indices(int label) {
    if ((size_t)label >= label_indices_.size()) label_indices_.resize((size_t)label + 1);
    nb::object& kept = label_indices_[(size_t)label];
    if (kept.is_valid()) return kept.ptr();
    nb::object labels = field(var_map_, TT_STR("var_map"));
    if (!labels.is_valid() || !PyDict_CheckExact(labels.ptr())) return nullptr;
    PyObject* inner = PyDict_GetItemWithError(labels.ptr(), labels_[(size_t)label].ptr());
    if (!inner) {
        if (PyErr_Occurred()) throw_error();
        return nullptr;
    }
    if (!PyDict_CheckExact(inner)) return nullptr;
    kept = nb::borrow(inner);
    return inner;
}

inline nb::object Session::allocate(PyObject* inner, nb::handle tuple, Py_hash_t hash) {
    if (!var_num_.is_valid()) var_num_ = field(var_map_, TT_STR("var_num"));
    nb::object number = var_num_;
    if (!number.is_valid() || !PyLong_CheckExact(number.ptr())) return nb::object();
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(number.ptr(), &overflow);
    if (overflow || value == LONG_MAX) return nb::object();
    nb::object next = check(PyLong_FromLong(value + 1));
    check_int(_PyDict_SetItem_KnownHash(inner, tuple.ptr(), number.ptr(), hash));
    if (deferred_var_num_) {
        var_num_ = next;
        var_num_pending_ = true;
    } else {
        var_num_ = nb::object();
        setattr(var_map_, TT_STR("var_num"), next);
    }
    return number;
}

inline void Session::flush_var_num() {
    if (var_num_pending_) {
        if (PyObject_SetAttr(var_map_.ptr(), TT_STR("var_num"), var_num_.ptr()) < 0)
            throw_error();
        var_num_pending_ = false;
    }
}

inline void Session::forget_var_num() {
    flush_var_num();
    var_num_ = nb::object();
}

inline bool Session::load_label(int label) {
    if ((size_t)label >= label_misses_.size()) label_misses_.resize((size_t)label + 1);
    if (++label_misses_[(size_t)label] != 64) return false;
    PyObject* inner = known_indices(label);
    if (!inner) return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    std::vector<int64_t>& key = key_buffer_;
    while (PyDict_Next(inner, &pos, &k, &v)) {
        if (!PyTuple_CheckExact(k) || PyTuple_GET_SIZE(k) > (Py_ssize_t)kMaxSubscripts)
            continue;
        Num index;
        if (!PyLong_CheckExact(v) || !load(v, index) || index.i < 0 ||
            index.i >= ((int64_t)1 << 26))
            continue;
        key.clear();
        bool ints = true;
        for (Py_ssize_t t = 0; ints && t < PyTuple_GET_SIZE(k); ++t) {
            Num sub;
            PyObject* item = PyTuple_GET_ITEM(k, t);
            ints = PyLong_CheckExact(item) && load(item, sub);
            key.push_back(sub.i);
        }
        if (!ints) continue;
        int64_t known;
        if (cached_index(label, key.data(), key.size(), known)) continue;
        keep_index_object(index.i, v);
        cache_index(label, key.data(), key.size(), index.i);
    }
    return true;
}

}  // namespace tt::native
