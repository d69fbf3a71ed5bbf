// Mirrowen::generate, which the Python module does not call (it turns each state into a Python
// object as soon as next_state makes it), must give exactly the states of start and next_state.

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "tests/cpp/check.hpp"
#include "trajectory_generators/mirrowen.hpp"

using tarvex::trajectory_generators::JointTrajectoryState;
using tarvex::trajectory_generators::Mirrowen;

namespace {

void check_same_states(const Eigen::VectorXd &q_start, const Eigen::VectorXd &q_goal, double dt,
                       const Eigen::VectorXd &velocity, const Eigen::VectorXd &acceleration) {
  Mirrowen collecting;
  const std::vector<JointTrajectoryState> states =
      collecting.generate(q_start, q_goal, dt, velocity, acceleration);

  Mirrowen stepping;
  const std::size_t count = stepping.start(q_start, q_goal, dt, velocity, acceleration);
  TARVEX_CHECK(count == states.size());
  for (std::size_t i = 0; i < count && i < states.size(); ++i) {
    const JointTrajectoryState state = stepping.next_state();
    TARVEX_CHECK(state.time == states[i].time);
    TARVEX_CHECK(state.is_final == states[i].is_final);
    TARVEX_CHECK(state.joint_positions == states[i].joint_positions);
  }

  // Times by repeated addition, one final state exactly at the duration.
  TARVEX_CHECK(states.front().time == 0.0);
  for (std::size_t i = 1; i + 1 < states.size(); ++i)
    TARVEX_CHECK(states[i].time == dt + states[i - 1].time && !states[i - 1].is_final);
  TARVEX_CHECK(states.back().is_final && states.back().time == collecting.duration());
  TARVEX_CHECK(collecting.is_done() && stepping.is_done());
  TARVEX_CHECK(stepping.duration() == collecting.duration());
}

Eigen::VectorXd vector(std::initializer_list<double> values) {
  Eigen::VectorXd result(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (double value : values)
    result[i++] = value;
  return result;
}

} // namespace

int main() {
  // 1.25 s trapezoid in steps that do not divide it, a triangle, and nothing to move.
  check_same_states(vector({0.0, 0.0}), vector({1.0, 1.0}), 0.1, vector({1.0, 100.0}),
                    vector({100.0, 4.0}));
  check_same_states(vector({0.3, -0.2, 1.0}), vector({-0.1, 0.4, 1.0}), 0.01, vector({2.0}),
                    vector({3.0}));
  check_same_states(vector({0.5}), vector({0.5}), 0.01, vector({1.0}), vector({1.0}));
  return tarvex::test::finish();
}
