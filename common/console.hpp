#pragma once

// Console lines of the native code (verbose IK lines, the Epson client's notices and failures).
// They go to the process's standard output or error directly, not through Python's sys.stdout,
// and are flushed at once so that they interleave correctly with what Python prints.

#include <cstdio>
#include <string_view>

namespace tarvex {

// Writes `text` and a line end as one locked unit. The lock is the C stream's own (flockfile),
// which every module and thread of the process shares, so lines from different threads and
// different extension modules never mix.
inline void write_console_line(std::FILE *stream, std::string_view text) {
  flockfile(stream);
  fwrite_unlocked(text.data(), 1, text.size(), stream);
  fputc_unlocked('\n', stream);
  fflush_unlocked(stream);
  funlockfile(stream);
}

inline void print_line(std::string_view text) { write_console_line(stdout, text); }
inline void print_error_line(std::string_view text) { write_console_line(stderr, text); }

} // namespace tarvex
