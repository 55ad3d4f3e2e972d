// The non-template parts of the CPython layer (py.hpp): pending releases, argument parsing,
// conversions, exception texts and the mapping of C++ exceptions to Python ones.
#include "py.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include "runtime/per_process.hpp"
#include "util/text_template.hpp"

namespace orvane::py {
namespace {

constexpr const char* kPanicName = "_orvane.PanicException";
constexpr const char* kPanicDoc = "An unrecoverable failure inside the native engine.";
constexpr const char* kUnknownException = "unknown C++ exception";
constexpr const char* kErrorFlaggedWithoutException = "error flagged without a Python exception";
constexpr const char* kStrFailed = "<exception str() failed>";
constexpr const char* kUnknownTypeName = "?";
// Placeholders are filled in order by fill_template; for example the name "limit" and the text
// "bad value" give "argument 'limit': bad value".
constexpr const char* kArgumentPrefix = "argument '{}': {}";
constexpr const char* kConversionError = "'{}' object cannot be converted to '{}'";
// Placeholders in order are the function, the parameter count, the plural suffix, the given count
// and the verb; for two parameters and three given this reads "f() takes 2 positional arguments
// but 3 were given".
constexpr const char* kTooManyPositional = "{}() takes {} positional argument{} but {} {} given";
constexpr const char* kTooManyPositionalRange = "{}() takes from {} to {} positional arguments but {} {} given";
constexpr const char* kMissingArguments = "{}() missing {} required positional argument{}: {}";
constexpr const char* kUnexpectedKeyword = "{}() got an unexpected keyword argument '{}'";
constexpr const char* kMultipleValues = "{}() got multiple values for argument '{}'";
constexpr const char* kKeywordsMustBeStrings = "{}() keywords must be strings";

// Set by ensure_panic_type and kept for the process; while it is NULL,
// set_error_from_current_exception falls back to RuntimeError.
PyObject* panic_exception_type = nullptr;

// References dropped on threads that did not hold the interpreter lock.
struct PendingReleases {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  // Lets drain_pending_releases skip the mutex when nothing is queued; it is set after each push
  // and cleared during the swap, both under the mutex.
  std::atomic<bool> any{false};
};

// The list of this process: a forked child starts an empty one, since a thread of the parent may
// have held the list's lock at the fork.
PendingReleases& pending() {
  // Outlives every static destructor.
  static PerProcess<PendingReleases>* lists = std::make_unique<PerProcess<PendingReleases>>().release();
  return lists->get([] { return std::make_unique<PendingReleases>(); });
}

// True when this thread holds the interpreter lock: a thread's state is attached only then.
bool holds_interpreter_lock() {
  // Before initialisation no thread can hold the lock, so release_anywhere queues the reference
  // instead of decrementing it.
  if (!Py_IsInitialized()) return false;
#if PY_VERSION_HEX >= 0x030D0000
  // The unchecked getter returns NULL instead of failing when no thread state is attached;
  // versions before 3.13 only offer the underscored form.
  return PyThreadState_GetUnchecked() != nullptr;
#else
  return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

// Replaces a raised TypeError by one whose text names the argument; other exceptions stay.
[[noreturn]] void rethrow_naming_argument(const char* name) {
  // Takes the current exception and clears the indicator, so the branches below decide what stays
  // raised.
  PyObject* raised = PyErr_GetRaisedException();
  if (raised != nullptr && PyErr_GivenExceptionMatches(raised, PyExc_TypeError)) {
    std::string text = fill_template(kArgumentPrefix, {name, exception_message(raised)});
    PyErr_SetString(PyExc_TypeError, text.c_str());
    // The new TypeError is taken back out as an object so that the original can be attached as its
    // cause before it is raised again.
    PyObject* replacement = PyErr_GetRaisedException();
    PyException_SetCause(replacement, raised);  // steals `raised`
    PyErr_SetRaisedException(replacement);
  } else {
    // A non-TypeError is restored as it was; when nothing was raised the indicator stays clear,
    // and the entry guard then reports a SystemError.
    PyErr_SetRaisedException(raised);
  }
  throw ErrorAlreadySet{};
}

[[noreturn]] void raise_conversion(PyObject* value, const char* name, std::string_view target) {
  raise(PyExc_TypeError, fill_template(kArgumentPrefix, {name, conversion_error_text(value, target)}));
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    // For ["a", "b"] this gives "'a' and 'b'", and for ["a", "b", "c"] it gives "'a', 'b', and
    // 'c'"; one name gets no separator and an empty list gives "".
    if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    text += "'" + names[i] + "'";
  }
  return text;
}

}  // namespace

void raise(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw ErrorAlreadySet{};
}

void throw_if_error_set() {
  if (PyErr_Occurred() != nullptr) throw ErrorAlreadySet{};
}

// -- references --------------------------------------------------------------------------------

void release_anywhere(PyObject* object) {
  if (object == nullptr) return;
  // With the lock held the decrement happens at once and may run finalizers on this thread.
  if (holds_interpreter_lock()) {
    Py_DECREF(object);
    return;
  }
  // Without the lock the queue takes over this reference until a drain under the lock drops it.
  PendingReleases& list = pending();
  std::lock_guard lock(list.mutex);
  list.objects.push_back(object);
  list.any.store(true, std::memory_order_release);
}

void drain_pending_releases() {
  PendingReleases& list = pending();
  // The acquire load pairs with the release stores, so a true value makes the queued pointers
  // visible; a stale false only defers them to the next drain.
  if (!list.any.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(list.mutex);
    // The batch is swapped out under the mutex and dropped after unlocking, so other threads can
    // keep queueing while it is released; their entries wait for the next drain.
    objects.swap(list.objects);
    list.any.store(false, std::memory_order_release);
  }
  for (PyObject* object : objects) Py_DECREF(object);  // may run finalizers that queue more
}

PyObject* require_instance(PyObject* value, PyTypeObject* type, const char* name, std::string_view target) {
  // A NULL type means creating the class already failed with an exception set, so only that
  // exception is propagated.
  if (type == nullptr) throw ErrorAlreadySet{};
  if (!is_instance(value, type)) raise_conversion(value, name, target);
  return value;
}

// -- arguments ---------------------------------------------------------------------------------

Arguments::Arguments(const char* function, std::initializer_list<const char*> names, size_t required)
    : function_(function), names_(names), required_(required), values_(names.size(), nullptr) {}

void Arguments::check_count(Py_ssize_t nargs) const {
  size_t given = static_cast<size_t>(nargs);
  // Only surplus positionals are caught here; missing ones are reported by check_required after
  // keywords are placed.
  if (given <= names_.size()) return;
  std::string count = std::to_string(given);
  const char* verb = given == 1 ? "was" : "were";
  // When every parameter is required the fixed-count message is used; otherwise, for names a, b, c
  // with one required and four given, the text is "f() takes from 1 to 3 positional arguments but
  // 4 were given".
  if (required_ == names_.size()) {
    std::string most = std::to_string(names_.size());
    const char* plural = names_.size() == 1 ? "" : "s";
    raise(PyExc_TypeError, fill_template(kTooManyPositional, {function_, most, plural, count, verb}));
  }
  raise(PyExc_TypeError, fill_template(kTooManyPositionalRange, {function_, std::to_string(required_),
                                                         std::to_string(names_.size()), count, verb}));
}

void Arguments::set_keyword(PyObject* key, PyObject* value) {
  if (!PyUnicode_Check(key)) raise(PyExc_TypeError, fill_template(kKeywordsMustBeStrings, {function_}));
  for (size_t i = 0; i < names_.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(key, names_[i]) != 0) continue;
    // Positionals are stored before keywords, so f(1, a=2) with first parameter a reports multiple
    // values for 'a', as does a repeated keyword.
    if (values_[i] != nullptr) raise(PyExc_TypeError, fill_template(kMultipleValues, {function_, names_[i]}));
    values_[i] = value;
    return;
  }
  // Ref::steal throws ErrorAlreadySet if str() of the key fails.
  Ref shown = Ref::steal(PyObject_Str(key));
  raise(PyExc_TypeError, fill_template(kUnexpectedKeyword, {function_, utf8_of(shown.get())}));
}

