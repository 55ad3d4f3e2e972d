// What the two fragment streams (fragment_stream.hpp, async_fragment_stream.hpp) share: their
// attributes and the making of their classes. `Stream` offers result() (a borrowed object) and
// events() (the run's RunEvents).
#pragma once

#include "py.hpp"
#include "runtime/run_handle.hpp"

namespace orvane::py {

template <typename Stream>
struct StreamMembers {
  static Stream& of(PyObject* self) { return Object<Stream>::from(self)->value(); }

  static PyObject* result(PyObject* self, void*) {
    return entry([&] { return Ref::borrow(of(self).result()).release(); });
  }
  // For tests of back-pressure: the fragments the run holds for the stream, and whether the run
  // waits for the stream to take them.
  static PyObject* buffered(PyObject* self, void*) {
    return entry([&] { return PyLong_FromSize_t(of(self).events().buffered()); });
  }
  static PyObject* held_back(PyObject* self, void*) {
    return entry([&] { return PyBool_FromLong(of(self).events().held_back() ? 1 : 0); });
  }

  static inline PyGetSetDef table[] = {
      {"result", result, nullptr,
       "The run's final text once the stream has ended; None before, and after a failure or an early exit.",
       nullptr},
      {"_buffered", buffered, nullptr, nullptr, nullptr},
      {"_held_back", held_back, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
};

// A class made from `spec` on first use and kept for the process; NULL with an exception set
// when it cannot be made (the next call tries again).
inline PyTypeObject* stream_class(PyType_Spec& spec, PyTypeObject*& made) {
  if (made == nullptr) made = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return made;
}

}  // namespace orvane::py
