#pragma once

// Checks of the collision scene's own inputs, whichever class takes them (the 4x4 transform
// rule, sizes and finiteness are the shared ones of common/). Each caller supplies its own
// message texts, so a failure names the method that refused the input.

#include <string>

#include <Eigen/Core>

namespace tarvex::vesprin {

// Throws std::invalid_argument(not_found_message) unless `path` names a regular file (symbolic
// links followed). Failures to read the status other than "no such entry" propagate as
// std::filesystem::filesystem_error.
void require_regular_file(const std::string &path, const std::string &not_found_message);

// Side lengths and scales: each value finite and strictly positive.
bool all_finite_and_positive(const Eigen::Vector3d &values);

} // namespace tarvex::vesprin
