#pragma once

// The one rule for turning a 4x4 homogeneous matrix into a Pinocchio rigid transform.
//
// Two callers, two depths: the kinematic model and the IK solvers take the rotation block as
// given (their poses come from forward kinematics or from the caller's own maths), while the
// collision scene refuses anything that is not a proper rigid transform before it stores it.

#include <cmath>
#include <stdexcept>
#include <string>

#include <Eigen/Core>
#include <Eigen/LU>
#include <pinocchio/spatial/se3.hpp>

namespace tarvex {

// Rotation from the top-left 3x3 block, translation from the last column; the bottom row is
// ignored and the rotation is not re-orthonormalised.
inline pinocchio::SE3 se3_from_matrix(const Eigen::Matrix4d &matrix) {
  return pinocchio::SE3(Eigen::Matrix3d(matrix.topLeftCorner<3, 3>()),
                        Eigen::Vector3d(matrix.topRightCorner<3, 1>()));
}

// As se3_from_matrix, after refusing, in this order and with `label` followed by a fixed text:
// non-finite entries, a bottom row that is not (0, 0, 0, 1) to a relative 1e-9, and a rotation
// block that is not orthonormal with determinant 1 to 1e-7.
inline pinocchio::SE3 checked_se3_from_matrix(const Eigen::Matrix4d &matrix,
                                              const std::string &label) {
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

  return se3_from_matrix(matrix);
}

} // namespace tarvex
