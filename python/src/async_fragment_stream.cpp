// AsyncFragmentStream (async_fragment_stream.hpp).
#include "async_fragment_stream.hpp"

#include <deque>
#include <string>
#include <utility>

#include "stream_members.hpp"

namespace orvane::py {
namespace {

constexpr const char* kAlreadyWaiting = "the stream is already waiting for its next fragment";

bool is_done(PyObject* future) {
  Ref done = Ref::steal(PyObject_CallMethod(future, "done", nullptr));
  return PyObject_IsTrue(done.get()) == 1;
}

void set_result(PyObject* future, PyObject* value) {
  Ref::steal(PyObject_CallMethod(future, "set_result", "O", value));
}

// Sets the Python exception now pending (taken) as the future's exception.
void set_pending_exception(PyObject* future) {
  PyObject* raised = PyErr_GetRaisedException();
  PyObject* set = PyObject_CallMethod(future, "set_exception", "O", raised);
  Py_DECREF(raised);
  Ref::steal(set);
}

void set_stop(PyObject* future) {
  PyErr_SetNone(PyExc_StopAsyncIteration);
  set_pending_exception(future);
}

class AsyncFragmentStream {
 public:
  AsyncFragmentStream(PyObject* loop, std::shared_ptr<RunEvents> events, SettleRun settle,
                      std::shared_ptr<CallerLoop> caller_loop)
      : loop_(Ref::borrow(loop)),
        events_(std::move(events)),
        settle_(std::move(settle)),
        caller_loop_(std::move(caller_loop)) {
    watch_ = watch_run(loop, *events_, [this] { on_ready(); });
  }
  AsyncFragmentStream(const AsyncFragmentStream&) = delete;
  AsyncFragmentStream& operator=(const AsyncFragmentStream&) = delete;
  // Dropped with the interpreter lock held, perhaps while an exception is being raised: that one
  // is kept, and a failure to let go of the loop's eventfd is reported as unraisable.
  ~AsyncFragmentStream() {
    PyObject* raised = PyErr_GetRaisedException();
    try {
      close();
    } catch (...) {
      set_error_from_current_exception();
      PyErr_WriteUnraisable(nullptr);
    }
    PyErr_SetRaisedException(raised);
  }

  // The awaitable of __anext__: a Future, settled at once when something is ready.
  Ref next(PyObject* self) {
    if (waiting_ && !is_done(waiting_.get())) raise(PyExc_RuntimeError, kAlreadyWaiting);
    Ref future = Ref::steal(PyObject_CallMethod(loop_.get(), "create_future", nullptr));
    if (settle_next(future.get())) return future;
    // Cancelling the awaiting task cancels this future, and with it the run.
    Ref on_done = Ref::steal(PyCFunction_New(&on_waiting_done_def, self));
    Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", on_done.get()));
    waiting_ = Ref::borrow(future.get());
    return future;
  }

  // Cancels a run that has not ended; a pending __anext__ ends the iteration.
  void close() {
    if (state_ == State::Running && !end_seen_) {
      events_->cancel();
      if (caller_loop_) caller_loop_->cancel();
    }
    if (state_ == State::Running) state_ = State::Closed;
    ready_.clear();
    if (watch_) unwatch_run(std::exchange(watch_, nullptr));
    if (waiting_) {
      Ref waiting = std::move(waiting_);
      if (!is_done(waiting.get())) set_stop(waiting.get());
    }
  }

  // aclose(): closes at once; the awaitable returned is done already.
  Ref aclose() {
    close();
    Ref done = Ref::steal(PyObject_CallMethod(loop_.get(), "create_future", nullptr));
    set_result(done.get(), Py_None);
    return done;
  }

  PyObject* result() const { return result_ ? result_.get() : Py_None; }
  const RunEvents& events() const { return *events_; }

 private:
  enum class State { Running, Finished, Closed };

  static PyObject* on_waiting_done(PyObject* self, PyObject* future);
  static inline PyMethodDef on_waiting_done_def = {"_on_next_done", on_waiting_done, METH_O, nullptr};

