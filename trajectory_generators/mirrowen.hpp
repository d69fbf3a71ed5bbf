#pragma once

// Synchronised rest-to-rest joint trajectories: every joint moves along the straight line from
// start to goal in joint space under one common trapezoidal (or triangular) profile of the path
// parameter s in [0, 1], so all joints start and stop at the same instants.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace tarvex::trajectory_generators {

// One sample of a trajectory.
struct JointTrajectoryState {
  double time = 0.0; // seconds from the start of the trajectory
  Eigen::VectorXd joint_positions;
  bool is_final = false; // the last sample only; its time is the trajectory's duration
};

// Rest-to-rest profile of the path parameter s, from 0 at the start to 1 at the goal.
struct TrapezoidalProfile {
  double acceleration = 0.0; // normalised acceleration A, 1/s^2
  double accel_time = 0.0;   // the deceleration phase is as long
  double cruise_time = 0.0;  // 0 for a triangular profile
  double total_time = 0.0;

  // s at time t (clamped to [0, total_time]).
  double position(double t) const;
};

// Broadcasts a one-entry limit to n joints, or copies an n-entry one; rejects any other length
// and any entry that is not strictly positive and finite. `name` is the argument's name.
Eigen::VectorXd expand_limit(const Eigen::VectorXd &limit, Eigen::Index n, const std::string &name);

// Fastest profile under normalised velocity V and acceleration A: triangular when the cruise
// speed V cannot be reached (V*V >= A), trapezoidal otherwise.
TrapezoidalProfile make_profile(double normalised_velocity, double normalised_acceleration);

class Mirrowen {
public:
  // A trajectory never holds more samples than this: the samples are materialised all at once,
  // so a tiny dt against a long motion must fail up front instead of exhausting memory.
  static constexpr std::size_t kMaxSamples = 10'000'000;

  // A joint that travels no more than this does not take part in the timing (it still moves).
  static constexpr double kStationaryTravel = 1e-4;

  Mirrowen() = default;

  // Plans a new trajectory from q_start to q_goal and samples it every dt seconds. Each limit
  // holds one value for all joints or one value per joint. Every input is checked before the
  // generator changes, so a call that throws std::invalid_argument leaves it as it was.
  std::vector<JointTrajectoryState> generate(const Eigen::VectorXd &q_start,
                                             const Eigen::VectorXd &q_goal, double dt,
                                             const Eigen::VectorXd &max_joint_velocity,
                                             const Eigen::VectorXd &max_joint_acceleration);

  // generate in steps, for a caller that stores each state as it is made instead of collecting
  // them first: start checks the inputs, commits the plan (changing nothing when it throws) and
  // returns how many states the trajectory has; then, that many times, current_state gives the
  // state at the current time and advance moves the time one step on (it stays at the
  // duration). A caller that fails to store a state leaves the time at that state's, as
  // generate does.
  std::size_t start(const Eigen::VectorXd &q_start, const Eigen::VectorXd &q_goal, double dt,
                    const Eigen::VectorXd &max_joint_velocity,
                    const Eigen::VectorXd &max_joint_acceleration);
  JointTrajectoryState current_state() const;
  void advance();

  double duration() const { return profile_ ? profile_->total_time : 0.0; }
  bool is_done() const { return current_time_ >= duration(); }

private:
  // Checks the configurations and limits and returns the common profile (none when no joint
  // travels further than kStationaryTravel); changes nothing.
  static std::optional<TrapezoidalProfile> plan(const Eigen::VectorXd &q_start,
                                                const Eigen::VectorXd &q_goal,
                                                const Eigen::VectorXd &max_joint_velocity,
                                                const Eigen::VectorXd &max_joint_acceleration);
  Eigen::VectorXd sample(double t) const;

  Eigen::VectorXd q_start_;
  Eigen::VectorXd q_goal_;
  double dt_ = 0.0; // sampling step of the current plan
  std::optional<TrapezoidalProfile> profile_;
  bool has_goal_ = false;
  double current_time_ = 0.0;
};

} // namespace tarvex::trajectory_generators
