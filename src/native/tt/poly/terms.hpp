// Term tables of the native paths: values by monomial key in order of entry
// (a KeyTable and the values beside it), and the product and the square of
// term tables as SubstitutedExpression's mul and power make them, written
// once for any number arithmetic: the tagged numbers, numbers of any kind,
// or plain doubles.
#pragma once

#include "../binding/signals.hpp"
#include "key.hpp"
#include "number.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tt::native {

template <class V, bool Dense = false>
class TermTable {
public:
    size_t size() const { return values_.size(); }
    const int64_t* key(size_t e) const { return keys_.key(e); }
    size_t len(size_t e) const { return keys_.len(e); }
    uint64_t hash(size_t e) const { return keys_.hash(e); }
    V& value(size_t e) { return values_[e]; }
    const V& value(size_t e) const { return values_[e]; }
    size_t capacity() const { return values_.capacity(); }

    // Entry number of the key, or -1.
    long find(const int64_t* k, size_t n, uint64_t h) const { return keys_.find(k, n, h); }

    // Enters a key that is not there; its entry number.
    size_t append(const int64_t* k, size_t n, uint64_t h, V v) {
        size_t e = keys_.insert(k, n, h);
        values_.push_back(std::move(v));
        return e;
    }

    void reserve(size_t n) {
        keys_.reserve(n);
        values_.reserve(n);
    }
    void prefetch(uint64_t h) const { keys_.prefetch(h); }

    void clear() {
        keys_.clear();
        values_.clear();
    }

    void swap(TermTable& other) {
        keys_.swap(other.keys_);
        values_.swap(other.values_);
    }

    // Bytes held, whether used or not.
    size_t footprint() const { return keys_.footprint() + values_.capacity() * sizeof(V); }

private:
    KeyTable<Dense> keys_;
    std::vector<V> values_;
};

// The sorted joint key of two keys, built in a buffer kept between calls.
class JointKey {
public:
    const int64_t* make(const int64_t* a, size_t la, const int64_t* b, size_t lb) {
        size_t n = la + lb;
        int64_t* buf = small_;
        if (n > kSmall) {
            large_.resize(n);
            buf = large_.data();
        }
        std::copy_n(a, la, buf);
        std::copy_n(b, lb, buf + la);
        sort_key(buf, n);
        return buf;
    }

private:
    static constexpr size_t kSmall = 32;
    int64_t small_[kSmall];
    std::vector<int64_t> large_;
};

// Arithmetic of the tagged numbers: false where the interpreter would give
// the result in another form.
struct TaggedArith {
    using V = Num;
    static bool mul(const V& a, const V& b, V& r) { return native::mul(a, b, r); }
    static bool twice(const V& a, V& r) { return native::mul(int_num(2), a, r); }
    static bool square(const V& a, V& r) { return native::square(a, r); }
    static bool add(const V& a, const V& b, V& r) { return native::add(a, b, r); }
    static bool iadd(const V& a, const V& b, V& r) { return native::add(a, b, r); }
    static V zero() { return float_num(0.0); }
};

// Arithmetic of numbers of any kind: never false.
struct AnyArith {
    using V = AnyNum;
    static bool mul(const V& a, const V& b, V& r) {
        r = arith(NumOp::Mul, a, b);
        return true;
    }
    static bool add(const V& a, const V& b, V& r) {
        r = arith(NumOp::Add, a, b);
        return true;
    }
    static bool iadd(const V& a, const V& b, V& r) {
        r = arith(NumOp::InPlaceAdd, a, b);
        return true;
    }
    static V zero() { return float_num(0.0); }
};

// Where multiply_terms entered a key: taken over from a term of the other
// side or of the own side, or made as the product of two.
enum class From { Other, Own, Product };

struct NoHook {
    void operator()(size_t, From, size_t) const {}
};