void Arguments::check_required() const {
  std::vector<std::string> missing;
  // Only the first required_ slots are checked; defaulted parameters may stay NULL. With names a
  // and b both required and only b given, the text is "f() missing 1 required positional argument:
  // 'a'".
  for (size_t i = 0; i < required_; ++i) {
    if (values_[i] == nullptr) missing.emplace_back(names_[i]);
  }
  if (missing.empty()) return;
  raise(PyExc_TypeError, fill_template(kMissingArguments, {function_, std::to_string(missing.size()),
                                                   missing.size() == 1 ? "" : "s", quoted_list(missing)}));
}

void Arguments::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Strips the PY_VECTORCALL_ARGUMENTS_OFFSET bit that callers may set in nargs, leaving the real
  // positional count.
  nargs = PyVectorcall_NARGS(nargs);
  check_count(nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) values_[static_cast<size_t>(i)] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    // In this convention keyword values follow the positionals in args, in the order of the names
    // in kwnames.
    for (Py_ssize_t i = 0; i < count; ++i) set_keyword(PyTuple_GET_ITEM(kwnames, i), args[nargs + i]);
  }
  check_required();
}

void Arguments::parse(PyObject* args, PyObject* kwargs) {
  // A NULL tuple is treated as no positional arguments.
  Py_ssize_t nargs = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
  check_count(nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) values_[static_cast<size_t>(i)] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) set_keyword(key, value);
  }
  check_required();
}

// -- conversions -------------------------------------------------------------------------------

std::string to_text(PyObject* value, const char* name) {
  // PyUnicode_Check also accepts str subclasses.
  if (!PyUnicode_Check(value)) raise_conversion(value, name, "str");
  return utf8_of(value);
}

std::optional<std::string> to_optional_text(PyObject* value, const char* name) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  return to_text(value, name);
}

