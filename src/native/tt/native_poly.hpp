// Polynomials of the native substitution: terms in insertion order (keys as
// runs of variable indices, coefficients as tagged numbers), a constant and
// an order, with the in-place addition and multiplication of
// SubstitutedExpression step by step, so that keys, order of entries and
// number types come out as the interpreter's arithmetic gives them.
#pragma once

#include "native_number.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tt::native {

inline uint64_t hash_key(const int64_t* key, size_t len) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ len;
    for (size_t i = 0; i < len; ++i) {
        h ^= (uint64_t)key[i] + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
        h *= 0xBF58476D1CE4E5B9ull;
    }
    return h ^ (h >> 31);
}

class Poly {
public:
    Num constant;
    int64_t order = 0;

    Poly() { start_.push_back(0); }

    size_t size() const { return values_.size(); }
    const int64_t* key(size_t i) const { return arena_.data() + start_[i]; }
    size_t key_len(size_t i) const { return start_[i + 1] - start_[i]; }
    Num& value(size_t i) { return values_[i]; }
    const Num& value(size_t i) const { return values_[i]; }

    void reset(const Num& c, int64_t o) {
        clear_terms();
        constant = c;
        order = o;
    }

    void clear_terms() {
        for (uint32_t at : dense_used_) dense_[at] = 0;
        dense_used_.clear();
        if (slots_.size() > 4096) {
            std::vector<int32_t>().swap(slots_);
        } else if (!slots_.empty()) {
            // A table much larger than what it holds (a pooled polynomial
            // that once held more) is cleared slot by slot.
            if (values_.size() * 8 < slots_.size()) unplace_all();
            else std::fill(slots_.begin(), slots_.end(), -1);
        }
        arena_.clear();
        start_.resize(1);
        values_.clear();
        hashes_.clear();
    }

    // Index of the key, or -1.
    long find(const int64_t* k, size_t len, uint64_t h) const {
        if (len == 1 && dense(k[0])) {
            size_t at = (size_t)k[0];
            return at < dense_.size() ? (long)dense_[at] - 1 : -1;
        }
        if (slots_.empty()) {
            for (size_t i = 0; i < values_.size(); ++i)
                if (hashes_[i] == h && same(i, k, len)) return (long)i;
            return -1;
        }
        size_t mask = slots_.size() - 1;
        for (size_t s = h & mask;; s = (s + 1) & mask) {
            int32_t at = slots_[s];
            if (at < 0) return -1;
            if (hashes_[(size_t)at] == h && same((size_t)at, k, len)) return at;
        }
    }

    void append(const int64_t* k, size_t len, uint64_t h, const Num& v) {
        arena_.insert(arena_.end(), k, k + len);
        start_.push_back(arena_.size());
        values_.push_back(v);
        hashes_.push_back(h);
        size_t n = values_.size();
        if (len == 1 && dense(k[0])) {
            enter_dense((size_t)k[0], n);
            return;
        }
        if (slots_.empty()) {
            if (n > 8) rebuild(64);
        } else if (n * 2 > slots_.size()) {
            rebuild(slots_.size() * 2);
        } else {
            place(n - 1);
        }
    }

    uint64_t hash(size_t i) const { return hashes_[i]; }

    // Bytes held for terms, whether used or not.
    size_t footprint() const {
        return arena_.capacity() * 8 + start_.capacity() * 8 + values_.capacity() * sizeof(Num) +
               hashes_.capacity() * 8 + slots_.capacity() * 4 + dense_.capacity() * 4 +
               dense_used_.capacity() * 4;
    }

    // Exchanges the terms (not constant and order) with another polynomial.
    void swap_terms(Poly& other) {
        arena_.swap(other.arena_);
        start_.swap(other.start_);
        values_.swap(other.values_);
        hashes_.swap(other.hashes_);
        slots_.swap(other.slots_);
        dense_.swap(other.dense_);
        dense_used_.swap(other.dense_used_);
    }

private:
    bool same(size_t i, const int64_t* k, size_t len) const {
        size_t b = start_[i];
        if (start_[i + 1] - b != len) return false;
        for (size_t t = 0; t < len; ++t)
            if (arena_[b + t] != k[t]) return false;
        return true;
    }

    // Keys of one index in the range of an index map's numbering are found
    // by a table indexed by that index: sums of linear terms, whose keys
    // come in the order the indices were handed out, then read it in order.
    static bool dense(int64_t index) { return index >= 0 && index < ((int64_t)1 << 26); }

    void enter_dense(size_t at, size_t position) {
        if (at >= dense_.size()) dense_.resize(std::max(at + 1, dense_.size() * 2));
        dense_[at] = (uint32_t)position;
        dense_used_.push_back((uint32_t)at);
    }

    void place(size_t i) {
        if (start_[i + 1] - start_[i] == 1 && dense(arena_[start_[i]])) return;
        size_t mask = slots_.size() - 1;
        size_t s = hashes_[i] & mask;
        while (slots_[s] >= 0) s = (s + 1) & mask;
        slots_[s] = (int32_t)i;
    }

    // Empties the slots of the entries, which are all placed.
    void unplace_all() {
        size_t mask = slots_.size() - 1;
        for (size_t i = 0; i < values_.size(); ++i) {
            if (start_[i + 1] - start_[i] == 1 && dense(arena_[start_[i]])) continue;
            size_t s = hashes_[i] & mask;
            while (slots_[s] != (int32_t)i) s = (s + 1) & mask;
            slots_[s] = -1;
        }
    }

