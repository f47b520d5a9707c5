// Builders for the ordinary Python classes a module defines: plain classes
// made with type(), data classes, and enumerations numbered from 1.
#pragma once

#include "function.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace tt {

// A class namespace being filled before the class is made.
class ClassBuilder {
public:
    ClassBuilder(nb::handle module, const char* name)
        : module_(nb::borrow(module)), name_(name) {
        ns_["__module__"] = module_name();
        ns_["__qualname__"] = name;
    }

    nb::object module_name() const { return module_.attr("__name__"); }

    // Adds a method made from a C++ function of handles.
    template <auto F>
    ClassBuilder& def(const char* name, std::vector<Param> params,
                      const FunctionOptions& options = {}) {
        std::string qualname = name_ + "." + name;
        ns_[name] = function<F>(module_name(), qualname.c_str(),
                                std::move(params), options);
        return *this;
    }

    // Adds a class method.
    template <auto F>
    ClassBuilder& def_classmethod(const char* name, std::vector<Param> params,
                                  const FunctionOptions& options = {}) {
        std::string qualname = name_ + "." + name;
        nb::object fn = function<F>(module_name(), qualname.c_str(),
                                    std::move(params), options);
        ns_[name] = call(nb::handle((PyObject*)&PyClassMethod_Type), fn);
        return *this;
    }

    ClassBuilder& attr(const char* name, nb::handle value) {
        ns_[name] = value;
        return *this;
    }

    // Declares a field with its type as text (data classes read these).
    ClassBuilder& field(const char* name, const char* annotation) {
        if (!annotations_.is_valid()) annotations_ = nb::dict();
        annotations_[name] = annotation;
        return *this;
    }

    nb::dict& ns() { return ns_; }
    const std::string& name() const { return name_; }

    // type(name, bases, namespace)
    nb::object make(nb::handle bases = nb::handle()) {
        if (annotations_.is_valid()) ns_["__annotations__"] = annotations_;
        nb::object base_tuple = bases.is_valid()
                                    ? nb::borrow(bases)
                                    : nb::object(nb::tuple());
        return call(nb::handle((PyObject*)&PyType_Type),
                    nb::str(name_.c_str()), base_tuple, ns_);
    }

    // The class, decorated with dataclasses.dataclass (all its defaults).
    nb::object make_dataclass(nb::handle dataclass_decorator,
                              nb::handle bases = nb::handle()) {
        return call(dataclass_decorator, make(bases));
    }

private:
    nb::object module_;
    std::string name_;
    nb::dict ns_;
    nb::object annotations_;
};

// enum.Enum(name, members, module=..., qualname=...): members numbered from 1.
inline nb::object make_enum(nb::handle enum_base, nb::handle module,
                            const char* name,
                            std::initializer_list<const char*> members) {
    nb::list names;
    for (const char* m : members) names.append(m);
    nb::object module_name = module.attr("__name__");
    return enum_base(name, names, nb::arg("module") = module_name,
                     nb::arg("qualname") = name);
}

// Binds a module-level function.
template <auto F>
inline nb::object def(nb::module_& module, const char* name,
                      std::vector<Param> params,
                      const FunctionOptions& options = {}) {
    nb::object fn =
        function<F>(module.attr("__name__"), name, std::move(params), options);
    module.attr(name) = fn;
    return fn;
}

}  // namespace tt
