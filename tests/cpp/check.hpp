/*
 * Gives the C++ tests a process-wide failure counter: TARVEX_CHECK bumps it and prints the failing
 * expression, and finish() turns the count into main's exit status.
 */
#pragma once

// A minimal check for the C++ tests: report every failed condition, exit non-zero at the end.

#include <cstdlib>
#include <iostream>

namespace tarvex::test {

// The counter is a function-local static inside an inline function, so every translation unit that
// includes the header shares one counter.
inline int &failures() {
  static int count = 0;
  return count;
}

// A test's main returns this. Any failed check, even one, yields EXIT_FAILURE after the count is
// printed.
inline int finish() {
  if (failures() != 0)
    std::cerr << failures() << " check(s) failed\n";
  return failures() == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

} // namespace tarvex::test

// The do/while(false) wrapper makes the macro one statement that is still correct after an
// unbraced if. #condition prints the expression's source text, and a failure does not stop the
// test.
#define TARVEX_CHECK(condition)                                                                  \
  do {                                                                                           \
    if (!(condition)) {                                                                          \
      ++::tarvex::test::failures();                                                              \
      std::cerr << __FILE__ << ":" << __LINE__ << ": check failed: " #condition "\n";            \
    }                                                                                            \
  } while (false)
