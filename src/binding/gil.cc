#include "gil.h"

#include <pthread.h>

#include <pybind11/pybind11.h>

namespace creader_binding {

namespace py = pybind11;

namespace {

// The ident of the thread that runs Python's signal handlers: the
// interpreter's main thread, as `threading` names it at import. A fork makes
// the forking thread the child's main thread, here as in CPython.
unsigned long g_main_thread_ident = 0;  // GIL held, or the forked child alone

}  // namespace

bool OnMainThread() {
  return PyThread_get_thread_ident() == g_main_thread_ident;
}

void WatchMainThread() {
  g_main_thread_ident = py::module_::import("threading")
                            .attr("main_thread")()
                            .attr("ident")
                            .cast<unsigned long>();
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr,
                   [] { g_main_thread_ident = PyThread_get_thread_ident(); });
    return true;
  }();
  (void)registered;
}

}  // namespace creader_binding
