// The thin layer between the binding and the CPython C API: owned references, interpreter-lock
// scopes, references released from threads without the lock, binding classes and the borrow
// tracking of their objects, argument parsing and conversions with CPython's messages, the panic
// exception, and the entry-point guard that turns every C++ exception into a Python exception
// (none may cross into the interpreter).
//
// Everything here expects the interpreter lock to be held unless a comment says otherwise.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::py {

// Thrown inside the binding once a Python exception has been set; the entry guard returns NULL.
struct ErrorAlreadySet {};

// Thrown for unrecoverable failures; the entry guard raises the panic exception with its text.
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sets `type` with `text` and throws ErrorAlreadySet.
[[noreturn]] void raise(PyObject* type, const std::string& text);
// Throws ErrorAlreadySet if a Python exception is set (for calls that signal failure that way).
void throw_if_error_set();

// -- references --------------------------------------------------------------------------------

// An owned (strong) reference. Must be dropped with the interpreter lock held.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference; throws ErrorAlreadySet when `object` is NULL (a failed call).
  static Ref steal(PyObject* object) {
    if (object == nullptr) throw ErrorAlreadySet{};
    return Ref(object);
  }
  // A new reference to a borrowed object (not NULL).
  static Ref borrow(PyObject* object) {
    Py_INCREF(object);
    return Ref(object);
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  // Hands the reference to the caller (for returning to the interpreter).
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// Drops a strong reference now when this thread holds the interpreter lock, otherwise queues it
// on the pending-release list. Callable from any thread.
void release_anywhere(PyObject* object);
// Drops the queued references. Needs the interpreter lock; every lock scope below calls it.
void drain_pending_releases();

// A strong reference that core objects keep (tool functions, callbacks) and may drop on any
// thread. Taking it needs the interpreter lock; dropping it does not.
class DetachedRef {
 public:
  explicit DetachedRef(PyObject* object) : object_(object) { Py_INCREF(object_); }
  DetachedRef(const DetachedRef&) = delete;
  DetachedRef& operator=(const DetachedRef&) = delete;
  ~DetachedRef() { release_anywhere(object_); }
  PyObject* get() const { return object_; }

 private:
  PyObject* object_;
};

// -- the interpreter lock ----------------------------------------------------------------------

// Releases the lock held by this thread for the scope (PyEval_SaveThread) and takes it back on
// exit, also while an exception unwinds.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() {
    PyEval_RestoreThread(state_);
    drain_pending_releases();
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Holds the lock for the scope from any thread, known to Python or not (PyGILState_Ensure).
class GilGuard {
 public:
  GilGuard() : state_(PyGILState_Ensure()) { drain_pending_releases(); }
  ~GilGuard() { PyGILState_Release(state_); }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
};

// -- borrow tracking ---------------------------------------------------------------------------

inline constexpr const char* kAlreadyBorrowed = "Already borrowed";
inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";

// Who is using a binding object right now: any number of shared users or one exclusive user.
// Changed only with the interpreter lock held, so it needs no synchronisation of its own.
class BorrowFlag {
 public:
  // RuntimeError "Already mutably borrowed" while an exclusive borrow is active.
  void acquire_shared() {
    if (state_ < 0) raise(PyExc_RuntimeError, kAlreadyMutablyBorrowed);
    ++state_;
  }
  // RuntimeError "Already borrowed" while any borrow is active.
  void acquire_exclusive() {
    if (state_ != 0) raise(PyExc_RuntimeError, kAlreadyBorrowed);
    state_ = -1;
  }
  void release_shared() { --state_; }
  void release_exclusive() { state_ = 0; }

 private:
  int64_t state_ = 0;  // > 0: shared users; -1: one exclusive user
};

// Holds one borrow of a flag for the scope: Acquire on entry (which may raise), Release on exit.
template <void (BorrowFlag::*Acquire)(), void (BorrowFlag::*Release)()>
class BorrowScope {
 public:
  explicit BorrowScope(BorrowFlag& flag) : flag_(flag) { (flag_.*Acquire)(); }
  ~BorrowScope() { (flag_.*Release)(); }
  BorrowScope(const BorrowScope&) = delete;
  BorrowScope& operator=(const BorrowScope&) = delete;

 private:
  BorrowFlag& flag_;
};

using SharedBorrow = BorrowScope<&BorrowFlag::acquire_shared, &BorrowFlag::release_shared>;
using ExclusiveBorrow = BorrowScope<&BorrowFlag::acquire_exclusive, &BorrowFlag::release_exclusive>;

// -- binding objects ---------------------------------------------------------------------------

// The memory of one binding object: the Python header, its borrow flag and the C++ value,
// constructed in place once the object is allocated.
template <typename T>
struct Object {
  PyObject_HEAD
  BorrowFlag borrow;
  bool constructed;
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }

  static Object* from(PyObject* self) { return reinterpret_cast<Object*>(self); }

  // Allocates an instance of `type` and constructs its value from `args`.
  template <typename... Args>
  static Ref create(PyTypeObject* type, Args&&... args) {
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    Object* object = from(self.get());
    new (&object->borrow) BorrowFlag();
    new (object->storage) T(std::forward<Args>(args)...);
    object->constructed = true;
    return self;
  }

  // tp_dealloc of the type.
  static void dealloc(PyObject* self) {
    Object* object = from(self);
    PyTypeObject* type = Py_TYPE(self);
    if (object->constructed) object->value().~T();
    type->tp_free(self);
    Py_DECREF(type);
  }
};