  // Settles `future` with the next fragment, the end, or the run's error, if one is ready.
  bool settle_next(PyObject* future) {
    if (ready_.empty() && state_ == State::Running && !end_seen_) {
      RunEvents::Batch batch = events_->take();
      for (std::string& fragment : batch.fragments) ready_.push_back(std::move(fragment));
      end_seen_ = batch.finished;
    }
    if (!ready_.empty()) {
      Ref text = text_object(ready_.front());
      ready_.pop_front();
      set_result(future, text.get());
      return true;
    }
    if (state_ == State::Running && end_seen_) {
      state_ = State::Finished;
      if (watch_) unwatch_run(std::exchange(watch_, nullptr));
      try {
        result_ = settle_();
      } catch (...) {
        set_error_from_current_exception();
        set_pending_exception(future);
        return true;
      }
    }
    if (state_ != State::Running) {
      set_stop(future);
      return true;
    }
    return false;
  }

  // On the loop's thread when the run may have something: settles a waiting __anext__.
  void on_ready() {
    try {
      if (!waiting_ || is_done(waiting_.get())) return;
      if (settle_next(waiting_.get())) waiting_ = Ref();
    } catch (...) {
      set_error_from_current_exception();
      PyErr_WriteUnraisable(nullptr);
    }
  }

  Ref loop_;
  std::shared_ptr<RunEvents> events_;
  SettleRun settle_;
  std::shared_ptr<CallerLoop> caller_loop_;  // may be null
  std::shared_ptr<PendingRun> watch_;
  std::deque<std::string> ready_;  // taken from the run, not yet handed over
  State state_ = State::Running;
  bool end_seen_ = false;  // the run has ended; its value is read once `ready_` is empty
  Ref result_;
  Ref waiting_;  // the Future of a pending __anext__
};

using StreamObject = Object<AsyncFragmentStream>;

AsyncFragmentStream& stream_of(PyObject* self) { return StreamMembers<AsyncFragmentStream>::of(self); }

PyObject* AsyncFragmentStream::on_waiting_done(PyObject* self, PyObject* future) {
  return entry([&] {
    Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
    if (PyObject_IsTrue(cancelled.get()) == 1) {
      AsyncFragmentStream& stream = stream_of(self);
      if (stream.waiting_.get() == future) stream.waiting_ = Ref();
      stream.close();
    }
    Py_RETURN_NONE;
  });
}

PyObject* stream_aiter(PyObject* self) { return Ref::borrow(self).release(); }

PyObject* stream_anext(PyObject* self) {
  return entry([&] { return stream_of(self).next(self).release(); });
}

PyObject* stream_aclose(PyObject* self, PyObject*) {
  return entry([&] { return stream_of(self).aclose().release(); });
}

PyMethodDef stream_methods[] = {
    {"aclose", stream_aclose, METH_NOARGS,
     "aclose($self)\n--\n\nCancels the run unless it has ended; the stream then yields nothing more."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(StreamObject::dealloc)},
    {Py_am_aiter, reinterpret_cast<void*>(stream_aiter)},
    {Py_am_anext, reinterpret_cast<void*>(stream_anext)},
    {Py_tp_methods, stream_methods},
    {Py_tp_getset, StreamMembers<AsyncFragmentStream>::table},
    {0, nullptr},
};

PyType_Spec stream_spec = {
    "_orvane.AsyncFragmentStream", sizeof(StreamObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, stream_slots};

}  // namespace

PyTypeObject* async_fragment_stream_type() {
  static PyTypeObject* type = nullptr;
  return stream_class(stream_spec, type);
}

Ref async_fragment_stream(PyObject* loop, std::shared_ptr<RunEvents> events, SettleRun settle,
                          std::shared_ptr<CallerLoop> caller_loop) {
  PyTypeObject* type = async_fragment_stream_type();
  if (type == nullptr) throw ErrorAlreadySet{};
  return StreamObject::create(type, loop, std::move(events), std::move(settle), std::move(caller_loop));
}

}  // namespace orvane::py
