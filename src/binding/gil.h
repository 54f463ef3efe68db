// The binding's handling of the GIL and of the thread that runs Python's
// signal handlers.
#ifndef CREADER_BINDING_GIL_H_
#define CREADER_BINDING_GIL_H_

#include <Python.h>

#include <unistd.h>

namespace creader_binding {

// Releases the GIL for the scope's lifetime, like py::gil_scoped_release, but
// survives interpreter shutdown. When the interpreter finalizes, CPython 3.12
// ends a daemon thread that tries to take the GIL back by unwinding its stack
// (pthread_exit); the unwinding would pass through noexcept frames (this
// destructor, the holder's deleter) and end the whole process in
// std::terminate. Instead, the thread stops here for good, holding no lock,
// while the process exits with its own status. Every GIL release in this
// module goes through this class.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease() { Restore(state_); }

 private:
  static void Restore(PyThreadState* state) noexcept {
    try {
      PyEval_RestoreThread(state);
    } catch (...) {
      // PyEval_RestoreThread throws nothing of its own: this is the forced
      // unwinding of a daemon thread (the interpreter is finalizing). It is
      // caught without binding it, since it has no C++ object behind it.
      for (;;) pause();
    }
  }

  PyThreadState* state_;
};

// Whether the calling thread is the interpreter's main thread, the one that
// runs Python's signal handlers. REQUIRES: WatchMainThread has run.
bool OnMainThread();

// Notes the interpreter's main thread, now and in a forked child. Called
// once at import. REQUIRES: the GIL is held.
void WatchMainThread();

}  // namespace creader_binding

#endif  // CREADER_BINDING_GIL_H_
