#include "vesprin/input_rules.hpp"

#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace tarvex::vesprin {
pinocchio::SE3 se3_from_homogeneous(const Eigen::Matrix4d &matrix, const std::string &label) {
  if (!matrix.allFinite())
    throw std::invalid_argument(label + " must contain only finite values.");

  const Eigen::RowVector4d bottom_row = matrix.row(3);
  // isApprox is relative: |a - b|^2 <= eps^2 * min(|a|^2, |b|^2).
  if (!bottom_row.isApprox(Eigen::RowVector4d(0.0, 0.0, 0.0, 1.0), 1e-9))
    throw std::invalid_argument(label + " must be a homogeneous 4x4 transform.");

  const Eigen::Matrix3d rotation = matrix.topLeftCorner<3, 3>();
  const Eigen::Matrix3d gram = rotation.transpose() * rotation;
  // The Gram test alone passes reflections; the determinant test rules them out.
  if (!gram.isApprox(Eigen::Matrix3d::Identity(), 1e-7) ||
      std::abs(rotation.determinant() - 1.0) > 1e-7)
    throw std::invalid_argument(label + " rotation must be orthonormal.");

  return pinocchio::SE3(rotation, Eigen::Vector3d(matrix.topRightCorner<3, 1>()));
}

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
