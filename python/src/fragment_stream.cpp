// FragmentStream (fragment_stream.hpp).
#include "fragment_stream.hpp"

#include <deque>
#include <string>
#include <utility>

#include "run_wait.hpp"
#include "stream_members.hpp"

namespace orvane::py {
namespace {

class FragmentStream {
 public:
  FragmentStream(std::shared_ptr<RunEvents> events, SettleRun settle)
      : events_(std::move(events)), settle_(std::move(settle)) {}
  FragmentStream(const FragmentStream&) = delete;
  FragmentStream& operator=(const FragmentStream&) = delete;
  ~FragmentStream() { close(); }

  // The next fragment, or an empty Ref once the stream is over; throws the run's error.
  // Called with the interpreter lock held, which the wait lets go. Another thread may close the
  // stream meanwhile: everything is looked at again once the lock is back.
  Ref next() {
    while (true) {
      if (!ready_.empty()) {
        Ref text = text_object(ready_.front());
        ready_.pop_front();
        return text;
      }
      if (state_ != State::Running) return Ref();
      if (end_seen_) {
        state_ = State::Finished;
        result_ = settle_();
        return Ref();
      }
      RunEvents::Batch batch;
      try {
        batch = wait_for_batch(*events_);
      } catch (...) {
        state_ = State::Closed;  // the run was cancelled
        ready_.clear();
        throw;
      }
      if (state_ != State::Running) continue;  // closed while this thread waited
      for (std::string& fragment : batch.fragments) ready_.push_back(std::move(fragment));
      end_seen_ = batch.finished;
    }
  }

  // Cancels a run that has not ended; what it had not yet handed over is dropped.
  void close() {
    if (state_ == State::Running && !end_seen_) events_->cancel();
    if (state_ == State::Running) state_ = State::Closed;
    ready_.clear();
  }

  PyObject* result() const { return result_ ? result_.get() : Py_None; }
  const RunEvents& events() const { return *events_; }

 private:
  enum class State { Running, Finished, Closed };

  std::shared_ptr<RunEvents> events_;
  SettleRun settle_;
  std::deque<std::string> ready_;  // taken from the run, not yet handed over
  State state_ = State::Running;
  bool end_seen_ = false;  // the run has ended; its value is read once `ready_` is empty
  Ref result_;
};

using StreamObject = Object<FragmentStream>;

FragmentStream& stream_of(PyObject* self) { return StreamMembers<FragmentStream>::of(self); }

PyObject* stream_iter(PyObject* self) { return Ref::borrow(self).release(); }

PyObject* stream_next(PyObject* self) {
  return entry([&] { return stream_of(self).next().release(); });
}

PyObject* stream_close(PyObject* self, PyObject*) {
  return entry([&] {
    stream_of(self).close();
    Py_RETURN_NONE;
  });
}

PyObject* stream_enter(PyObject* self, PyObject*) { return Ref::borrow(self).release(); }

PyObject* stream_exit(PyObject* self, PyObject*) {
  return entry([&] {
    stream_of(self).close();
    Py_RETURN_NONE;
  });
}

PyMethodDef stream_methods[] = {
    {"close", stream_close, METH_NOARGS,
     "close($self)\n--\n\nCancels the run unless it has ended; the stream then yields nothing more."},
    {"__enter__", stream_enter, METH_NOARGS, nullptr},
    {"__exit__", stream_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(StreamObject::dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(stream_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(stream_next)},
    {Py_tp_methods, stream_methods},
    {Py_tp_getset, StreamMembers<FragmentStream>::table},
    {0, nullptr},
};

PyType_Spec stream_spec = {
    "_orvane.FragmentStream", sizeof(StreamObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, stream_slots};

}  // namespace

PyTypeObject* fragment_stream_type() {
  static PyTypeObject* type = nullptr;
  return stream_class(stream_spec, type);
}

Ref fragment_stream(std::shared_ptr<RunEvents> events, SettleRun settle) {
  PyTypeObject* type = fragment_stream_type();
  if (type == nullptr) throw ErrorAlreadySet{};
  return StreamObject::create(type, std::move(events), std::move(settle));
}

}  // namespace orvane::py
