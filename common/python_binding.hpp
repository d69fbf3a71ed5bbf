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
#include <memory>
#include <thread>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

static_assert(PYBIND11_VERSION_MAJOR == 3 && PYBIND11_VERSION_MINOR == 1,
              "all toolkit modules must be built with the same pybind11 (3.1)");

namespace tarvex::python {

// Where a thread that the finalising interpreter is ending (it unwinds the thread's stack as the
// thread takes the interpreter lock back) cannot let that unwind go on: the thread has nothing
// left to do, and a daemon thread does not hold up the end of the process.
[[noreturn]] inline void sleep_until_the_process_ends() {
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(1));
}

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
      // one unwinding by starting another calls std::terminate.
      sleep_until_the_process_ends();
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

// Shares `owner` with Python for an object whose destructor may wait (joins a thread, waits for a
// controller's reply): when the last Python reference goes, the thread that drops it lets go of
// `owner` with the interpreter lock released, so other Python threads go on meanwhile. Used in
// place of pybind11's release_gil_before_calling_cpp_dtor, which takes the lock back inside a
// pybind11 error scope: when the interpreter ends a daemon thread there at exit, the unwind runs
// the scope's end, which restores the error state through the current thread state, and crashes
// the process when there is none. A deleter runs where no exception may leave (shared_ptr's
// release is noexcept), so that unwind ends here instead.
template <typename T> std::shared_ptr<T> released_at_end(std::shared_ptr<T> owner) {
  T *object = owner.get();
  return std::shared_ptr<T>(object, [owner = std::move(owner)](T *) mutable noexcept {
    // A thread without the interpreter lock (a C++ owner letting go) has nothing to release.
    if (!PyGILState_Check()) {
      owner.reset();
      return;
    }
    PyThreadState *thread_state = PyEval_SaveThread();
    owner.reset();
    try {
      PyEval_RestoreThread(thread_state);
    } catch (...) { // only the forced unwind leaves PyEval_RestoreThread
      sleep_until_the_process_ends();
    }
  });
}

} // namespace tarvex::python
