// Definitions of the index numbering (index_numbering.hpp). A part of the
// session's one translation unit: only session.cpp includes it, and it is
// never compiled on its own.
#pragma once

#include "index_numbering.hpp"

#include "../binding/mapping.hpp"

#include <algorithm>
#include <climits>

namespace tt::native {

inline int IndexNumbering::label_of(nb::handle name, int kind) {
    for (; known_.label_ids_known < known_.labels.size(); ++known_.label_ids_known) {
        nb::object id = owned(PyLong_FromSize_t(known_.label_ids_known));
        PyObject* known = known_.labels[known_.label_ids_known].ptr();
        PyObject* kind_ids = label_ids(known_.label_kind[known_.label_ids_known]);
        if (PyDict_SetDefault(kind_ids, known, id.ptr()) == nullptr) throw_error();
    }
    PyObject* found = PyDict_GetItemWithError(label_ids(kind), name.ptr());
    if (found) {
        int label = (int)PyLong_AsLong(found);
        return known_.checked[(size_t)label] == epoch_ ? label : relabel_if_changed(label);
    }
    if (PyErr_Occurred()) throw_error();
    return new_label(name, kind);
}

inline int IndexNumbering::new_label(nb::handle name, int kind) {
    known_.labels.push_back(nb::borrow(name));
    known_.label_kind.push_back((uint8_t)kind);
    size_t n = known_.labels.size();
    known_.label_entries.resize(n);
    known_.label_indices.resize(n);
    known_.label_versions.resize(n);
    known_.mapped.resize(n);
    known_.checked.resize(n);
    known_.checked[n - 1] = epoch_;
    touched_.push_back((int)n - 1);
    return (int)n - 1;
}

inline int IndexNumbering::relabel_if_changed(int label) {
    size_t at = (size_t)label;
    known_.checked[at] = epoch_;
    touched_.push_back(label);
    if (known_.label_entries[at] == 0 && !known_.label_indices[at].is_valid()) return label;
    nb::object labels = field(in_.var_map, TT_STR("var_map"));
    PyObject* inner = labels.is_valid() && PyDict_CheckExact(labels.ptr())
                          ? mapped_dict(at, labels.ptr())
                          : nullptr;
    if (inner && inner == known_.label_indices[at].ptr() &&
        dict_version(inner) == known_.label_versions[at])
        return label;
    known_.label_entries[at] = 0;
    known_.label_indices[at] = nb::object();
    known_.label_versions[at] = 0;
    if (at < known_.dense_labels.size()) known_.dense_labels[at] = DenseLabel();
    known_.index_objects = IndexObjects();
    nb::object name = known_.labels[at];
    int kind = known_.label_kind[at];
    int fresh = new_label(name, kind);
    nb::object id = owned(PyLong_FromLong(fresh));
    check_int(PyDict_SetItem(label_ids(kind), name.ptr(), id.ptr()));
    known_.label_ids_known = known_.labels.size();
    return fresh;
}

inline PyObject* IndexNumbering::mapped_dict(size_t at, PyObject* labels) {
    if (labels != known_.labels_dict.ptr()) {
        known_.labels_dict = nb::borrow(labels);
        std::fill(known_.mapped.begin(), known_.mapped.end(), 0);
    }
    uint64_t outer = dict_version(labels);
    if (known_.mapped[at] == outer && known_.label_indices[at].is_valid())
        return known_.label_indices[at].ptr();
    PyObject* inner = PyDict_GetItemWithError(labels, known_.labels[at].ptr());
    if (!inner) {
        PyErr_Clear();
        return nullptr;
    }
    if (inner == known_.label_indices[at].ptr()) known_.mapped[at] = outer;
    return inner;
}

inline void IndexNumbering::keep_index_object(int64_t index, PyObject* obj) {
    // Index objects are kept by index; numberings far from 0 are left
    // to the call by name.
    if (index < 0 || index >= ((int64_t)1 << 26)) abort_native();
    IndexObjects::Entry& e = known_.index_objects.at(index);
    if (!e.object.is_valid()) e.object = nb::borrow(obj);
}

inline int32_t* IndexNumbering::dense_cell(int label, const int64_t* subs, size_t len, bool grow) {
    if (len < 1 || len > 2 || subs[0] < 0 || subs[0] >= kDenseAxis ||
        (len == 2 && (subs[1] < 0 || subs[1] >= kDenseAxis)))
        return nullptr;
    if ((size_t)label >= known_.dense_labels.size()) {
        if (!grow) return nullptr;
        known_.dense_labels.resize((size_t)label + 1);
    }
    DenseLabel& d = known_.dense_labels[(size_t)label];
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

inline bool IndexNumbering::room(size_t cells) {
    if (known_.dense_cells + cells > 4 * known_.cached + 4096) return false;
    known_.dense_cells += cells;
    return true;
}

inline bool IndexNumbering::cached_index(int label, const int64_t* subs, size_t len, int64_t& index) {
    if (int32_t* cell = dense_cell(label, subs, len, false); cell && *cell) {
        index = *cell - 1;
        return true;
    }
    if (known_.index_cache.size() == 0) return false;
    cache_key_.assign(1, (int64_t)label);
    cache_key_.insert(cache_key_.end(), subs, subs + len);
    long at = known_.index_cache.find(cache_key_.data(), cache_key_.size(),
                                hash_key(cache_key_.data(), cache_key_.size()));
    if (at < 0) return false;
    index = known_.index_cache.value((size_t)at).i;
    return true;
}

inline void IndexNumbering::cache_index(int label, const int64_t* subs, size_t len, int64_t index) {
    ++known_.cached;
    if ((size_t)label >= known_.label_entries.size()) known_.label_entries.resize((size_t)label + 1);
    ++known_.label_entries[(size_t)label];
    if (int32_t* cell = dense_cell(label, subs, len, true)) {
        *cell = (int32_t)(index + 1);
        return;
    }
    cache_key_.assign(1, (int64_t)label);
    cache_key_.insert(cache_key_.end(), subs, subs + len);
    known_.index_cache.append(cache_key_.data(), cache_key_.size(),
                        hash_key(cache_key_.data(), cache_key_.size()), int_num(index));
}

inline PyObject* IndexNumbering::known_indices(int label) {
    if ((size_t)label >= known_.label_indices.size()) known_.label_indices.resize((size_t)label + 1);
    nb::object& kept = known_.label_indices[(size_t)label];
    if (kept.is_valid()) return kept.ptr();
    nb::object labels = field(in_.var_map, TT_STR("var_map"));
    if (!labels.is_valid() || !PyDict_CheckExact(labels.ptr())) return nullptr;
    PyObject* inner = PyDict_GetItemWithError(labels.ptr(), known_.labels[(size_t)label].ptr());
    if (!inner) {
        if (PyErr_Occurred()) throw_error();
        return nullptr;
    }
    if (!PyDict_CheckExact(inner)) return nullptr;
    kept = nb::borrow(inner);
    return inner;
}

inline nb::object IndexNumbering::allocate(PyObject* inner, nb::handle tuple, Py_hash_t hash) {
    if (!var_num_.is_valid()) var_num_ = field(in_.var_map, TT_STR("var_num"));
    nb::object number = var_num_;
    if (!number.is_valid() || !PyLong_CheckExact(number.ptr())) return nb::object();
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(number.ptr(), &overflow);
    if (overflow || value == LONG_MAX) return nb::object();
    nb::object next = owned(PyLong_FromLong(value + 1));
    check_int(_PyDict_SetItem_KnownHash(inner, tuple.ptr(), number.ptr(), hash));
    if (deferred_var_num) {
        var_num_ = next;
        var_num_pending_ = true;
    } else {
        var_num_ = nb::object();
        setattr(in_.var_map, TT_STR("var_num"), next);
    }
    return number;
}

inline void IndexNumbering::flush_var_num() {
    if (var_num_pending_) {
        if (PyObject_SetAttr(in_.var_map.ptr(), TT_STR("var_num"), var_num_.ptr()) < 0)
            throw_error();
        var_num_pending_ = false;
    }
}

inline void IndexNumbering::forget_var_num() {
    flush_var_num();
    var_num_ = nb::object();
}

inline bool IndexNumbering::load_label(int label) {
    if ((size_t)label >= known_.label_misses.size()) known_.label_misses.resize((size_t)label + 1);
    if (++known_.label_misses[(size_t)label] != 64) return false;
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

inline nb::handle IndexNumbering::key_tuple(int64_t index) {
    IndexObjects::Entry* e = known_.index_objects.find(index);
    if (!e || !e->object.is_valid()) abort_native();
    if (!e->key.is_valid()) {
        e->key = owned(PyTuple_Pack(1, e->object.ptr()));
        PyObject_GC_UnTrack(e->key.ptr());
    }
    return e->key;
}

inline void IndexNumbering::settle_var_num() {
    if (var_num_pending_ &&
        PyObject_SetAttr(in_.var_map.ptr(), TT_STR("var_num"), var_num_.ptr()) < 0)
        PyErr_Clear();
    var_num_pending_ = false;
    var_num_ = nb::object();
}

inline void IndexNumbering::take_up(IndexScope& scope) {
    known_ = std::move(*scope.kept);
    scope.kept.reset();
}

inline void IndexNumbering::hand_over(IndexScope& scope) {
    nb::object labels = field(in_.var_map, TT_STR("var_map"));
    if (!labels.is_valid() || !PyDict_CheckExact(labels.ptr())) return;
    IndexKnowledge& k = known_;
    k.label_entries.resize(k.labels.size());
    k.label_indices.resize(k.labels.size());
    for (int label : touched_) {
        size_t at = (size_t)label;
        if (k.label_entries[at] == 0 && !k.label_indices[at].is_valid()) continue;
        if (k.label_kind[at]) return;
        PyObject* inner = mapped_dict(at, labels.ptr());
        if (!inner) return;
        if (!k.label_indices[at].is_valid()) {
            if (!PyDict_CheckExact(inner)) return;
            k.label_indices[at] = nb::borrow(inner);
            k.mapped[at] = dict_version(labels.ptr());
        } else if (inner != k.label_indices[at].ptr()) {
            return;
        }
        k.label_versions[at] = dict_version(inner);
    }
    scope.kept = std::make_unique<IndexKnowledge>(std::move(known_));
}

}  // namespace tt::native
