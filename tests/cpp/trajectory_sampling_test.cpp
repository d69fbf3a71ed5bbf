// Mirrowen::generate, which the Python module does not call (it turns each state into a Python
// object as soon as current_state makes it), must give exactly the states of start,
// current_state and advance; and the bound on the number of states holds exactly, which start
// shows without making them.

#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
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
    const JointTrajectoryState state = stepping.current_state();
    stepping.advance();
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

// The state count by the rule: times 0, dt, dt + dt, ... by repeated addition up to the duration.
std::size_t states_by_rule(double duration, double dt) {
  std::size_t count = 1;
  for (double time = 0.0; time < duration; ++count) {
    time = dt + time;
    if (time >= duration)
      time = duration;
  }
  return count;
}

// A step that makes exactly the maximum number of states is taken; a step that makes more is
// refused. start shows the count without making the states.
void check_bound_is_exact() {
  const Eigen::VectorXd q_start = vector({0.0}), q_goal = vector({1.0}), limit = vector({1.0});
  Mirrowen generator;
  generator.start(q_start, q_goal, 1.0, limit, limit);
  const double duration = generator.duration(); // 2 s, triangular
  const auto max_states = static_cast<double>(Mirrowen::kMaxSamples);

  const double at_bound = duration / (max_states - 1.0);
  TARVEX_CHECK(states_by_rule(duration, at_bound) == Mirrowen::kMaxSamples);
  TARVEX_CHECK(generator.start(q_start, q_goal, at_bound, limit, limit) == Mirrowen::kMaxSamples);

  const double past_bound = duration / max_states;
  TARVEX_CHECK(states_by_rule(duration, past_bound) > Mirrowen::kMaxSamples);
  bool refused = false;
  try {
    generator.start(q_start, q_goal, past_bound, limit, limit);
  } catch (const std::invalid_argument &) {
    refused = true;
  }
  TARVEX_CHECK(refused);
}

} // namespace

int main() {
  // 1.25 s trapezoid in steps that do not divide it, a triangle, and nothing to move.
  check_same_states(vector({0.0, 0.0}), vector({1.0, 1.0}), 0.1, vector({1.0, 100.0}),
                    vector({100.0, 4.0}));
  check_same_states(vector({0.3, -0.2, 1.0}), vector({-0.1, 0.4, 1.0}), 0.01, vector({2.0}),
                    vector({3.0}));
  check_same_states(vector({0.5}), vector({0.5}), 0.01, vector({1.0}), vector({1.0}));
  check_bound_is_exact();
  return tarvex::test::finish();
}