// One immutable binding class whose instances are Object<T>: its slots, its spec and the class
// object, created on first use and kept for the process. Defined once per class at namespace
// scope (CPython keeps pointers into it); constructing it calls no Python.
template <typename T>
class BindingClass {
 public:
  // `name` is "_orvane.<Class>"; `doc` (the text signature, or NULL for none), `construct`
  // (tp_new) and `methods` (or NULL for none) must outlive the process.
  BindingClass(const char* name, const char* doc, newfunc construct, PyMethodDef* methods) {
    size_t count = 0;
    if (doc != nullptr) slots_[count++] = {Py_tp_doc, const_cast<char*>(doc)};
    slots_[count++] = {Py_tp_new, reinterpret_cast<void*>(construct)};
    slots_[count++] = {Py_tp_dealloc, reinterpret_cast<void*>(Object<T>::dealloc)};
    if (methods != nullptr) slots_[count++] = {Py_tp_methods, methods};
    slots_[count] = {0, nullptr};
    spec_ = {name, sizeof(Object<T>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots_};
  }
  BindingClass(const BindingClass&) = delete;
  BindingClass& operator=(const BindingClass&) = delete;

  // The class object; NULL with an exception set when it cannot be created.
  PyTypeObject* type() {
    if (type_ == nullptr) type_ = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec_));
    return type_;
  }

 private:
  PyType_Slot slots_[5] = {};
  PyType_Spec spec_ = {};
  PyTypeObject* type_ = nullptr;
};

// True when `object` is an instance of `type` (or of a subtype).
inline bool is_instance(PyObject* object, PyTypeObject* type) {
  return PyType_IsSubtype(Py_TYPE(object), type) != 0;
}

// `value` itself when it is an instance of `type` (or of a subtype), for parameter `name`.
// Otherwise TypeError "argument '<name>': '<its type>' object cannot be converted to '<target>'".
// Throws ErrorAlreadySet when `type` is NULL (its creation failed).
PyObject* require_instance(PyObject* value, PyTypeObject* type, const char* name, std::string_view target);

