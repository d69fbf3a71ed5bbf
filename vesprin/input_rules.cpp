#include "vesprin/input_rules.hpp"

#include <filesystem>
#include <stdexcept>

namespace tarvex::vesprin {
void require_regular_file(const std::string &path, const std::string &not_found_message) {
  // The throwing overload: a missing entry is a plain "false", anything else (permissions, a
  // path too long) is the file system's own error.
  if (!std::filesystem::is_regular_file(std::filesystem::path(path)))
    throw std::invalid_argument(not_found_message);
}

bool all_finite_and_positive(const Eigen::Vector3d &values) {
  // NaN fails "> 0", and so does -0.
  return values.allFinite() && (values.array() > 0.0).all();
}

} // namespace tarvex::vesprin
