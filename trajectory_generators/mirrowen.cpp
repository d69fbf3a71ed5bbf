#include "trajectory_generators/mirrowen.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "common/checks.hpp"

namespace tarvex::trajectory_generators {

namespace {

[[noreturn]] void throw_time_stalls() {
  throw std::invalid_argument("dt is too small to advance the trajectory time.");
}

[[noreturn]] void throw_too_many_samples() {
  throw std::invalid_argument("dt is too small: the trajectory would need more than " +
                              std::to_string(Mirrowen::kMaxSamples) + " samples.");
}

// The sampling time after `time`: the sum is formed first, and the end is exactly the duration.
// At the duration the time stays there.
double next_time(double time, double dt, double duration) {
  const double next = dt + time;
  return next >= duration ? duration : next;
}

// How many samples the sampling loop of generate makes for a duration and a step, found by the
// same accumulation of time, so that the bound holds exactly and the result can be allocated
// once. Throws when the time would stop advancing or the count would pass the bound.
std::size_t count_samples(double duration, double dt) {
  if (duration <= 0.0)
    return 1;
  if (!std::isfinite(duration))
    throw_too_many_samples();
  // Adding dt to the last time below the duration must still move forward, or the loop would
  // stall there for ever; the loop below re-checks every step.
  const double last_time_before_end = std::nextafter(duration, 0.0);
  if (!(last_time_before_end + dt > last_time_before_end))
    throw_time_stalls();
  // A cheap estimate first keeps a hopeless request from running the counting loop for long.
  if (duration / dt > 2.0 * static_cast<double>(Mirrowen::kMaxSamples))
    throw_too_many_samples();

  std::size_t count = 1;
  double time = 0.0;
  while (time < duration) {
    const double next = next_time(time, dt, duration);
    if (!(next > time))
      throw_time_stalls();
    time = next;
    if (++count > Mirrowen::kMaxSamples)
      throw_too_many_samples();
  }
  return count;
}

} // namespace

double TrapezoidalProfile::position(double t) const {
  const double tau = t < 0.0 ? 0.0 : (t > total_time ? total_time : t);
  if (tau <= accel_time)
    return ((acceleration * 0.5) * tau) * tau;
  if (tau <= accel_time + cruise_time)
    return (tau - accel_time * 0.5) * (acceleration * accel_time);
  const double remaining = total_time - tau;
  return 1.0 - ((acceleration * 0.5) * remaining) * remaining;
}

Eigen::VectorXd expand_limit(const Eigen::VectorXd &limit, Eigen::Index n,
                             const std::string &name) {
  if (limit.size() != 1 && limit.size() != n)
    throw std::invalid_argument(name +
                                " must be a scalar or a vector matching the number of joints.");
  Eigen::VectorXd expanded = limit.size() == 1 ? Eigen::VectorXd::Constant(n, limit[0]) : limit;
  for (Eigen::Index i = 0; i < n; ++i)
    if (expanded[i] <= 0.0)
      throw std::invalid_argument(name + " must be strictly positive.");
  // NaN passes the test above and an infinite limit turns the profile into NaN.
  require_finite(expanded, name + " must be finite.");
  return expanded;
}

TrapezoidalProfile make_profile(double normalised_velocity, double normalised_acceleration) {
  const double v = normalised_velocity;
  const double a = normalised_acceleration;
  if (v <= 0.0)
    throw std::invalid_argument("v_max must be strictly positive.");
  if (a <= 0.0)
    throw std::invalid_argument("a must be strictly positive.");

  TrapezoidalProfile profile;
  profile.acceleration = a;
  if (v * v >= a) {
    // The cruise speed is never reached: accelerate to sqrt(A) at mid-way, then brake.
    profile.accel_time = 1.0 / std::sqrt(a);
    profile.cruise_time = 0.0;
  } else {
    profile.accel_time = v / a;
    profile.cruise_time = (1.0 - (v * v) / a) / v;
  }
  profile.total_time = (profile.accel_time + profile.accel_time) + profile.cruise_time;
  return profile;
}

std::optional<TrapezoidalProfile> Mirrowen::plan(const Eigen::VectorXd &q_start,
                                                 const Eigen::VectorXd &q_goal,
                                                 const Eigen::VectorXd &max_joint_velocity,
                                                 const Eigen::VectorXd &max_joint_acceleration) {
  const Eigen::Index n = q_start.size();
  if (n == 0 || n != q_goal.size())
    throw std::invalid_argument("q_start and q_goal must be vectors of equal length.");
  const std::string not_finite = "q_start and q_goal must be finite.";
  require_finite(q_start, not_finite);
  require_finite(q_goal, not_finite);
  const Eigen::VectorXd v = expand_limit(max_joint_velocity, n, "max_joint_velocity");
  const Eigen::VectorXd a = expand_limit(max_joint_acceleration, n, "max_joint_acceleration");

  // All joints share one profile of s, so joint i moves at d_i * ds/dt and d_i * d2s/dt2. The
  // tightest normalised limits over the moving joints keep every joint within its own limits,
  // and give the shortest profile of this shape that does.
  bool any_moving = false;
  double velocity = 0.0;
  double acceleration = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double travel = std::abs(q_goal[i] - q_start[i]);
    if (travel <= kStationaryTravel)
      continue;
    const double joint_velocity = v[i] / travel;
    const double joint_acceleration = a[i] / travel;
    // Reached only when a quotient underflows or the travel overflows to infinity.
    if (joint_velocity <= 0.0)
      throw std::invalid_argument("v_max must be strictly positive.");
    if (joint_acceleration <= 0.0)
      throw std::invalid_argument("a must be strictly positive.");
    velocity = any_moving ? std::min(velocity, joint_velocity) : joint_velocity;
    acceleration = any_moving ? std::min(acceleration, joint_acceleration) : joint_acceleration;
    any_moving = true;
  }
  if (!any_moving)
    return std::nullopt;
  // A huge limit over a short travel overflows the quotient. An infinite V only makes the
  // profile triangular, but an infinite A makes an acceleration phase of length 0 whose
  // positions come out as NaN (infinity times zero).
  if (!std::isfinite(acceleration))
    throw std::invalid_argument(
        "max_joint_acceleration is too large for the travel of the joints.");
  return make_profile(velocity, acceleration);
}

