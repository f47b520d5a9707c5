// What the native paths keep between calls: one reserve of spare
// polynomials for the whole process, whichever module compiled the native
// substitution in, bounded to a few MiB. Everything else a call uses is
// released when it returns.
#pragma once

#include "poly.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tt::native {

// Polynomials of finished sessions, kept with their room for the next ones
// (within the bound), so that compiling again does not grow and fault in
// fresh memory for every small sum; a larger one is released.
class SparePolys {
public:
    static constexpr size_t kBound = (size_t)4 << 20;

    std::unique_ptr<Poly> take() {
        if (kept_.empty()) return std::make_unique<Poly>();
        std::unique_ptr<Poly> p = std::move(kept_.back());
        kept_.pop_back();
        bytes_ -= p->footprint();
        return p;
    }

    void give(std::unique_ptr<Poly> p) {
        p->reset(int_num(0), 0);
        size_t bytes = p->footprint();
        if (kept_.size() >= 16 || bytes_ + bytes > kBound) return;
        bytes_ += bytes;
        kept_.push_back(std::move(p));
    }

    size_t bytes() const { return bytes_; }

private:
    std::vector<std::unique_ptr<Poly>> kept_;
    size_t bytes_ = 0;
};

namespace detail {

// Every module that holds this layer finds the one reserve under this name in
// the interpreter's state dict; the name carries the layout, so a module
// built otherwise keeps its own. Made once and never freed: the capsule's
// name must outlive it.
inline const char* spare_polys_name() {
    static const std::string* name = new std::string(
        "toramic_transpiler.native.spare_polys." + std::to_string(sizeof(SparePolys)) + "." +
        std::to_string(sizeof(Poly)) + "." + std::to_string(SparePolys::kBound));
    return name->c_str();
}

inline SparePolys* find_spare_polys() { return process_shared<SparePolys>(spare_polys_name()); }

}  // namespace detail

// The process's reserve; a module-local one when the shared one cannot be
// had. An error that was set stays set (a session gives its polynomials back
// while an error leaves), and no other is.
inline SparePolys& spare_polys() {
    static SparePolys* shared = nullptr;
    static SparePolys own;
    if (!shared) shared = detail::find_spare_polys();
    return shared ? *shared : own;
}

}  // namespace tt::native
