// Decision variables' indices for the native substitution: labels and
// indices found in or handed out through the index map exactly as its own
// methods would, with caches of what the sessions learnt (IndexKnowledge),
// taken up from the compilation's scope and handed on to it whole.
#pragma once

#include "index_knowledge.hpp"
#include "inputs.hpp"

#include <cstdint>
#include <vector>

namespace tt::native {

// Its functions are inline, defined in index_numbering_impl.hpp within the
// session's one translation unit (session.cpp), the only one that includes
// it.
class TT_SESSION_LIBRARY IndexNumbering {
public:
    explicit IndexNumbering(const Inputs& in) : in_(in) {}

    // `var_num` is a plain instance attribute of the map: storing it runs
    // no code, so it may be kept here while a run hands out indices.
    bool deferred_var_num = false;

    // The label id of an exact str name of a kind (0 binary, 1 integer, 2
    // continuous), found through a dict per kind that follows the labels
    // (models with thousands of scalar variables).
    inline int label_of(nb::handle name, int kind);

    inline bool cached_index(int label, const int64_t* subs, size_t len, int64_t& index);

    // `index` is below 2**26 (keep_index_object checked it).
    inline void cache_index(int label, const int64_t* subs, size_t len, int64_t index);

    // After a few misses on a binary label, every index its dict holds is
    // taken into the cache in one pass, cheaper than a lookup per miss.
    inline bool load_label(int label);

    // var_map.var_map[label] when both are exact dicts, else nullptr. Only
    // the index map's own methods, which never replace these dicts, run
    // while the session lives: each is looked up until found, then kept.
    inline PyObject* known_indices(int label);

    // A new pair of a label whose dict exists, as the index map's own
    // add_variable enters it: the index is `var_num`, which moves on by
    // one. An invalid object when `var_num` is no plain int.
    // While nothing but this run reads `var_num`, the number is kept here and
    // stored in the map once, before anything else runs (see flush_var_num).
    inline nb::object allocate(PyObject* inner, nb::handle tuple, Py_hash_t hash);

    // Stores the kept `var_num`; done before any Python code can run (a call
    // by name, a signal handler, the caller).
    inline void flush_var_num();

    // After Python code ran: `var_num` is read again.
    inline void forget_var_num();

    // After a failed run: the variables entered stay entered, and the
    // number moves on with them. Never raises.
    inline void settle_var_num();

    inline void keep_index_object(int64_t index, PyObject* obj);

    // The index map's int object of an index met, or nullptr.
    PyObject* index_object(int64_t index) { return known_.index_objects.object(index); }

    // (index,) with the index map's object, one tuple per index for all the
    // results of a compilation.
    inline nb::handle key_tuple(int64_t index);

    // What the sessions before learnt, when the compilation's scope holds it
    // for this map; each label is taken up when this session first uses it
    // (relabel_if_changed).
    inline void take_up(IndexScope& scope);

    // What this session learnt is handed on when every label it used maps
    // to an exact dict of pairs and none of them is an integer one with
    // cached indices; the version of each such dict is recorded, for the
    // next session's relabel_if_changed.
    inline void hand_over(IndexScope& scope);

private:
    inline int new_label(nb::handle name, int kind);

    // The id under which this session uses a label taken up from an earlier
    // one: the same id while the label's dict is the one seen then, unchanged
    // since; otherwise a new id, under which the label starts again (what is
    // cached under the old one is never read again). Labels this session
    // does not use cost it nothing.
    inline int relabel_if_changed(int label);

    PyObject* label_ids(int kind) {
        nb::object& ids = known_.label_ids[kind];
        if (!ids.is_valid()) ids = owned(PyDict_New());
        return ids.ptr();
    }

    // labels[known_.labels[at]] (nullptr, error cleared, when missing);
    // `labels` is var_map.var_map. A dict's version is new after every
    // change: while it is the one seen last, a label seen in it then to map
    // to its dict in label_indices still does, without a lookup.
    inline PyObject* mapped_dict(size_t at, PyObject* labels);

    // Subscripts of one or two small non-negative ints (the common x[i] and
    // x[i, j]) are cached in tables indexed by them, read nearly in order
    // as a sum runs; the rest in a hash table of [label, subscripts...].
    static constexpr int64_t kDenseAxis = (int64_t)1 << 20;

    inline int32_t* dense_cell(int label, const int64_t* subs, size_t len, bool grow);

    // Tables stay within a few cells per cached index.
    inline bool room(size_t cells);

    const Inputs& in_;
    IndexKnowledge known_;
    std::vector<int> touched_;  // the labels this session used
    static inline uint64_t sessions_made_ = 0;
    uint64_t epoch_ = ++sessions_made_;
    bool var_num_pending_ = false;
    nb::object var_num_;
    std::vector<int64_t> cache_key_, key_buffer_;
};

}  // namespace tt::native
