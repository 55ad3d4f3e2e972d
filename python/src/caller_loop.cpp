// Awaiting tool coroutines on the caller's event loop (caller_loop.hpp).
#include "caller_loop.hpp"

namespace orvane::py {
namespace {

// Closes a coroutine that will never run, keeping the exception being raised.
void close_unstarted(PyObject* coroutine) {
  PyObject* raised = PyErr_GetRaisedException();
  PyObject* closed = PyObject_CallMethod(coroutine, "close", nullptr);
  if (closed == nullptr) PyErr_Clear();
  Py_XDECREF(closed);
  PyErr_SetRaisedException(raised);
}

}  // namespace

CallerLoop::CallerLoop(PyObject* loop) : loop_(loop), in_flight_(Ref::steal(PySet_New(nullptr)).get()) {}

PyObject* CallerLoop::await_coroutine(PyObject* coroutine) {
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  if (asyncio == nullptr) {
    close_unstarted(coroutine);
    return nullptr;
  }
  Ref module = Ref::steal(asyncio);
  if (cancelled_) {
    PyObject* cancelled_error = PyObject_GetAttrString(module.get(), "CancelledError");
    if (cancelled_error != nullptr) {
      PyErr_SetNone(cancelled_error);
      Py_DECREF(cancelled_error);
    }
    close_unstarted(coroutine);
    return nullptr;
  }
  PyObject* scheduled = PyObject_CallMethod(module.get(), "run_coroutine_threadsafe", "OO", coroutine, loop_.get());
  if (scheduled == nullptr) {
    close_unstarted(coroutine);  // the loop is closed: the coroutine never starts
    return nullptr;
  }
  Ref future = Ref::steal(scheduled);
  if (PySet_Add(in_flight_.get(), future.get()) != 0) return nullptr;
  if (cancelled_) {
    // cancel() ran while the coroutine was being handed over.
    PyObject* cancelled = PyObject_CallMethod(future.get(), "cancel", nullptr);
    if (cancelled == nullptr) PyErr_Clear();
    Py_XDECREF(cancelled);
  }
  // Future.result waits on a condition, which releases the interpreter lock.
  PyObject* result = PyObject_CallMethod(future.get(), "result", nullptr);
  PyObject* raised = PyErr_GetRaisedException();
  if (PySet_Discard(in_flight_.get(), future.get()) < 0) PyErr_Clear();
  PyErr_SetRaisedException(raised);
  return result;
}

void CallerLoop::cancel() {
  cancelled_ = true;
  Ref awaited = Ref::steal(PySequence_List(in_flight_.get()));
  for (Py_ssize_t index = 0; index < PyList_GET_SIZE(awaited.get()); ++index) {
    PyObject* cancelled = PyObject_CallMethod(PyList_GET_ITEM(awaited.get(), index), "cancel", nullptr);
    if (cancelled == nullptr) PyErr_Clear();
    Py_XDECREF(cancelled);
  }
}

}  // namespace orvane::py
