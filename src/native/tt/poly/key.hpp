// Monomial keys of the native paths: runs of variable indices (int64), their
// hash, their reading from and making into tuples of ints, and KeyTable, the
// one table of distinct keys in order of entry that every term table of the
// library is built on (its values live beside it, by entry number).
#pragma once

#include "../binding/base.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tt::native {

// Hash of a key; the same for a key given as two runs one after the other.
inline uint64_t hash_key_start(size_t len) { return 0x9E3779B97F4A7C15ull ^ len; }
inline void hash_key_add(uint64_t& h, const int64_t* run, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        h ^= (uint64_t)run[i] + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
        h *= 0xBF58476D1CE4E5B9ull;
    }
}
inline uint64_t hash_key_end(uint64_t h) { return h ^ (h >> 31); }

inline uint64_t hash_key(const int64_t* key, size_t len) {
    uint64_t h = hash_key_start(len);
    hash_key_add(h, key, len);
    return hash_key_end(h);
}

inline uint64_t hash_key(const int64_t* a, size_t la, const int64_t* b, size_t lb) {
    uint64_t h = hash_key_start(la + lb);
    hash_key_add(h, a, la);
    hash_key_add(h, b, lb);
    return hash_key_end(h);
}

// An index of a key, when the object is an exact int of 64 bits.
inline bool key_index(PyObject* item, int64_t& out) {
    if (!PyLong_CheckExact(item)) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(item, &overflow);
    return !overflow;
}

// A tuple's items as indices, or false when the key is no tuple or one item
// is not an exact int of 64 bits.
inline bool int_items(PyObject* tuple, std::vector<int64_t>& out) {
    out.clear();
    if (!PyTuple_CheckExact(tuple)) return false;
    Py_ssize_t n = PyTuple_GET_SIZE(tuple);
    for (Py_ssize_t k = 0; k < n; ++k) {
        int64_t v;
        if (!key_index(PyTuple_GET_ITEM(tuple, k), v)) return false;
        out.push_back(v);
    }
    return true;
}

// A value per int64 index. Indices near the first one met are kept in a
// vector from that one on, the rest hashed, so that a table costs what it
// holds, not the span of the indices it meets (a piece added late in a large
// map, a call that meets a few indices far apart).
template <class T>
class IndexedSlots {
public:
    T* find(int64_t index) {
        if (index >= base_ && index - base_ < (int64_t)dense_.size())
            return &dense_[(size_t)(index - base_)];
        auto it = sparse_.find(index);
        return it == sparse_.end() ? nullptr : &it->second;
    }

    // The slot of `index`, made empty when new.
    T& at(int64_t index) {
        if (dense_.empty() && sparse_.empty()) base_ = index;
        if (index >= base_) {
            size_t at = (size_t)(index - base_);
            if (at < dense_.size()) return dense_[at];
            if (at < dense_.size() * 2 + 4096) {
                dense_.resize(std::max(at + 1, dense_.size() * 2));
                return dense_[at];
            }
        }
        return sparse_[index];
    }

private:
    int64_t base_ = 0;
    std::vector<T> dense_;
    std::unordered_map<int64_t, T> sparse_;
};

// Int objects for key entries, shared while one call builds its keys: the
// same index recurs in many keys.
class IntCache {
public:
    PyObject* get(int64_t v) {
        if (v < 0 || v >= kLimit) return nullptr;
        nb::object& slot = ints_.at(v);
        if (!slot.is_valid()) slot = owned(PyLong_FromLongLong(v));
        return slot.ptr();
    }

private:
    static constexpr int64_t kLimit = 1LL << 22;
    IndexedSlots<nb::object> ints_;
};

// A tuple made only of ints can take no part in a cycle: it is kept out of
// the collector's way.
inline nb::object int_tuple(const int64_t* key, size_t len, IntCache* ints = nullptr) {
    nb::object tuple = owned(PyTuple_New((Py_ssize_t)len));
    for (size_t t = 0; t < len; ++t) {
        PyObject* item = ints ? ints->get(key[t]) : nullptr;
        item = item ? Py_NewRef(item) : PyLong_FromLongLong(key[t]);
        if (!item) throw_error();
        PyTuple_SET_ITEM(tuple.ptr(), (Py_ssize_t)t, item);
    }
    PyObject_GC_UnTrack(tuple.ptr());
    return tuple;
}

// Distinct keys in order of entry, found by an open-addressing index (a scan
// of the hashes while there are few). With `Dense`, keys of one index are
// found by a table indexed by that index: sums of linear terms, whose keys
// come in the order the indices were handed out, then read it in order. Far
// into a large index map, the table starts at the first index entered and
// grows only within a few slots per key, so that a table costs what it
// holds, not the size of the map; keys of one index outside it are hashed
// like the others.
template <bool Dense = false>
class KeyTable {
public:
    KeyTable() { start_.push_back(0); }

    size_t size() const { return hashes_.size(); }
    const int64_t* key(size_t e) const { return arena_.data() + start_[e]; }
    size_t len(size_t e) const { return start_[e + 1] - start_[e]; }
    uint64_t hash(size_t e) const { return hashes_[e]; }

    // Room for n keys, the index sized for them at once.
    void reserve(size_t n) {
        size_t per_key = size() ? arena_.size() / size() + 1 : 2;
        arena_.reserve(n * per_key);
        start_.reserve(n + 1);
        hashes_.reserve(n);
        size_t n_slots = 64;
        while (n_slots * 7 < n * 10) n_slots *= 2;
        if (n > kScan && n_slots > slots_.size()) index(n_slots);
    }

