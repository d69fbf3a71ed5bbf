#pragma once

// Input checks shared by every subsystem. Each caller passes its own message text or prefix, so
// a refusal names the method that refused and every subsystem keeps its own wording; what is
// shared is the test itself and the exception it raises (std::invalid_argument, which the
// modules turn into ValueError).

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tarvex {

// Throws std::invalid_argument unless every entry of an Eigen vector or matrix is finite (no NaN,
// no infinity). `message` is the text, or a callable that builds it: queries on the hot path pass
// a callable (or a literal), so that nothing is allocated when the values pass.
template <typename EigenValues, typename Message>
void require_finite(const EigenValues &values, Message &&message) {
  if (values.allFinite())
    return;
  if constexpr (std::is_invocable_v<Message>)
    throw std::invalid_argument(message());
  else
    throw std::invalid_argument(std::forward<Message>(message));
}

// Throws std::invalid_argument(make_message()) when `actual` differs from `expected`; the text is
// built only on failure, so the check costs nothing on the hot path.
template <typename MakeMessage>
void require_size(std::ptrdiff_t actual, std::ptrdiff_t expected, MakeMessage &&make_message) {
  if (actual != expected)
    throw std::invalid_argument(make_message());
}

// The common wording: "<prefix>expected <expected> <what>, got <actual>."
inline void require_size(std::ptrdiff_t actual, std::ptrdiff_t expected, const std::string &prefix,
                         std::string_view what) {
  require_size(actual, expected, [&] {
    return prefix + "expected " + std::to_string(expected) + " " + std::string(what) + ", got " +
           std::to_string(actual) + ".";
  });
}

// Paths and host names go into C APIs that read up to the first NUL: "file.urdf\0junk" would
// open file.urdf. Refuses a text with an embedded NUL character:
// "<prefix><what> must not contain a NUL character."
inline void require_no_nul(std::string_view text, const std::string &prefix,
                           std::string_view what) {
  if (text.find('\0') != std::string_view::npos)
    throw std::invalid_argument(prefix + std::string(what) + " must not contain a NUL character.");
}

} // namespace tarvex
