#pragma once

// Checks that every input of the collision scene goes through, whichever class takes it. Each
// caller supplies its own message texts, so a failure names the method that refused the input.

#include <string>

#include <Eigen/Core>
#include <pinocchio/spatial/se3.hpp>

namespace tarvex::vesprin {

// A 4x4 homogeneous transform as a rigid transform. Refuses, in this order and with `label`
// followed by a fixed text: non-finite entries, a bottom row that is not (0, 0, 0, 1) to a
// relative 1e-9, and a rotation block that is not orthonormal with determinant 1 to 1e-7. The
// rotation is taken as given, not re-orthonormalised.
pinocchio::SE3 se3_from_homogeneous(const Eigen::Matrix4d &matrix, const std::string &label);

// Throws std::invalid_argument(not_found_message) unless `path` names a regular file (symbolic
// links followed). Failures to read the status other than "no such entry" propagate as
// std::filesystem::filesystem_error.
void require_regular_file(const std::string &path, const std::string &not_found_message);

// Side lengths and scales: each value finite and strictly positive.
bool all_finite_and_positive(const Eigen::Vector3d &values);

} // namespace tarvex::vesprin
