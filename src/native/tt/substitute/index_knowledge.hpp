// What the native substitution knows of an index map: the int objects of
// the indices it met, dense tables of the common subscripts, and the
// knowledge handed from one session of a compilation to the next.
#pragma once

#include "../poly/poly.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace tt::native {

// The index map's int object of each index met, and its (index,) key tuple
// once made, in slots that cost what they hold (a piece added to a large map
// costs no pass over the indices below it).
struct IndexObjects {
    struct Entry {
        nb::object object, key;
    };

    Entry* find(int64_t index) { return entries_.find(index); }
    Entry& at(int64_t index) { return entries_.at(index); }

    PyObject* object(int64_t index) {
        Entry* e = find(index);
        return e ? e->object.ptr() : nullptr;
    }

private:
    IndexedSlots<Entry> entries_;
};

struct DenseLabel {
    std::vector<int32_t> one;               // sub -> index + 1
    std::vector<std::vector<int32_t>> two;  // sub0 -> sub1 -> index + 1
};

// What the sessions of one compilation learn about its index map (which
// pair has which index), handed from one session to the next in one piece.
// It is taken up again only while every dict of the map it read is the same
// object, unchanged since (by its version tag).
struct IndexKnowledge {
    // Per label id: its name, kind (0 binary, 1 integer, 2 continuous),
    // its dict of pairs once looked up, the misses before its dict is read
    // whole, and the indices cached.
    std::vector<nb::object> labels, label_indices;
    std::vector<uint8_t> label_kind;
    std::vector<int> label_misses;
    std::vector<size_t> label_entries;
    // var_map.var_map as last read, and for each label the dict's version
    // when it was last seen to map the label to label_indices (0: never).
    nb::object labels_dict;
    std::vector<uint64_t> mapped;
    // Per label: the version of its dict when it was handed on, and the
    // session that checked it last.
    std::vector<uint64_t> label_versions, checked;
    nb::object label_ids[3];     // name -> label id, by kind; made when first needed
    size_t label_ids_known = 0;  // labels entered in label_ids
    IndexObjects index_objects;
    // Subscripts of one or two small non-negative ints in tables by label,
    // the rest in a hash table of [label, subscripts...] -> index.
    std::vector<DenseLabel> dense_labels;
    size_t dense_cells = 0, cached = 0;
    Poly index_cache;
};

// What the sessions of one compilation on its index map hand on, held by
// the compilation and given to each session it makes (Session's last
// argument); a session given none, or one for another map, starts afresh.
struct IndexScope {
    PyObject* var_map = nullptr;  // identity only: the compilation holds it
    // {label: sizes} of the compilation's decision variables, checked
    // before substitution (one declaration per label), or nullptr.
    PyObject* shapes = nullptr;
    std::unique_ptr<IndexKnowledge> kept;
};

}  // namespace tt::native
