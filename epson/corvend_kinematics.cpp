// The controller's own inverse kinematics: one PAgl print query per joint.

#include <cmath>
#include <exception>
#include <stdexcept>

#include "epson/corvend_impl.hpp"

namespace epson {

// Solves inverse kinematics on the controller. It holds the connection while it sends six PAgl
// print queries, one per joint, all built from the same point text, and returns the angles in
// joint order. A failed query or an unparsable or non-finite reply throws runtime_error naming the
// joint, so no partial result is ever returned.
std::vector<double>
Corvend::inverse_kinematics(const std::vector<double> &cartesian_pose, bool least_joint_motion,
                            const std::optional<std::vector<double>> &reference_joint_positions) {
  // lock() waits without limit, so this waits for a running go or move to finish; holding the lock
  // across the whole loop keeps other commands from landing between the joint queries.
  std::lock_guard<std::timed_mutex> lock(impl_->connection_mutex);
  const std::string point =
      pagl_point_text(cartesian_pose, least_joint_motion, reference_joint_positions);
  std::vector<double> joints;
  joints.reserve(6);
  for (int joint = 1; joint <= 6; ++joint) {
    const std::string query = pagl_query(point, joint);
    std::string payload;
    try {
      payload = impl_->execute_print(query);
    } catch (const std::exception &error) {
      throw std::runtime_error("Epson controller IK query failed for joint " +
                               std::to_string(joint) + " (" + query + "): " + error.what());
    }
    const std::optional<double> angle = read_single_double(payload);
    if (!angle || !std::isfinite(*angle))
      throw std::runtime_error("Failed to parse Epson controller IK response for joint " +
                               std::to_string(joint) + ": \"" + escape_reply_text(payload) +
                               "\"");
    joints.push_back(*angle);
  }
  return joints;
}

} // namespace epson
