/*
 * Adapts the racing engine to the solver base. The constructor maps the model onto a KDL chain,
 * checks and loads the chain's limits narrowed by 1e-9, and builds a prepared engine. Solve type
 * and timeout are pushed into the current engine, while a new eps or new joint limits replace the
 * engine, each under the solver's lock. solve_from_seeds runs one race per seed, writes the
 * chain's joints back into a copy of that seed, and stops at the first result that passes the
 * solver's own limit check.
 */
#include "ombrel/trac_ik_solver.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "ombrel/kdl_chain.hpp"

namespace tarvex::ombrel {

// Matching is exact and case-sensitive, and any other text, the empty string included, throws.
// Callers parse before writing anything, so a bad name leaves the problem and engine unchanged.
TracIkSolveType parse_solve_type(const std::string &solve_type) {
  if (solve_type == "Speed")
    return TracIkSolveType::Speed;
  if (solve_type == "Distance")
    return TracIkSolveType::Distance;
  if (solve_type == "Manip1")
    return TracIkSolveType::Manip1;
  if (solve_type == "Manip2")
    return TracIkSolveType::Manip2;
  if (solve_type == "Manip3")
    return TracIkSolveType::Manip3;
  throw std::invalid_argument("Unknown TRAC-IK solve type '" + solve_type +
                              "'. Expected one of: Speed, Distance, Manip1, Manip2, Manip3.");
}

// --- TracIkProblem ------------------------------------------------------------------------------

void TracIkProblem::load_chain_limits(const Eigen::VectorXd &lower, const Eigen::VectorXd &upper) {
  // kdl_lower and kdl_upper must already hold q_index.size() entries; the constructor resizes them
  // first. For example, limits [-1, 1] become [-1 + 1e-9, 1 - 1e-9], so the engine searches just
  // inside the solver's limits.
  for (std::size_t i = 0; i < q_index.size(); ++i) {
    kdl_lower(i) = lower[q_index[i]] + 1e-9;
    kdl_upper(i) = upper[q_index[i]] - 1e-9;
  }
}

void TracIkProblem::require_drawable(const Eigen::VectorXd &lower,
                                    const Eigen::VectorXd &upper) const {
  // The unnarrowed limits are checked here, so the check sees exactly the values the caller gave.
  KDL::JntArray chain_lower(static_cast<unsigned int>(q_index.size()));
  KDL::JntArray chain_upper(static_cast<unsigned int>(q_index.size()));
  for (std::size_t i = 0; i < q_index.size(); ++i) {
    chain_lower(i) = lower[q_index[i]];
    chain_upper(i) = upper[q_index[i]];
  }
  require_drawable_limits(chain, chain_lower, chain_upper, "TracIkSolver");
}

void TracIkProblem::create_engine(double eps, double maxtime) {
  // The engine is built and prepared before it replaces the old one. If either step throws, the
  // problem keeps its previous, working engine.
  auto fresh =
      std::make_unique<TracIkEngine>(chain, kdl_lower, kdl_upper, maxtime, eps, solve_type);
  fresh->prepare();
  engine = std::move(fresh);
}

// --- TracIkSolver -------------------------------------------------------------------------------

TracIkSolver::TracIkSolver(const std::string &urdf_path, const std::string &package_dir,
                           const std::string &frame_name, double eps,
                           std::optional<double> timeout, const std::string &solve_type,
                           bool verbose)
    : IkSolverBase(urdf_path, package_dir, frame_name, eps, timeout, verbose) {
  KdlChainMap map = build_kdl_chain(model_, frame_id_);
  problem_.chain = std::move(map.chain);
  problem_.q_index = std::move(map.q_index);
  // The limit arrays are sized before load_chain_limits writes into them. Limits are checked
  // before any engine is built, so a refused limit throws from the constructor.
  const unsigned int joints = problem_.chain.getNrOfJoints();
  problem_.kdl_lower.resize(joints);
  problem_.kdl_upper.resize(joints);
  problem_.require_drawable(lower_limits_, upper_limits_);
  problem_.load_chain_limits(lower_limits_, upper_limits_);
  problem_.solve_type = parse_solve_type(solve_type);
  problem_.create_engine(eps_, maxtime());
  chain_seed_.resize(joints);
  chain_solution_.resize(joints);
}

TracIkSolver::~TracIkSolver() = default;

void TracIkSolver::set_solve_type(const std::string &solve_type) {
  const auto lock = lock_solver();
  const TracIkSolveType parsed = parse_solve_type(solve_type);
  problem_.solve_type = parsed;
  problem_.engine->set_solve_type(parsed);
}

void TracIkSolver::set_eps(double eps) {
  const auto lock = lock_solver();
  // An unchanged eps skips the rebuild, which would prepare both sub-solvers again.
  if (eps == eps_)
    return;
  IkSolverBase::set_eps(eps);
  problem_.create_engine(eps_, maxtime());
}

void TracIkSolver::set_timeout(std::optional<double> timeout) {
  const auto lock = lock_solver();
  IkSolverBase::set_timeout(timeout);
  // maxtime is read by the engine at each solve, so updating the current engine is enough.
  problem_.engine->set_maxtime(maxtime());
}

void TracIkSolver::set_joint_limits(const Eigen::VectorXd &lower, const Eigen::VectorXd &upper) {
  const auto lock = lock_solver();
  // The base checks the sizes before the chain's entries are read; refused limits leave the
  // solver as it was.
  const Eigen::VectorXd old_lower = lower_limits_;
  const Eigen::VectorXd old_upper = upper_limits_;
  IkSolverBase::set_joint_limits(lower, upper);
  try {
    problem_.require_drawable(lower_limits_, upper_limits_);
  } catch (...) {
    lower_limits_ = old_lower;
    upper_limits_ = old_upper;
    throw;
  }
  // The narrowed limits are loaded only after the check passed, so a refusal never reaches
  // kdl_lower or kdl_upper.
  problem_.load_chain_limits(lower_limits_, upper_limits_);
  // Every part of the engine (its joint kinds too) follows the new limits: a joint widened to
  // no limits is reseeded around the seed, not across an infinite range.
  problem_.create_engine(eps_, maxtime());
}

bool TracIkSolver::solve_from_seeds(const pinocchio::SE3 &target,
                                    const std::vector<Eigen::VectorXd> &seeds,
                                    const Settings &settings, Eigen::VectorXd &q_out, double,
                                    SolveProfiledResult &result) {
  if (settings.timeout && !std::isfinite(*settings.timeout)) {
    std::ostringstream message;
    message << "The timeout must be finite to solve with TracIkSolver, got " << *settings.timeout
            << ".";
    throw std::invalid_argument(message.str());
  }
  TracIkEngine &engine = *problem_.engine;
  const KDL::Frame kdl_target = se3_to_kdl_frame(target);
  const std::size_t joints = problem_.q_index.size();
  for (const Eigen::VectorXd &seed : seeds) {
    for (std::size_t i = 0; i < joints; ++i)
      chain_seed_(i) = seed[problem_.q_index[i]];
    const double start_s = steady_now_seconds();
    // Zero bounds leave no dead band, so every error component must be within eps. A result of 1
    // or more counts distinct solutions; -3 means none was found in time.
    const int found = engine.solve(chain_seed_, kdl_target, chain_solution_, KDL::Twist::Zero());
    bool converged = found >= 1;
    if (converged) {
      // q_out starts as the whole seed, so joints outside the chain keep the seed's values and
      // only the entries named by q_index are overwritten.
      q_out = seed;
      for (std::size_t i = 0; i < joints; ++i)
        q_out[problem_.q_index[i]] = chain_solution_(i);
      // The engine keeps to limits narrowed by 1e-9; limits too large for that margin to show
      // in double precision could still let a solution touch a limit.
      converged = within_joint_limits(settings, q_out);
    }
    // Every attempt is recorded with its own duration, converged or not. Seeds after the first
    // success are never tried, and an empty seed list returns false.
    result.record_seed(steady_now_seconds() - start_s, 0, converged);
    if (converged)
      return true;
  }
  return false;
}

} // namespace tarvex::ombrel
