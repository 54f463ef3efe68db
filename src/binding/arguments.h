// The conversions of the binding's arguments: integers through __index__
// within a type's range, byte strings from bytes, bytearray or str. Both
// the pybind11 casters (IntArg, ByteArg) and the hand-written methods use
// the same two functions, so every entry point refuses the same objects.
#ifndef CREADER_BINDING_ARGUMENTS_H_
#define CREADER_BINDING_ARGUMENTS_H_

#include <Python.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <pybind11/pybind11.h>

namespace creader_binding {

namespace py = pybind11;

// A byte string argument: bytes and bytearray as they are, str as UTF-8.
// Anything else (memoryview included) fails conversion with TypeError. The
// container is what the callee needs, so the bytes are copied exactly once.
template <typename Container>
struct ByteArg {
  Container bytes;
};
using ByteString = ByteArg<std::string>;
using ByteVector = ByteArg<std::vector<uint8_t>>;

// An integer argument: an int, or an object with __index__ (a NumPy integer,
// say), within T's range. Anything else (a bool, a float, a Decimal, a
// Fraction) fails conversion with TypeError, never truncated through
// __int__.
template <typename T>
struct IntArg {
  T value;
};

// The one conversion of integer arguments: an int or an object with
// __index__ (a NumPy integer, say), within [lo, hi]. Anything else (a bool,
// a float, a Decimal, a value out of range) is refused, never truncated
// through __int__: false, with a TypeError naming `what` set, or with no error set
// when `what` is null (a pybind11 caster, which raises its own).
bool IndexInRange(PyObject* obj, const char* what, long long lo,
                  unsigned long long hi, long long* signed_out,
                  unsigned long long* unsigned_out);

// The one conversion of byte-string arguments: bytes and bytearray as they
// are, str as UTF-8 (the bytes stay owned by `obj`). Anything else, a
// memoryview included, is refused: false with a TypeError naming `what` set
// (a str with no UTF-8 form: a UnicodeEncodeError), or with no error set
// when `what` is null.
bool ByteView(PyObject* obj, const char* what, std::string_view* out);

}  // namespace creader_binding

namespace pybind11::detail {

template <typename Container>
struct type_caster<creader_binding::ByteArg<Container>> {
  PYBIND11_TYPE_CASTER(creader_binding::ByteArg<Container>, const_name("str"));

  bool load(handle src, bool /*convert*/) {
    std::string_view view;
    if (!src || !creader_binding::ByteView(src.ptr(), nullptr, &view)) {
      return false;
    }
    const auto* first =
        reinterpret_cast<const typename Container::value_type*>(view.data());
    value.bytes.assign(first, first + view.size());
    return true;
  }
};

template <typename T>
struct type_caster<creader_binding::IntArg<T>> {
  PYBIND11_TYPE_CASTER(creader_binding::IntArg<T>, const_name("int"));

  bool load(handle src, bool /*convert*/) {
    long long as_signed = 0;
    unsigned long long as_unsigned = 0;
    if (!src || !creader_binding::IndexInRange(
                    src.ptr(), nullptr, std::numeric_limits<T>::min(),
                    std::numeric_limits<T>::max(), &as_signed, &as_unsigned)) {
      return false;
    }
    value.value = std::is_signed_v<T> ? static_cast<T>(as_signed)
                                      : static_cast<T>(as_unsigned);
    return true;
  }

  // For the defaults shown in signatures.
  static handle cast(creader_binding::IntArg<T> src,
                     return_value_policy policy, handle parent) {
    return make_caster<T>::cast(src.value, policy, parent);
  }
};

}  // namespace pybind11::detail

#endif  // CREADER_BINDING_ARGUMENTS_H_
