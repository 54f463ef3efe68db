// Binding a native class's members so that a call on a Python object whose
// native value was never constructed raises TypeError instead of touching
// garbage, and integer parameters convert as IntArg says.
#ifndef CREADER_BINDING_BOUND_METHODS_H_
#define CREADER_BINDING_BOUND_METHODS_H_

#include <string>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "arguments.h"

namespace creader_binding {

inline std::string TypeName(py::handle type) {
  return py::str(type.attr("__name__")).cast<std::string>();
}


// The native value behind `self`, a Python object of the bound class T.
// TypeError for any other object, and for one made by __new__ alone, whose
// native value was never constructed. The type names are formatted on the
// error path only: PyObject_Str runs pending signal handlers, and what they
// raise here would end requeue (see there) before it took the frames back.
template <typename T>
T& Constructed(py::handle self) {
  if (!py::isinstance<T>(self)) {
    throw py::type_error("expected a " + TypeName(py::type::handle_of<T>()) +
                         ", not " + TypeName(py::type::handle_of(self)));
  }
  auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
  py::detail::value_and_holder v_h =
      inst->get_value_and_holder(py::detail::get_type_info(typeid(T)));
  if (!v_h || !v_h.holder_constructed()) {
    throw py::type_error(TypeName(py::type::handle_of<T>()) +
                         " object is not initialized; create it with its "
                         "constructor");
  }
  return *v_h.template value_ptr<T>();
}

// How a member's parameter is taken from Python: integers through IntArg,
// everything else as it is.
template <typename T>
struct PyParam {
  using type = T;
  static T&& Get(T&& v) { return std::forward<T>(v); }
};
template <typename T>
  requires std::is_integral_v<T>
struct PyParam<T> {
  using type = IntArg<T>;
  static T Get(IntArg<T> v) { return v.value; }
};

// Binds a Reader member so that a call on an object that __init__ never
// initialized raises TypeError instead of touching garbage, and integer
// parameters convert as IntArg says.
template <typename C, typename R, typename... Args>
auto Checked(R (C::*method)(Args...)) {
  return [method](py::handle self, typename PyParam<Args>::type... args) -> R {
    return (Constructed<C>(self).*method)(
        PyParam<Args>::Get(
            std::forward<typename PyParam<Args>::type>(args))...);
  };
}
template <typename C, typename R, typename... Args>
auto Checked(R (C::*method)(Args...) const) {
  return [method](py::handle self, typename PyParam<Args>::type... args) -> R {
    return (Constructed<C>(self).*method)(
        PyParam<Args>::Get(
            std::forward<typename PyParam<Args>::type>(args))...);
  };
}

}  // namespace creader_binding

#endif  // CREADER_BINDING_BOUND_METHODS_H_
