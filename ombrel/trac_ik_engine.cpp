#include "ombrel/trac_ik_engine.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <kdl/chainfksolverpos_recursive.hpp>

#include "ombrel/steady_clock.hpp"

namespace tarvex::ombrel {

TracIkEngine::Worker::Worker(const KDL::Chain &chain)
    : q_init(chain.getNrOfJoints()), seed(chain.getNrOfJoints()), output(chain.getNrOfJoints()),
      chain(chain), fk_solver(this->chain), jac_solver(this->chain),
      jacobian(chain.getNrOfJoints()), svd(6, static_cast<int>(chain.getNrOfJoints())),
      fractions(chain.getNrOfJoints()) {}

TracIkEngine::TracIkEngine(const KDL::Chain &chain, const KDL::JntArray &lb,
                           const KDL::JntArray &ub, double maxtime, double eps,
                           TracIkSolveType solve_type)
    : chain_(chain), lb_(lb), ub_(ub), eps_(eps), maxtime_(maxtime), solve_type_(solve_type),
      bounds_(KDL::Twist::Zero()) {}

TracIkEngine::~TracIkEngine() {
  // Never joinable after a completed solve; a joinable std::thread must not be destroyed.
  stop_ = true;
  if (kdl_thread_.joinable())
    kdl_thread_.join();
  if (nlopt_thread_.joinable())
    nlopt_thread_.join();
}

void TracIkEngine::prepare() {
  if (prepared_)
    return;
  joint_kinds_ = classify_joint_kinds(chain_, lb_, ub_);
  nlopt_solver_ = std::make_unique<NloptIkSolver>(chain_, lb_, ub_, maxtime_, eps_);
  kdl_solver_ = std::make_unique<KdlLimitIkSolver>(chain_, lb_, ub_, maxtime_, eps_);
  kdl_worker_ = std::make_unique<Worker>(chain_);
  nlopt_worker_ = std::make_unique<Worker>(chain_);
  solutions_.reserve(16);
  scores_.reserve(16);
  prepared_ = true;
}

double TracIkEngine::seconds_since_start() const { return steady_now_seconds() - start_s_; }

int TracIkEngine::solve_without_joints(const KDL::JntArray &q_init, const KDL::Frame &target,
                                       KDL::JntArray &q_out, const KDL::Twist &bounds) const {
  q_out = q_init;
  if (!(maxtime_ > 0.0))
    return -3;
  // Nothing can move: the fixed tip either is at the target or never will be.
  KDL::ChainFkSolverPos_recursive fk_solver(chain_);
  KDL::Frame pose;
  fk_solver.JntToCart(q_init, pose);
  return within_tolerance(target_frame_error(target, pose, bounds), eps_) ? 1 : -3;
}

int TracIkEngine::solve(const KDL::JntArray &q_init, const KDL::Frame &target,
                        KDL::JntArray &q_out, const KDL::Twist &bounds) {
  if (!prepared_)
    throw std::logic_error("trac_ik: solver is not prepared. Call prepare() before solve().");
  if (q_init.rows() != chain_.getNrOfJoints())
    throw std::invalid_argument("trac_ik: the seed does not have one entry per chain joint.");

  if (chain_.getNrOfJoints() == 0)
    return solve_without_joints(q_init, target, q_out, bounds);

  start_s_ = steady_now_seconds();
  race_maxtime_ = maxtime_;
  race_solve_type_ = solve_type_;
  nlopt_solver_->aborted = false;
  kdl_solver_->aborted = false;
  stop_ = false;
  solution_count_ = 0;
  scores_.clear();
  bounds_ = bounds;
  for (Worker *worker : {kdl_worker_.get(), nlopt_worker_.get()}) {
    worker->q_init = q_init;
    worker->target = target;
    worker->error = nullptr;
  }

  kdl_thread_ = std::thread([this] { worker_entry(*kdl_solver_, *nlopt_solver_, *kdl_worker_); });
  // Without an optimiser (fewer than two joints) the NLopt worker would only spin to the deadline.
  if (nlopt_solver_->searches()) {
    try {
      nlopt_thread_ =
          std::thread([this] { worker_entry(*nlopt_solver_, *kdl_solver_, *nlopt_worker_); });
    } catch (...) {
      stop_ = true;
      kdl_solver_->aborted = true;
      kdl_thread_.join();
      throw;
    }
  }
  kdl_thread_.join();
  if (nlopt_thread_.joinable())
    nlopt_thread_.join();
  for (Worker *worker : {kdl_worker_.get(), nlopt_worker_.get()}) {
    if (worker->error)
      std::rethrow_exception(worker->error);
  }

  const std::size_t count = solution_count_;
  if (count == 0) {
    q_out = q_init;
    return -3;
  }
  // By score, then by index: Speed and Distance want the smallest score and, among equals, the
  // solution stored first; the Manip modes the largest and, among equals, the one stored last.
  // NaN scores (a NaN seed's distance) go last, which also keeps the order a strict weak one.
  const bool larger_is_better = race_solve_type_ == TracIkSolveType::Manip1 ||
                                race_solve_type_ == TracIkSolveType::Manip2 ||
                                race_solve_type_ == TracIkSolveType::Manip3;
  std::sort(scores_.begin(), scores_.end(), [larger_is_better](const auto &a, const auto &b) {
    const bool a_nan = std::isnan(a.first);
    const bool b_nan = std::isnan(b.first);
    if (a_nan != b_nan)
      return b_nan;
    if (!a_nan && a.first != b.first)
      return larger_is_better ? a.first > b.first : a.first < b.first;
    return larger_is_better ? a.second > b.second : a.second < b.second;
  });
  q_out = solutions_[scores_.front().second];
  return static_cast<int>(count);
}

template <typename Solver, typename Other>
void TracIkEngine::worker_entry(Solver &solver, Other &other, Worker &worker) {
  try {
    race_worker_loop(solver, other, worker);
  } catch (...) {
    worker.error = std::current_exception();
    stop_ = true;
    other.aborted = true;
    solver.maxtime = race_maxtime_;
  }
}

template <typename Solver, typename Other>
void TracIkEngine::race_worker_loop(Solver &solver, Other &other, Worker &worker) {
  const double full = race_maxtime_;
  const bool manipulability = race_solve_type_ == TracIkSolveType::Manip1 ||
                              race_solve_type_ == TracIkSolveType::Manip2 ||
                              race_solve_type_ == TracIkSolveType::Manip3;
  worker.seed = worker.q_init;
  for (;;) {
    const double left = full - seconds_since_start();
    if (!(left > 0.0) || stop_.load())
      break;
    solver.maxtime = left; // the sub-solver cannot run past the shared deadline
    if (solver.solve_pose(worker.seed, worker.target, worker.output, bounds_) >= 0) {
      if (manipulability)
        wrap_into_limits(worker.q_init, worker.output);
      else
        wrap_near_seed(worker.q_init, worker.output);
      // A sub-solver may reach the target outside the limits (the KDL solver returns such a
      // seed unchanged): that is no solution. Nor is one that the turns above moved off the
      // target: next to a seed of 1e12 rad or more, a whole number of turns is no longer exact
      // in double precision, and the angle it lands on is not the one the sub-solver found.
      // The re-test applies the tolerance of the sub-solver that found it: the NLopt search uses
      // a negative eps by its magnitude.
      if (within_limits(worker.output) &&
          reaches_target(worker, worker.output, solver.tolerance())) {
        const std::size_t n = store_if_new(worker.output);
        if (n != 0) {
          const double value = score(worker, worker.output);
          const std::lock_guard<std::mutex> lock(solutions_mutex_);
          scores_[n - 1] = {value, static_cast<std::uint32_t>(n - 1)};
        }
      }
    }
    if (race_solve_type_ == TracIkSolveType::Speed && solution_count_.load() > 0)
      break;
    reseed(worker);
  }
  other.aborted = true;
  solver.maxtime = full;
}

std::size_t TracIkEngine::store_if_new(const KDL::JntArray &q) {
  const std::lock_guard<std::mutex> lock(solutions_mutex_);
  const std::size_t count = solution_count_.load();
  for (std::size_t s = 0; s < count; ++s) {
    const KDL::JntArray &stored = solutions_[s];
    bool same = true;
    for (unsigned int k = 0; k < stored.rows() && same; ++k)
      same = std::abs(q(k) - stored(k)) <= 1e-4; // NaN never matches
    if (same)
      return 0;
  }
  if (count < solutions_.size())
    solutions_[count] = q;
  else
    solutions_.push_back(q);
  scores_.resize(count + 1, {0.0, 0});
  solution_count_ = count + 1;
  return count + 1;
}

double TracIkEngine::joint_limit_penalty(const KDL::JntArray &q) const {
  double p = 1.0;
  for (unsigned int i = 0; i < q.rows() && i < joint_kinds_.size(); ++i) {
    if (joint_kinds_[i] == JointKind::UnlimitedRevolute)
      continue;
    const double span = ub_(i) - lb_(i);
    p *= (ub_(i) - q(i)) * (q(i) - lb_(i)) / (span * span);
  }
  const double penalty = 1.0 - std::exp(-p);
  return penalty > 0.0 ? penalty : 0.0; // also for NaN
}

double TracIkEngine::score(Worker &worker, const KDL::JntArray &q) const {
  if (race_solve_type_ == TracIkSolveType::Speed || race_solve_type_ == TracIkSolveType::Distance) {
    double distance = 0.0;
    for (unsigned int i = 0; i < worker.q_init.rows(); ++i) {
      const double d = worker.q_init(i) - q(i);
      distance += d * d;
    }
    return distance;
  }
  const double penalty = joint_limit_penalty(q);
  if (q.rows() == 0) // no Jacobian to decompose: an empty product, no smallest value
    return race_solve_type_ == TracIkSolveType::Manip1 ? penalty : 0.0;
  worker.jac_solver.JntToJac(q, worker.jacobian);
  worker.svd.compute(worker.jacobian.data);
  const auto &values = worker.svd.singularValues();
  if (race_solve_type_ == TracIkSolveType::Manip1)
    return penalty * values.prod();
  // Eigen sorts singular values in decreasing order.
  const double smallest = values[values.size() - 1];
  if (race_solve_type_ == TracIkSolveType::Manip2)
    return penalty * smallest / values[0];
  return penalty * smallest;
}

bool TracIkEngine::within_limits(const KDL::JntArray &q) const {
  for (unsigned int i = 0; i < q.rows() && i < joint_kinds_.size(); ++i) {
    const bool ok = joint_kinds_[i] == JointKind::UnlimitedRevolute
                        ? std::isfinite(q(i))
                        : lb_(i) <= q(i) && q(i) <= ub_(i);
    if (!ok)
      return false;
  }
  return true;
}

bool TracIkEngine::reaches_target(Worker &worker, const KDL::JntArray &q,
                                  double tolerance) const {
  worker.fk_solver.JntToCart(q, worker.pose);
  return within_tolerance(target_frame_error(worker.target, worker.pose, bounds_), tolerance);
}

namespace {

// Brings v into [r - pi, r + pi] by whole turns, then (for a limited joint) by whole turns
// towards the limits.
void wrap_joint(double r, JointKind kind, double lb, double ub, double &v) {
  v = wrap_by_turns(v, r - kPi, r + kPi);
  if (kind != JointKind::UnlimitedRevolute)
    v = wrap_by_turns(v, lb, ub);
}

} // namespace

void TracIkEngine::wrap_near_seed(const KDL::JntArray &q_init, KDL::JntArray &v) const {
  for (unsigned int i = 0; i < lb_.rows() && i < joint_kinds_.size(); ++i) {
    if (joint_kinds_[i] != JointKind::Prismatic)
      wrap_joint(q_init(i), joint_kinds_[i], lb_(i), ub_(i), v(i));
  }
}

void TracIkEngine::wrap_into_limits(const KDL::JntArray &q_init, KDL::JntArray &v) const {
  for (unsigned int i = 0; i < lb_.rows() && i < joint_kinds_.size(); ++i) {
    if (joint_kinds_[i] == JointKind::Prismatic)
      continue;
    const double r = joint_kinds_[i] == JointKind::LimitedRevolute ? (lb_(i) + ub_(i)) * 0.5
                                                                    : q_init(i);
    wrap_joint(r, joint_kinds_[i], lb_(i), ub_(i), v(i));
  }
}

void TracIkEngine::reseed(Worker &worker) const {
  draw_restart(joint_kinds_, lb_, ub_, worker.q_init, worker.fractions, worker.seed);
}

} // namespace tarvex::ombrel
