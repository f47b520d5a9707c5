// Polynomials of the native substitution: terms in insertion order (a key
// table and tagged numbers beside it), a constant and an order, with the
// in-place addition and multiplication of SubstitutedExpression step by
// step, so that keys, order of entries and number types come out as the
// interpreter's arithmetic gives them.
#pragma once

#include "terms.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tt::native {

class Poly : public TermTable<Num, true> {
public:
    Num constant;
    int64_t order = 0;

    size_t key_len(size_t i) const { return len(i); }

    void reset(const Num& c, int64_t o) {
        clear();
        constant = c;
        order = o;
    }

    void clear_terms() { clear(); }

    // Exchanges the terms (not constant and order) with another polynomial.
    void swap_terms(Poly& other) { swap(other); }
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
    if (!multiply_terms<TaggedArith>(self, self.constant, own_zero, other, other.constant,
                                     other_zero, scratch))
        return false;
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