Eigen::VectorXd Mirrowen::sample(double t) const {
  if (!has_goal_)
    throw std::runtime_error("No goal configured; call generate to produce a trajectory.");
  const double s = profile_ ? profile_->position(t) : 1.0;
  return ((q_goal_ - q_start_).array() * s + q_start_.array()).matrix();
}

std::size_t Mirrowen::start(const Eigen::VectorXd &q_start, const Eigen::VectorXd &q_goal,
                           double dt, const Eigen::VectorXd &max_joint_velocity,
                           const Eigen::VectorXd &max_joint_acceleration) {
  if (dt <= 0.0)
    throw std::invalid_argument("dt must be strictly positive.");
  if (!std::isfinite(dt))
    throw std::invalid_argument("dt must be finite.");
  std::optional<TrapezoidalProfile> new_profile =
      plan(q_start, q_goal, max_joint_velocity, max_joint_acceleration);
  const std::size_t sample_count =
      count_samples(new_profile ? new_profile->total_time : 0.0, dt);

  profile_ = new_profile;
  q_start_ = q_start;
  q_goal_ = q_goal;
  dt_ = dt;
  has_goal_ = true;
  current_time_ = 0.0;
  return sample_count;
}

JointTrajectoryState Mirrowen::current_state() const {
  return JointTrajectoryState{current_time_, sample(current_time_), current_time_ >= duration()};
}

void Mirrowen::advance() { current_time_ = next_time(current_time_, dt_, duration()); }

std::vector<JointTrajectoryState>
Mirrowen::generate(const Eigen::VectorXd &q_start, const Eigen::VectorXd &q_goal, double dt,
                   const Eigen::VectorXd &max_joint_velocity,
                   const Eigen::VectorXd &max_joint_acceleration) {
  const std::size_t count =
      start(q_start, q_goal, dt, max_joint_velocity, max_joint_acceleration);
  std::vector<JointTrajectoryState> states;
  states.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    states.push_back(current_state());
    advance();
  }
  return states;
}

} // namespace tarvex::trajectory_generators