    void rebuild(size_t capacity) {
        slots_.assign(capacity, -1);
        for (size_t i = 0; i < values_.size(); ++i) place(i);
    }

    std::vector<int64_t> arena_;
    std::vector<size_t> start_;
    std::vector<Num> values_;
    std::vector<uint64_t> hashes_;
    std::vector<int32_t> slots_;  // empty while the poly is small
    std::vector<uint32_t> dense_;  // index -> position + 1, for keys of one index
    std::vector<uint32_t> dense_used_;
};

// self.add(other): each term of `other` added to the stored one (stored value
// on the left) or entered; constants added; the larger order kept. When
// `self` has no terms, those of `other` are taken over (`other` is left
// without them).
inline bool add_into(Poly& self, Poly& other) {
    if (self.size() == 0) {
        self.swap_terms(other);
    } else {
        for (size_t i = 0; i < other.size(); ++i) {
            const int64_t* k = other.key(i);
            size_t len = other.key_len(i);
            uint64_t h = other.hash(i);
            long at = self.find(k, len, h);
            if (at >= 0) {
                Num sum;
                if (!add(self.value((size_t)at), other.value(i), sum)) return false;
                self.value((size_t)at) = sum;
            } else {
                self.append(k, len, h, other.value(i));
            }
        }
    }
    Num c;
    if (!add(self.constant, other.constant, c)) return false;
    self.constant = c;
    if (other.order > self.order) self.order = other.order;
    return true;
}

// self.mul(other), built in `scratch` and swapped in: the terms of `other`
// times the own constant (unless it is zero), then the own terms times the
// other constant (unless zero) plus what stands under their key (or 0.0),
// then every product of an own term and another term under the sorted joint
// key; the constants multiplied, the orders added.
inline bool mul_into(Poly& self, Poly& other, Poly& scratch) {
    bool own_zero = is_zero(self.constant), other_zero = is_zero(other.constant);
    Num v;
    if (self.size() == 0 || other.size() == 0) {
        // No products of terms: the terms of one side, scaled, in their own
        // order, where that side's keys stand unchanged.
        Num c;
        int64_t order;
        if (!mul(self.constant, other.constant, c) ||
            __builtin_add_overflow(self.order, other.order, &order))
            return false;
        if (self.size() == 0) {
            // other's terms times the own constant (none when it is zero);
            // `other` gives its terms up.
            if (own_zero) {
                self.clear_terms();
            } else {
                for (size_t j = 0; j < other.size(); ++j)
                    if (!mul(other.value(j), self.constant, other.value(j))) return false;
                self.swap_terms(other);
            }
        } else if (other_zero) {
            self.clear_terms();
        } else {
            // own terms times the other constant, plus 0.0 (no key is there
            // yet).
            const Num zero = float_num(0.0);
            for (size_t i = 0; i < self.size(); ++i) {
                if (!mul(self.value(i), other.constant, v) || !add(v, zero, self.value(i)))
                    return false;
            }
        }
        self.constant = c;
        self.order = order;
        return true;
    }
    scratch.clear_terms();
    if (!own_zero) {
        for (size_t j = 0; j < other.size(); ++j) {
            if (!mul(other.value(j), self.constant, v)) return false;
            scratch.append(other.key(j), other.key_len(j), other.hash(j), v);
        }
    }
    if (!other_zero) {
        const Num zero = float_num(0.0);
        for (size_t i = 0; i < self.size(); ++i) {
            if (!mul(self.value(i), other.constant, v)) return false;
            const int64_t* k = self.key(i);
            size_t len = self.key_len(i);
            long at = scratch.find(k, len, self.hash(i));
            Num s;
            if (!add(v, at >= 0 ? scratch.value((size_t)at) : zero, s)) return false;
            if (at >= 0) scratch.value((size_t)at) = s;
            else scratch.append(k, len, self.hash(i), s);
        }
    }
    std::vector<int64_t> joint;
    int64_t small[16];
    for (size_t i = 0; i < self.size(); ++i) {
        size_t la = self.key_len(i);
        for (size_t j = 0; j < other.size(); ++j) {
            size_t lb = other.key_len(j), n = la + lb;
            int64_t* buf = small;
            if (n > 16) {
                joint.resize(n);
                buf = joint.data();
            }
            std::copy_n(self.key(i), la, buf);
            std::copy_n(other.key(j), lb, buf + la);
            sort_key(buf, n);
            if (!mul(self.value(i), other.value(j), v)) return false;
            uint64_t h = hash_key(buf, n);
            long at = scratch.find(buf, n, h);
            if (at >= 0) {
                Num s;
                if (!add(scratch.value((size_t)at), v, s)) return false;
                scratch.value((size_t)at) = s;
            } else {
                scratch.append(buf, n, h, v);
            }
        }
    }
    Num c;
    if (!mul(self.constant, other.constant, c)) return false;
    int64_t order;
    if (__builtin_add_overflow(self.order, other.order, &order)) return false;
    self.swap_terms(scratch);
    self.constant = c;
    self.order = order;
    return true;
}

// A term with a coefficient that is not zero (a decision variable that
// reading the constant alone would drop).
inline bool has_variables(const Poly& p) {
    for (size_t i = 0; i < p.size(); ++i)
        if (truth(p.value(i))) return true;
    return false;
}

}  // namespace tt::native