// The terms of self.mul(other) into `out` (emptied first): the terms of
// `other` times the own constant (unless it is zero), then the own terms
// times the other constant (unless zero) plus what stands under their key
// (or 0.0), then every product of an own term and another term under the
// sorted joint key, added in place. The sides give size(), key(i), len(i),
// hash(i) and value(i); `entered(e, from, i)` hears of every key entered.
// False when the arithmetic fails (`out` is then partly made); a signal
// handler's exception is thrown (binding/signals.hpp).
template <class A, class Own, class Other, class Out, class Hook = NoHook>
bool multiply_terms(const Own& own, const typename A::V& own_constant, bool own_zero,
                    const Other& other, const typename A::V& other_constant, bool other_zero,
                    Out& out, Hook entered = Hook()) {
    using V = typename A::V;
    out.clear();
    V v;
    if (!own_zero) {
        for (size_t j = 0; j < other.size(); ++j) {
            if (!A::mul(other.value(j), own_constant, v)) return false;
            const int64_t* k = other.key(j);
            size_t n = other.len(j);
            uint64_t h = other.hash(j);
            long at = out.find(k, n, h);
            if (at >= 0) {
                out.value((size_t)at) = std::move(v);
            } else {
                entered(out.append(k, n, h, std::move(v)), From::Other, j);
            }
        }
    }
    if (!other_zero) {
        const V zero = A::zero();
        for (size_t i = 0; i < own.size(); ++i) {
            if (!A::mul(own.value(i), other_constant, v)) return false;
            const int64_t* k = own.key(i);
            size_t n = own.len(i);
            uint64_t h = own.hash(i);
            long at = out.find(k, n, h);
            if (at >= 0) {
                if (!A::add(v, out.value((size_t)at), out.value((size_t)at))) return false;
            } else {
                V s;
                if (!A::add(v, zero, s)) return false;
                entered(out.append(k, n, h, std::move(s)), From::Own, i);
            }
        }
    }
    JointKey joint;
    for (size_t i = 0; i < own.size(); ++i) {
        signal_steps(other.size());
        size_t la = own.len(i);
        for (size_t j = 0; j < other.size(); ++j) {
            size_t n = la + other.len(j);
            const int64_t* buf = joint.make(own.key(i), la, other.key(j), other.len(j));
            if (!A::mul(own.value(i), other.value(j), v)) return false;
            uint64_t h = hash_key(buf, n);
            long at = out.find(buf, n, h);
            if (at >= 0) {
                if (!A::iadd(out.value((size_t)at), v, out.value((size_t)at))) return false;
            } else {
                entered(out.append(buf, n, h, std::move(v)), From::Product, 0);
            }
        }
    }
    return true;
}

// The terms of the square of `self` (terms and `constant`) into `out`
// (emptied first), as `power` builds it: per term, twice its value times the
// constant under its own key, twice its value times each later term's under
// the joint key, then its square under its key doubled; a key already there
// adds in place. The side and `entered` as for multiply_terms.
template <class A, class Self, class Out, class Hook = NoHook>
bool square_terms(const Self& self, const typename A::V& constant, Out& out,
                  Hook entered = Hook()) {
    using V = typename A::V;
    out.clear();
    auto enter = [&](const int64_t* k, size_t n, V& v, From from, size_t i) {
        uint64_t h = hash_key(k, n);
        long at = out.find(k, n, h);
        if (at >= 0) return A::iadd(out.value((size_t)at), v, out.value((size_t)at));
        entered(out.append(k, n, h, std::move(v)), from, i);
        return true;
    };
    JointKey joint;
    V two_v, v;
    for (size_t i = 0; i < self.size(); ++i) {
        signal_steps(self.size() - i);
        const int64_t* ki = self.key(i);
        size_t li = self.len(i);
        if (!A::twice(self.value(i), two_v) || !A::mul(two_v, constant, v) ||
            !enter(ki, li, v, From::Own, i))
            return false;
        for (size_t j = i + 1; j < self.size(); ++j) {
            if (!A::mul(two_v, self.value(j), v)) return false;
            const int64_t* k = joint.make(ki, li, self.key(j), self.len(j));
            if (!enter(k, li + self.len(j), v, From::Product, 0)) return false;
        }
        if (!A::square(self.value(i), v)) return false;
        const int64_t* k = joint.make(ki, li, ki, li);
        if (!enter(k, 2 * li, v, From::Product, 0)) return false;
    }
    return true;
}

}  // namespace tt::native