    void prefetch(uint64_t h) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
    }

    // Entry number of the key, or -1. Inlined: it is the inner step of
    // every sum and product.
    [[gnu::always_inline]] long find(const int64_t* k, size_t n, uint64_t h) const {
        if (Dense && n == 1) {
            // An index below the start wraps past the end.
            uint64_t at = (uint64_t)k[0] - (uint64_t)base_;
            uint32_t found = at < dense_.size() ? dense_[at] : 0;
            if (found || hashed_singles_ == 0) return (long)found - 1;
        }
        if (slots_.empty()) {
            for (size_t e = 0; e < hashes_.size(); ++e)
                if (hashes_[e] == h && same(e, k, n)) return (long)e;
            return -1;
        }
        size_t mask = slots_.size() - 1;
        uint32_t tag = (uint32_t)(h >> 32);
        for (size_t s = h & mask;; s = (s + 1) & mask) {
            uint64_t slot = slots_[s];
            if (slot == 0) return -1;
            size_t e = (size_t)(uint32_t)slot - 1;
            if ((uint32_t)(slot >> 32) == tag && same(e, k, n)) return (long)e;
        }
    }

    // Enters a key that is not there; its entry number.
    size_t insert(const int64_t* k, size_t n, uint64_t h) {
        size_t e = size();
        if (e >= UINT32_MAX - 1) throw std::bad_alloc();
        arena_.insert(arena_.end(), k, k + n);
        start_.push_back(arena_.size());
        hashes_.push_back(h);
        if (Dense && n == 1 && enter_dense(k[0], e)) return e;
        if (!slots_.empty()) {
            place(e, h);
            if (size() * 10 > slots_.size() * 7) index(slots_.size() * 2);
        } else if (size() > kScan) {
            index(64);
        }
        return e;
    }

    // Empties the table; a large index is released rather than kept.
    void clear() {
        if (Dense) {
            for (uint32_t at : dense_used_) dense_[at] = 0;
            dense_used_.clear();
            hashed_singles_ = 0;
        }
        if (slots_.capacity() > 4096) std::vector<uint64_t>().swap(slots_);
        else slots_.clear();
        arena_.clear();
        start_.resize(1);
        hashes_.clear();
    }

    void swap(KeyTable& other) {
        slots_.swap(other.slots_);
        arena_.swap(other.arena_);
        start_.swap(other.start_);
        hashes_.swap(other.hashes_);
        dense_.swap(other.dense_);
        dense_used_.swap(other.dense_used_);
        std::swap(base_, other.base_);
        std::swap(hashed_singles_, other.hashed_singles_);
    }

    // Bytes held, whether used or not.
    size_t footprint() const {
        return slots_.capacity() * 8 + arena_.capacity() * 8 + start_.capacity() * 8 +
               hashes_.capacity() * 8 + dense_.capacity() * 4 + dense_used_.capacity() * 4;
    }

private:
    static constexpr size_t kScan = 8;

    // The table covers the indices from 0, or from the first one entered when
    // that is far; it reaches any of them within kReach of its start, and
    // beyond that only within a few slots per key.
    static constexpr size_t kReach = (size_t)1 << 18, kSlack = 4096;

    // Whether entry e is found by the hashed index (not by the table).
    bool placed(size_t e) const {
        if (!Dense || len(e) != 1) return true;
        uint64_t at = (uint64_t)key(e)[0] - (uint64_t)base_;
        return !(at < dense_.size() && dense_[at] == e + 1);
    }

    bool same(size_t e, const int64_t* k, size_t n) const {
        if (len(e) != n) return false;
        const int64_t* own = key(e);
        for (size_t i = 0; i < n; ++i)
            if (own[i] != k[i]) return false;
        return true;
    }

    // Enters entry e of one index in the table, when it is within the
    // table's reach; otherwise it is counted as hashed and false returned.
    [[gnu::always_inline]] bool enter_dense(int64_t index, size_t e) {
        if (dense_used_.empty()) base_ = index < (int64_t)kReach ? 0 : index;
        uint64_t at = (uint64_t)index - (uint64_t)base_;
        if (at >= dense_.size() && !grow_dense(at, e)) {
            ++hashed_singles_;
            return false;
        }
        dense_[at] = (uint32_t)(e + 1);
        dense_used_.push_back((uint32_t)at);
        return true;
    }

    // Makes room for `at` when it is within reach (an index below the start
    // wrapped to a large `at` is not).
    [[gnu::noinline]] bool grow_dense(uint64_t at, size_t e) {
        if (at >= ((uint64_t)1 << 30) || (at >= kReach && at >= 2 * e + kSlack)) return false;
        dense_.resize(std::max((size_t)at + 1, dense_.size() * 2));
        return true;
    }

    // A slot packs the high half of the hash over the entry number plus one
    // (0 when empty), so a probe reads one word.
    void place(size_t e, uint64_t h) {
        if (!placed(e)) return;
        size_t mask = slots_.size() - 1;
        size_t s = h & mask;
        while (slots_[s] != 0) s = (s + 1) & mask;
        slots_[s] = (h >> 32 << 32) | (uint64_t)(e + 1);
    }

    void index(size_t n_slots) {
        slots_.assign(n_slots, 0);
        for (size_t e = 0; e < size(); ++e) place(e, hashes_[e]);
    }

    std::vector<uint64_t> slots_;  // empty while the table is small
    std::vector<int64_t> arena_;
    std::vector<size_t> start_;
    std::vector<uint64_t> hashes_;
    std::vector<uint32_t> dense_;  // index - base_ -> entry + 1, for keys of one index
    std::vector<uint32_t> dense_used_;
    int64_t base_ = 0;             // the index at the table's start
    size_t hashed_singles_ = 0;    // keys of one index that are hashed instead
};

}  // namespace tt::native
