#pragma once

// Closed-loop inverse kinematics: a damped least-squares Newton iteration on the SE(3) logarithm
// of the tip-frame error, run from one seed at a time.

#include <optional>
#include <string>
#include <vector>

#include "ombrel/ik_solver_base.hpp"

namespace tarvex::ombrel {

class ClikBase : public IkSolverBase {
public:
  // Public so that the solvers can inherit it; the class itself is abstract.
  ClikBase(const std::string &urdf_path, const std::string &package_dir,
           const std::string &frame_name, double eps, int it_max, double dt, double damp,
           std::optional<double> timeout, bool verbose);

  void set_it_max(int it_max);
  void set_dt(double dt);
  void set_damp(double damp);

protected:
  // The iteration's own settings, read once per pose (under the solver lock, like the rest).
  struct Step {
    int it_max;
    double dt;
    double damp;
  };
  Step step_settings() const { return Step{it_max_, dt_, damp_}; }

  // One attempt from the seed in q (q holds the last iterate on return). Converges when the error
  // norm is below eps and q is within the limits; with stop_outside_limits an iterate outside the
  // limits ends the attempt. At most it_max convergence tests; the pose's timeout is checked
  // before each.
  bool clik_iterate(const pinocchio::SE3 &target, const Settings &settings, const Step &step,
                    Eigen::VectorXd &q, int &iterations, double t0_s, bool stop_outside_limits);
  // clik_iterate, timed and recorded on `result` as one attempt.
  bool recorded_attempt(const pinocchio::SE3 &target, const Settings &settings, const Step &step,
                        Eigen::VectorXd &q, double t0_s, bool stop_outside_limits,
                        SolveProfiledResult &result);

  int it_max_;
  double dt_;
  double damp_;
};

// Runs each given seed once, in order, and keeps iterating where an iterate leaves the limits.
class ClikSolver : public ClikBase {
public:
  using ClikBase::ClikBase;

protected:
  bool solve_from_seeds(const pinocchio::SE3 &target, const std::vector<Eigen::VectorXd> &seeds,
                        const Settings &settings, Eigen::VectorXd &q_out, double t0_s,
                        SolveProfiledResult &result) override;
};

// Runs the given seeds, then random configurations, abandoning an attempt as soon as an iterate
// leaves the limits, until one converges or the pose's timeout has expired. Without a finite
// timeout the random restarts stop after kMaxRandomRestartsWithoutTimeout, so a target that no
// configuration reaches (or a NaN target) fails instead of running forever.
class MultiStartClikSolver : public ClikBase {
public:
  static constexpr int kMaxRandomRestartsWithoutTimeout = 100;

  using ClikBase::ClikBase;

protected:
  bool solve_from_seeds(const pinocchio::SE3 &target, const std::vector<Eigen::VectorXd> &seeds,
                        const Settings &settings, Eigen::VectorXd &q_out, double t0_s,
                        SolveProfiledResult &result) override;
};

} // namespace tarvex::ombrel
