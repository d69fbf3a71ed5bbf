/*
 * Solves position IK on a KDL chain by bound-constrained SLSQP minimisation of the squared pose
 * error, restarting from random points until it succeeds, is aborted or runs out of time.
 * progress_ is the state that the objective and solve_pose share: -3 while searching, 1 once a
 * point reached the target (best_x_ then holds it), and -1 after a NaN pose. A value of 1 or -1,
 * or an abort, makes the next objective evaluation force-stop NLopt. run_optimizer turns -1 back
 * into -3 so that restarts go on.
 */
#include "ombrel/nlopt_ik_solver.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "ombrel/steady_clock.hpp"

namespace tarvex::ombrel {
namespace {

// NLopt reads a run-time limit of zero or less as "no limit"; the shortest real one stands in.
constexpr double kShortestRunSeconds = 1e-9;

} // namespace

NloptIkSolver::NloptIkSolver(const KDL::Chain &chain, const KDL::JntArray &lb,
                             const KDL::JntArray &ub, double maxtime, double eps)
    : maxtime(maxtime), chain_(chain), fk_solver_(chain_), eps_(std::abs(eps)),
      target_(KDL::Frame::Identity()), bounds_(KDL::Twist::Zero()),
      joints_(chain_.getNrOfJoints()) {
  const unsigned int n = chain_.getNrOfJoints();
  // With fewer than two joints no optimiser is made and every vector, joint_kinds_ included, stays
  // empty; solve_pose then returns -3 at once.
  if (n < 2)
    return;
  optimizer_.emplace(nlopt::LD_SLSQP, n);
  lb_.assign(lb.data.data(), lb.data.data() + n);
  ub_.assign(ub.data.data(), ub.data.data() + n);
  joint_kinds_ = classify_joint_kinds(chain_, lb, ub);
  optimizer_->set_xtol_abs(kFloatEpsilon);
  // NLopt keeps this pointer and hands it back to the static objective as its data argument.
  optimizer_->set_min_objective(&NloptIkSolver::squared_pose_objective, this);
  best_x_.resize(n);
  x_.resize(n);
  box_lower_.resize(n);
  box_upper_.resize(n);
  fractions_.resize(n);
  displaced_x_.resize(n);
}

double NloptIkSolver::seconds_left(double start_s) const {
  return maxtime - (steady_now_seconds() - start_s);
}

void NloptIkSolver::run_optimizer(double seconds) {
  optimizer_->set_maxtime(seconds > 0.0 ? seconds : kShortestRunSeconds);
  try {
    double value = 0.0;
    optimizer_->optimize(x_, value);
  } catch (const std::exception &) {
    // Forced stops (after success, a NaN pose or an abort), round-off limits and NLopt's other
    // failures all just end this run; progress_ tells what it achieved.
  }
  // Resetting -1 to -3 lets the next run's objective evaluate again instead of stopping at once.
  if (progress_ == -1)
    progress_ = -3;
}

int NloptIkSolver::solve_pose(const KDL::JntArray &q_init, const KDL::Frame &target,
                              KDL::JntArray &q_out, const KDL::Twist &bounds) {
  const double start_s = steady_now_seconds();
  bounds_ = bounds;
  q_out = q_init;
  const std::size_t n = joint_kinds_.size();
  // n comes from joint_kinds_, so it is 0 for a solver without an optimiser. A seed of the wrong
  // length returns -3 with q_out a copy of it.
  if (!optimizer_ || n != q_init.rows())
    return -3;
  target_ = target;

  for (std::size_t i = 0; i < n; ++i) {
    double x = q_init(i);
    switch (joint_kinds_[i]) {
    case JointKind::UnlimitedRevolute:
      break;
    case JointKind::Prismatic:
      if (x > ub_[i])
        x = ub_[i];
      if (x < lb_[i])
        x = lb_[i];
      break;
    case JointKind::LimitedRevolute:
      // If the turned angle still lies above ub_, the joint takes the midpoint of its limits: lb
      // -0.5 and ub 0.5 give 0.
      x = wrap_by_turns(x, lb_[i], ub_[i]);
      if (x > ub_[i])
        x = (ub_[i] + lb_[i]) / 2.0;
      break;
    }
    x_[i] = x;
  }
  // best_x_ starts as the moved seed, and that is what q_out receives when no run succeeds.
  best_x_ = x_;
  progress_ = -3;

  for (std::size_t i = 0; i < n; ++i) {
    switch (joint_kinds_[i]) {
    case JointKind::UnlimitedRevolute:
      box_lower_[i] = x_[i] - kTwoPi;
      box_upper_[i] = x_[i] + kTwoPi;
      break;
    case JointKind::Prismatic:
      box_lower_[i] = lb_[i];
      box_upper_[i] = ub_[i];
      break;
    case JointKind::LimitedRevolute:
      // Limited joints get their limits cut to one turn on either side of the seed. For example,
      // lb -3, ub 3 and x 2 give [max(-3, -4.28), min(3, 8.28)] = [-3, 3].
      box_lower_[i] = std::max(lb_[i], x_[i] - kTwoPi);
      box_upper_[i] = std::min(ub_[i], x_[i] + kTwoPi);
      break;
    }
  }
  try {
    optimizer_->set_lower_bounds(box_lower_);
    optimizer_->set_upper_bounds(box_upper_);
  } catch (const std::exception &) {
    // NLopt refuses NaN bounds (a NaN seed of an unlimited joint); the runs then fail.
  }

  // The first run gets the full maxtime; restarts get only what remains of it.
  run_optimizer(maxtime);
  for (double left = seconds_left(start_s); left > 0.0 && !aborted.load() && progress_ < 0;
       left = seconds_left(start_s)) {
    draw_unit_fractions(fractions_);
    // Each restart coordinate comes from its random fraction and the two ends of its box, so
    // restarts search the same box as the first run.
    for (std::size_t i = 0; i < n; ++i)
      x_[i] = scaled_draw(fractions_[i], box_lower_[i], box_upper_[i]);
    run_optimizer(left);
  }

  for (std::size_t i = 0; i < n; ++i)
    q_out(i) = best_x_[i];
  return progress_;
}

double NloptIkSolver::pose_error_sum_squares(const std::vector<double> &x) {
  // Stopping here covers a solution recorded by an earlier evaluation, a NaN pose, and an abort
  // set by the other racer.
  if (aborted.load() || progress_ != -3) {
    optimizer_->force_stop();
    return 0.0; // NLopt ends the run at once and never uses it
  }
  for (std::size_t i = 0; i < x.size(); ++i)
    joints_(i) = x[i];
  KDL::Frame current_pose;
  fk_solver_.JntToCart(joints_, current_pose);
  if (std::isnan(current_pose.p.x())) {
    progress_ = -1;
    return kFloatMax;
  }
  const KDL::Twist error = target_frame_error(target_, current_pose, bounds_);
  double value = 0.0;
  for (int i = 0; i < 6; ++i)
    value += error[i] * error[i];
  // The recorded point may be a finite-difference probe from squared_pose_objective rather than an
  // SLSQP iterate.
  if (within_tolerance(error, eps_)) {
    progress_ = 1;
    best_x_ = x;
  }
  return value;
}

double NloptIkSolver::squared_pose_objective(const std::vector<double> &x,
                                             std::vector<double> &gradient, void *data) {
  auto &solver = *static_cast<NloptIkSolver *>(data);
  const double f0 = solver.pose_error_sum_squares(x);
  // NLopt passes an empty gradient when the algorithm needs only the value.
  if (!gradient.empty() && !x.empty()) {
    std::vector<double> &displaced = solver.displaced_x_;
    displaced = x;
    for (std::size_t i = 0; i < x.size(); ++i) {
      // Forward differences are taken one coordinate at a time, each restored afterwards, so a
      // gradient costs n + 1 evaluations. displaced_x_ is reused on every call.
      displaced[i] = x[i] + kFloatEpsilon;
      const double f1 = solver.pose_error_sum_squares(displaced);
      displaced[i] = x[i];
      gradient[i] = (f1 - f0) * 4194304.0; // (f1 - f0) / (2 h) with h = 2^-23
    }
  }
  return f0;
}

} // namespace tarvex::ombrel
