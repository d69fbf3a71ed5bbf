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

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

static_assert(PYBIND11_VERSION_MAJOR == 3 && PYBIND11_VERSION_MINOR == 1,
              "all toolkit modules must be built with the same pybind11 (3.1)");

namespace tarvex::python {

// Runs a call with the interpreter lock released; arguments are converted before and the result
// after, both with the lock held.
using release_gil = pybind11::call_guard<pybind11::gil_scoped_release>;

// Takes `lock` (made with std::defer_lock) from a call that holds the interpreter lock and keeps
// it. A lock that another thread holds while it runs without the interpreter lock (a solve, a
// query) is waited for with the interpreter lock released, so other Python threads go on; it
// never deadlocks, as long as no one waits for that lock while holding the interpreter lock.
template <typename Lock> void lock_releasing_gil(Lock &lock) {
  if (lock.try_lock())
    return;
  pybind11::gil_scoped_release release;
  lock.lock();
}

} // namespace tarvex::python
