#pragma once

// The TRAC-IK style engine: one target, one chain, one seed, solved by racing the KDL and the
// NLopt sub-solvers in two worker threads against one deadline. Every distinct solution either
// finds is kept with a score that depends on the solve type; after both workers have stopped the
// best one is returned. In the Speed mode the first solution ends the race.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SVD>
#include <kdl/chain.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainjnttojacsolver.hpp>
#include <kdl/frames.hpp>
#include <kdl/jacobian.hpp>
#include <kdl/jntarray.hpp>

#include "ombrel/chain_search.hpp"
#include "ombrel/kdl_limit_ik_solver.hpp"
#include "ombrel/nlopt_ik_solver.hpp"

namespace tarvex::ombrel {

enum class TracIkSolveType : std::int32_t {
  Speed = 0,
  Distance = 1,
  Manip1 = 2,
  Manip2 = 3,
  Manip3 = 4,
};

class TracIkEngine {
public:
  // The limits are the ones the search keeps to (the solver passes its own limits narrowed by
  // 1e-9); they are fixed for the engine's life: new limits take a new engine.
  TracIkEngine(const KDL::Chain &chain, const KDL::JntArray &lb, const KDL::JntArray &ub,
               double maxtime, double eps, TracIkSolveType solve_type);
  TracIkEngine(const TracIkEngine &) = delete;
  TracIkEngine &operator=(const TracIkEngine &) = delete;
  ~TracIkEngine();

  // Classifies the joints and builds the sub-solvers and each worker's scratch.
  void prepare();

  // The number of distinct solutions found (q_out the best), or -3 with q_out = q_init when none
  // was found before the deadline. A chain without joints is answered by one forward-kinematics
  // test (1 or -3, -3 also when there is no time), a chain of one joint by the KDL worker alone.
  // A solution, as returned (after its turns towards the seed or into the limits), has every
  // limited joint within the limits and reaches the target within eps per error component. Both
  // workers are joined before it returns; an exception inside a worker is rethrown here, after
  // the joins. Callers run one solve at a time and change nothing while it runs.
  int solve(const KDL::JntArray &q_init, const KDL::Frame &target, KDL::JntArray &q_out,
            const KDL::Twist &bounds);

  // Seconds per solve; must be finite (the caller refuses other values).
  void set_maxtime(double maxtime) { maxtime_ = maxtime; }
  double maxtime() const { return maxtime_; }
  void set_solve_type(TracIkSolveType solve_type) { solve_type_ = solve_type; }
  TracIkSolveType solve_type() const { return solve_type_; }
  const std::vector<JointKind> &joint_kinds() const { return joint_kinds_; }

private:
  // What one worker writes, made by prepare and reused by every solve.
  struct Worker {
    explicit Worker(const KDL::Chain &chain);
    KDL::JntArray q_init;
    KDL::Frame target;
    KDL::JntArray seed;
    KDL::JntArray output;
    // Its own chain copy: KDL's Jacobian and forward-kinematics solvers keep scratch state.
    KDL::Chain chain;
    KDL::ChainFkSolverPos_recursive fk_solver;
    KDL::Frame pose;
    KDL::ChainJntToJacSolver jac_solver;
    KDL::Jacobian jacobian;
    Eigen::JacobiSVD<Eigen::MatrixXd> svd;
    std::vector<double> fractions;
    std::exception_ptr error;
  };

  template <typename Solver, typename Other>
  void race_worker_loop(Solver &solver, Other &other, Worker &worker);
  template <typename Solver, typename Other>
  void worker_entry(Solver &solver, Other &other, Worker &worker);
  // Stores `q` unless a stored solution lies within 1e-4 of it in every joint; returns its
  // 1-based count, or 0 when it was not new.
  std::size_t store_if_new(const KDL::JntArray &q);
  double score(Worker &worker, const KDL::JntArray &q) const;
  double joint_limit_penalty(const KDL::JntArray &q) const;
  bool within_limits(const KDL::JntArray &q) const;
  // `q` reaches the target within `tolerance` per error component, after the bounds dead band.
  bool reaches_target(Worker &worker, const KDL::JntArray &q, double tolerance) const;
  void wrap_near_seed(const KDL::JntArray &q_init, KDL::JntArray &v) const;
  void wrap_into_limits(const KDL::JntArray &q_init, KDL::JntArray &v) const;
  void reseed(Worker &worker) const;
  double seconds_since_start() const;
  int solve_without_joints(const KDL::JntArray &q_init, const KDL::Frame &target,
                           KDL::JntArray &q_out, const KDL::Twist &bounds) const;

  bool prepared_ = false;
  KDL::Chain chain_;
  KDL::JntArray lb_;
  KDL::JntArray ub_;
  double eps_;
  double maxtime_;
  TracIkSolveType solve_type_;
  std::vector<JointKind> joint_kinds_;
  std::unique_ptr<NloptIkSolver> nlopt_solver_;
  std::unique_ptr<KdlLimitIkSolver> kdl_solver_;
  std::unique_ptr<Worker> kdl_worker_;
  std::unique_ptr<Worker> nlopt_worker_;

  // The running solve. Written before the workers start and only read by them.
  double start_s_ = 0.0;
  double race_maxtime_ = 0.0;
  TracIkSolveType race_solve_type_ = TracIkSolveType::Speed;
  KDL::Twist bounds_;
  // Ends both workers early (a worker failed, or the second one could not start).
  std::atomic<bool> stop_{false};

  // Distinct solutions of the running or last solve: the first solution_count_ entries of
  // solutions_ (kept allocated between solves), with their (score, index) pairs.
  std::mutex solutions_mutex_;
  std::vector<KDL::JntArray> solutions_;
  std::atomic<std::size_t> solution_count_{0};
  std::vector<std::pair<double, std::uint32_t>> scores_;

  std::thread kdl_thread_;
  std::thread nlopt_thread_;
};

} // namespace tarvex::ombrel