// A function of any of CPython's calling conventions as the PyCFunction a PyMethodDef holds
// (METH_FASTCALL and friends are told apart by the flags beside it).
template <typename Function>
PyCFunction as_method(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// -- arguments ---------------------------------------------------------------------------------

// The arguments of one call matched to parameter names, positional or keyword, with CPython's
// messages for missing, surplus and repeated arguments. Slots hold borrowed references (NULL when
// not given) valid for the call.
class Arguments {
 public:
  // `function` is the name used in messages (for example "Agent.run"); the first `required`
  // names have no default.
  Arguments(const char* function, std::initializer_list<const char*> names, size_t required);

  // Vectorcall convention (METH_FASTCALL | METH_KEYWORDS).
  void parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  // Tuple and dictionary convention (tp_new).
  void parse(PyObject* args, PyObject* kwargs);

  // The argument for parameter `index`, or NULL when it was not given.
  PyObject* operator[](size_t index) const { return values_[index]; }
  // The argument, or NULL when it was not given or is None.
  PyObject* optional(size_t index) const {
    PyObject* value = values_[index];
    return value == Py_None ? nullptr : value;
  }
  const char* name(size_t index) const { return names_[index]; }

 private:
  void set_keyword(PyObject* key, PyObject* value);
  void check_count(Py_ssize_t nargs) const;
  void check_required() const;

  const char* function_;
  std::vector<const char*> names_;
  size_t required_;
  std::vector<PyObject*> values_;
};

// Conversions that name the parameter in their TypeError ("argument 'model': ...").
std::string to_text(PyObject* value, const char* name);
std::optional<std::string> to_optional_text(PyObject* value, const char* name);  // NULL/None: none
// A non-negative integer; OverflowError (from the conversion) for a negative one.
uint64_t to_unsigned(PyObject* value, const char* name);
std::optional<uint64_t> to_optional_unsigned(PyObject* value, const char* name);  // NULL/None: none
// A signed 64-bit integer.
int64_t to_signed(PyObject* value, const char* name);

// The UTF-8 text of a str object; throws ErrorAlreadySet when it has none (lone surrogates) or
// is not a str.
std::string utf8_of(PyObject* text);
// The same, or nothing (with the Python exception cleared) where utf8_of would throw.
std::optional<std::string> utf8_or_none(PyObject* text);
// str() and repr() of `object`, or `fallback` (with the Python exception cleared) when the call
// fails or its result has no UTF-8 text. Never leave a Python exception set.
std::string str_or(PyObject* object, std::string_view fallback);
std::string repr_or(PyObject* object, std::string_view fallback);
// A new str from UTF-8 bytes.
Ref text_object(std::string_view text);
// A new list holding one str per element of `items`: the UTF-8 text `text_of(element)`.
template <typename Items, typename TextOf = std::identity>
Ref text_list(const Items& items, TextOf text_of = {}) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
  Py_ssize_t index = 0;
  for (const auto& item : items) PyList_SET_ITEM(list.get(), index++, text_object(text_of(item)).release());
  return list;
}
// The qualified name of `type` as text (for messages).
std::string type_name(PyTypeObject* type);
// "'{type}' object cannot be converted to '{target}'", the conversion error text.
std::string conversion_error_text(PyObject* value, std::string_view target);

// -- exceptions --------------------------------------------------------------------------------

// The raised exception as text: its type's qualified name, ": " and str() of the value. Takes
// (and clears) the raised exception; an empty text when none is set.
std::string take_error_text();
// str() of an exception object, with a fixed text when str() itself fails.
std::string exception_message(PyObject* exception);

// The panic exception type (derived from BaseException); created once at module initialisation.
PyObject* panic_type();
// Creates the panic type if not done yet; NULL with an exception set on failure.
PyObject* ensure_panic_type();

// Sets the exception matching the C++ exception being handled (call inside a catch block).
void set_error_from_current_exception();

// Runs one entry point's body, draining pending releases first, and turns every C++ exception
// into a Python exception. `Failed` is the value that signals an exception to CPython.
template <typename Failed, typename Body>
auto guard_entry(Failed failed, Body&& body) noexcept -> decltype(body()) {
  drain_pending_releases();
  try {
    return body();
  } catch (...) {
    set_error_from_current_exception();
    return failed;
  }
}

template <typename Body>
PyObject* entry(Body&& body) noexcept {
  return guard_entry(static_cast<PyObject*>(nullptr), std::forward<Body>(body));
}

}  // namespace orvane::py