uint64_t to_unsigned(PyObject* value, const char* name) {
  // PyNumber_Index accepts int and objects with __index__ but rejects float with a TypeError,
  // which rethrow_naming_argument prefixes with the parameter name.
  PyObject* index = PyNumber_Index(value);
  if (index == nullptr) rethrow_naming_argument(name);
  Ref owned = Ref::steal(index);
  unsigned long long number = PyLong_AsUnsignedLongLong(index);
  // The all-ones value is also a valid result, so only a set exception marks failure; negative
  // values and values above 2^64-1 raise OverflowError here.
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw ErrorAlreadySet{};
  return number;
}

std::optional<uint64_t> to_optional_unsigned(PyObject* value, const char* name) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  return to_unsigned(value, name);
}

int64_t to_signed(PyObject* value, const char* name) {
  // A non-int goes through __index__ once; the recursive call then sees an int and takes the
  // direct path below.
  if (!PyLong_Check(value)) {
    PyObject* index = PyNumber_Index(value);
    if (index == nullptr) rethrow_naming_argument(name);
    Ref owned = Ref::steal(index);
    return to_signed(index, name);
  }
  long long number = PyLong_AsLongLong(value);
  // -1 is a valid result, so only a set exception marks an overflow.
  if (number == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
  return number;
}

std::string utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) throw ErrorAlreadySet{};
  // The explicit size keeps embedded NUL characters in the copy.
  return std::string(data, static_cast<size_t>(size));
}

std::optional<std::string> utf8_or_none(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(data, static_cast<size_t>(size));
}

namespace {

// The text of `shown`, a new reference from PyObject_Str or PyObject_Repr (NULL when it failed).
std::string shown_or(PyObject* shown, std::string_view fallback) {
  // NULL means str() or repr() raised; that exception is cleared so this never leaves one set.
  if (shown == nullptr) {
    PyErr_Clear();
    return std::string(fallback);
  }
  Ref owned = Ref::steal(shown);
  return utf8_or_none(shown).value_or(std::string(fallback));
}

}  // namespace

std::string str_or(PyObject* object, std::string_view fallback) { return shown_or(PyObject_Str(object), fallback); }

std::string repr_or(PyObject* object, std::string_view fallback) { return shown_or(PyObject_Repr(object), fallback); }

Ref text_object(std::string_view text) {
  // Ref::steal throws ErrorAlreadySet when the bytes are not valid UTF-8 and decoding raises.
  return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

std::string type_name(PyTypeObject* type) {
  // The qualified name has no module prefix, for example "Agent.Config" for a nested class.
  PyObject* name = PyType_GetQualName(type);
  if (name == nullptr) {
    PyErr_Clear();
    return kUnknownTypeName;
  }
  Ref owned = Ref::steal(name);
  return utf8_or_none(name).value_or(kUnknownTypeName);
}

std::string conversion_error_text(PyObject* value, std::string_view target) {
  // For the value 3 and the target "str" this gives "'int' object cannot be converted to 'str'".
  return fill_template(kConversionError, {type_name(Py_TYPE(value)), target});
}

// -- exceptions --------------------------------------------------------------------------------

std::string exception_message(PyObject* exception) { return str_or(exception, kStrFailed); }

std::string take_error_text() {
  PyObject* raised = PyErr_GetRaisedException();
  if (raised == nullptr) return "";
  Ref owned = Ref::steal(raised);
  // A raised ValueError("bad") becomes "ValueError: bad"; `owned` drops the exception after
  // formatting.
  return type_name(Py_TYPE(raised)) + ": " + exception_message(raised);
}

PyObject* panic_type() { return panic_exception_type; }

PyObject* ensure_panic_type() {
  if (panic_exception_type == nullptr) {
    // Deriving from BaseException keeps `except Exception` from catching panics; if creation fails
    // the pointer stays NULL and a later call tries again.
    panic_exception_type = PyErr_NewExceptionWithDoc(kPanicName, kPanicDoc, PyExc_BaseException, nullptr);
  }
  return panic_exception_type;
}

void set_error_from_current_exception() {
  auto set_panic = [](const char* text) {
    PyObject* type = panic_exception_type != nullptr ? panic_exception_type : PyExc_RuntimeError;
    PyErr_SetString(type, text);
  };
  try {
    // Rethrowing the in-flight exception lets the handlers below pick a Python exception by its
    // C++ type, so this must run inside a catch block.
    throw;
  } catch (const ErrorAlreadySet&) {
    // Returning NULL to CPython without an exception set is itself an error, so a SystemError is
    // set in its place.
    if (PyErr_Occurred() == nullptr) PyErr_SetString(PyExc_SystemError, kErrorFlaggedWithoutException);
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so it must be caught before the next handler to
    // become MemoryError rather than a panic.
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    // Panic and every other std::exception raise the panic type with what() as the message.
    set_panic(error.what());
  } catch (...) {
    set_panic(kUnknownException);
  }
}

}  // namespace orvane::py
