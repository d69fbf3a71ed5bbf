#pragma once

// What every binding file includes: module start-up, the type casters and the GIL guard.
//
// Module start-up is pybind11's PYBIND11_MODULE, used unchanged by all seven modules: it checks
// that the running interpreter is the one the module was compiled for ("Python version mismatch:
// module was compiled for Python %s, but the interpreter version is incompatible: %s."), creates
// the module in two phases (PEP 489 init entry plus exec slot), and turns a Python error raised
// while the module defines itself into ImportError "initialization failed" with that error as its
// cause, and any other exception into ImportError carrying the exception's message.
//
// The modules exchange objects through pybind11's per-interpreter type registry, which only
// matches modules built with the same pybind11 internals; the build pins one version for all.

#include <chrono>
#include <exception>
#include <thread>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

static_assert(PYBIND11_VERSION_MAJOR == 3 && PYBIND11_VERSION_MINOR == 1,
              "all toolkit modules must be built with the same pybind11 (3.1)");

namespace tarvex::python {

// Releases the interpreter lock for its lifetime and takes it back at its end: the only way the
// binding files release the lock (never pybind11::gil_scoped_release). While the interpreter
// finalises, CPython 3.11 ends a daemon thread that takes the lock back with pthread_exit, which
// unwinds the thread's stack (a forced unwind). pybind11's guard takes the lock back in a noexcept
// destructor, so that unwind reaches std::terminate and the process aborts at exit whenever a
// daemon thread is inside a call. This destructor lets the unwind go on to pybind11's dispatcher,
// which rethrows it, and the thread ends quietly. (pybind11's guard does nothing else these calls
// need: they come from Python threads, and the module's import has set up pybind11's state.)
class InterpreterLockRelease {
public:
  InterpreterLockRelease()
      : exceptions_in_flight_(std::uncaught_exceptions()), thread_state_(PyEval_SaveThread()) {}
  InterpreterLockRelease(const InterpreterLockRelease &) = delete;
  InterpreterLockRelease &operator=(const InterpreterLockRelease &) = delete;

  ~InterpreterLockRelease() noexcept(false) {
    try {
      PyEval_RestoreThread(thread_state_);
    } catch (...) { // only the forced unwind leaves PyEval_RestoreThread
      if (std::uncaught_exceptions() == exceptions_in_flight_)
        throw;
      // The call's own exception is already unwinding this stack, and a destructor that ends
      // one unwinding by starting another calls std::terminate. The interpreter has ended this
      // thread's Python work either way: it sleeps until the process ends (a daemon thread does
      // not hold that up).
      for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }

private:
  int exceptions_in_flight_;
  PyThreadState *thread_state_;
};

// Runs a call with the interpreter lock released; arguments are converted before and the result
// after, both with the lock held.
using release_gil = pybind11::call_guard<InterpreterLockRelease>;

// Takes `lock` (made with std::defer_lock) from a call that holds the interpreter lock and keeps
// it. A lock that another thread holds while it runs without the interpreter lock (a solve, a
// query) is waited for with the interpreter lock released, so other Python threads go on; it
// never deadlocks, as long as no one waits for that lock while holding the interpreter lock.
template <typename Lock> void lock_releasing_gil(Lock &lock) {
  if (lock.try_lock())
    return;
  InterpreterLockRelease released;
  lock.lock();
}

} // namespace tarvex::python
