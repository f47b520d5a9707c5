// Polynomials of the native substitution: terms in insertion order (a key
// table and tagged numbers beside it), a constant and an order, with the
// in-place addition and multiplication of SubstitutedExpression step by
// step, so that keys, order of entries and number types come out as the
// interpreter's arithmetic gives them.
#pragma once

#include "native_key.hpp"
#include "native_number.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tt::native {

class Poly {
public:
    Num constant;
    int64_t order = 0;

    size_t size() const { return values_.size(); }
    const int64_t* key(size_t i) const { return keys_.key(i); }
    size_t key_len(size_t i) const { return keys_.len(i); }
    uint64_t hash(size_t i) const { return keys_.hash(i); }
    Num& value(size_t i) { return values_[i]; }
    const Num& value(size_t i) const { return values_[i]; }

    void reset(const Num& c, int64_t o) {
        clear_terms();
        constant = c;
        order = o;
    }

    void clear_terms() {
        keys_.clear();
        values_.clear();
    }

    // Index of the key, or -1.
    long find(const int64_t* k, size_t len, uint64_t h) const { return keys_.find(k, len, h); }

    void append(const int64_t* k, size_t len, uint64_t h, const Num& v) {
        keys_.insert(k, len, h);
        values_.push_back(v);
    }

    // Bytes held for terms, whether used or not.
    size_t footprint() const { return keys_.footprint() + values_.capacity() * sizeof(Num); }

    // Exchanges the terms (not constant and order) with another polynomial.
    void swap_terms(Poly& other) {
        keys_.swap(other.keys_);
        values_.swap(other.values_);
    }

private:
    KeyTable<true> keys_;
    std::vector<Num> values_;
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
