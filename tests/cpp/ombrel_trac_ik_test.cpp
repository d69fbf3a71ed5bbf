// The two racing sub-solvers and the engine on small hand-built chains, where every step can be
// worked out by hand: limit wrapping and clamping, aborting, time limits, the out-of-limit seed
// that reaches its target, and what new limits do to the engine.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Eigenvalues>

#include <kdl/chainfksolverpos_recursive.hpp>

#include "ombrel/chain_search.hpp"
#include "ombrel/kdl_limit_ik_solver.hpp"
#include "ombrel/nlopt_ik_solver.hpp"
#include "ombrel/trac_ik_engine.hpp"
#include "ombrel/trac_ik_solver.hpp"
#include "tests/cpp/check.hpp"

using namespace tarvex::ombrel;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

KDL::JntArray joints(std::initializer_list<double> values) {
  KDL::JntArray array(static_cast<unsigned int>(values.size()));
  unsigned int i = 0;
  for (const double value : values)
    array(i++) = value;
  return array;
}

KDL::JntArray filled(unsigned int n, double value) {
  KDL::JntArray array(n);
  for (unsigned int i = 0; i < n; ++i)
    array(i) = value;
  return array;
}

// Revolute joints about z, each followed by a link of `link` metres along x.
KDL::Chain planar_chain(int joint_count, double link) {
  KDL::Chain chain;
  for (int i = 0; i < joint_count; ++i)
    chain.addSegment(
        KDL::Segment(KDL::Joint(KDL::Joint::RotZ), KDL::Frame(KDL::Vector(link, 0, 0))));
  return chain;
}

KDL::Chain one_joint_chain(KDL::Joint::JointType type) {
  KDL::Chain chain;
  chain.addSegment(KDL::Segment(KDL::Joint(type)));
  return chain;
}

// A six-joint arm in the usual shoulder-elbow-wrist layout, with a fixed tool segment.
KDL::Chain six_joint_chain() {
  KDL::Chain chain;
  const auto add = [&](KDL::Joint::JointType type, double x, double y, double z) {
    chain.addSegment(KDL::Segment(KDL::Joint(type), KDL::Frame(KDL::Vector(x, y, z))));
  };
  add(KDL::Joint::RotZ, 0, 0, 0.1);
  add(KDL::Joint::RotY, 0.4, 0, 0);
  add(KDL::Joint::RotY, 0.35, 0, 0);
  add(KDL::Joint::RotY, 0, 0.1, 0);
  add(KDL::Joint::RotZ, 0, 0, -0.1);
  add(KDL::Joint::RotY, 0, 0.08, 0);
  chain.addSegment(
      KDL::Segment(KDL::Joint(KDL::Joint::Fixed), KDL::Frame(KDL::Vector(0.05, 0, 0))));
  return chain;
}

KDL::Frame forward(const KDL::Chain &chain, const KDL::JntArray &q) {
  KDL::ChainFkSolverPos_recursive fk(chain);
  KDL::Frame frame;
  fk.JntToCart(q, frame);
  return frame;
}

bool reaches(const KDL::Chain &chain, const KDL::JntArray &q, const KDL::Frame &target,
             double eps) {
  return within_tolerance(target_frame_error(target, forward(chain, q), KDL::Twist::Zero()), eps);
}

template <typename Call> double seconds_of(Call &&call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const KDL::Frame kFarAway(KDL::Vector(50.0, 50.0, 50.0));
const KDL::Twist kNoBounds = KDL::Twist::Zero();

KDL::Frame turned_about_z(double angle) { return KDL::Frame(KDL::Rotation::RotZ(angle)); }

// --- pose error ----------------------------------------------------------------------------------

// The rotation vector is axis times angle at every angle: below 1e-6 rad, where KDL's GetRot()
// reads zero, and next to pi, where a cosine-based angle loses its precision.
void check_rotation_vector_at_every_angle() {
  const KDL::Vector axes[] = {KDL::Vector(0, 0, 1), KDL::Vector(1, -2, 0.5) / 2.29128784747792};
  for (const KDL::Vector &axis : axes) {
    for (const double angle : {0.0, 1e-300, 1e-12, 5e-7, 1e-6, 1e-3, 1.0, kPi - 1e-9}) {
      const KDL::Vector expected = axis * angle;
      const KDL::Vector got = rotation_vector(KDL::Rotation::Rot2(axis, angle));
      const double off = (got - expected).Norm();
      if (!(off <= 1e-15 + 1e-15 * angle))
        std::cerr << "rotation_vector at " << angle << " rad is off by " << off << "\n";
      TARVEX_CHECK(off <= 1e-15 + 1e-15 * angle);
    }
  }
  // A half turn has two rotation vectors; either has length pi along the axis.
  const KDL::Vector half_turn = rotation_vector(KDL::Rotation::RotX(kPi));
  TARVEX_CHECK(std::abs(std::abs(half_turn.x()) - kPi) < 1e-15);
  TARVEX_CHECK(half_turn.y() == 0.0 && half_turn.z() == 0.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  TARVEX_CHECK(std::isnan(rotation_vector(KDL::Rotation(nan, 0, 0, 0, 1, 0, 0, 0, 1)).x()));

  // The error a tolerance of 1e-9 is tested against sees a rotation of 5e-7 rad.
  const KDL::Twist error =
      target_frame_error(KDL::Frame::Identity(), turned_about_z(5e-7), kNoBounds);
  TARVEX_CHECK(std::abs(error.rot.z() - 5e-7) < 1e-20);
  TARVEX_CHECK(!within_tolerance(error, 1e-9));
}

// The KDL search steps on the rotation too when it is below 1e-6 rad, so it meets a finer
// tolerance than that.
void check_kdl_meets_a_tolerance_below_a_microradian() {
  const KDL::Chain chain = six_joint_chain();
  const KDL::JntArray q_true = joints({0.3, -0.8, 1.2, 0.4, -0.6, 0.9});
  const KDL::Frame target = forward(chain, q_true);
  KdlLimitIkSolver solver(chain, filled(6, -kPi), filled(6, kPi), 1.0, 1e-12);
  KDL::JntArray seed = q_true;
  seed(5) += 2e-7; // the wrist alone, turned less than a microradian off the target
  KDL::JntArray out(6);
  TARVEX_CHECK(solver.solve_pose(seed, target, out, kNoBounds) == 1);
  TARVEX_CHECK(std::abs(out(5) - q_true(5)) < 1e-11);
}

// --- joint kinds ---------------------------------------------------------------------------------

void check_joint_kinds() {
  KDL::Chain chain = planar_chain(2, 0.5);
  chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::TransX)));
  chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::Fixed)));
  chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotX)));
  const KDL::JntArray lb = joints({-1.0, -kInf, -kInf, -kFloatMax});
  const KDL::JntArray ub = joints({1.0, kInf, kInf, 3.4e38});
  const auto kinds = classify_joint_kinds(chain, lb, ub);
  TARVEX_CHECK(kinds.size() == 4);
  TARVEX_CHECK(kinds[0] == JointKind::LimitedRevolute);
  TARVEX_CHECK(kinds[1] == JointKind::UnlimitedRevolute);
  TARVEX_CHECK(kinds[2] == JointKind::Prismatic);
  TARVEX_CHECK(kinds[3] == JointKind::LimitedRevolute); // 3.4e38 is below the float maximum
  const auto wide = classify_joint_kinds(one_joint_chain(KDL::Joint::RotZ), joints({-kFloatMax}),
                                         joints({kFloatMax}));
  TARVEX_CHECK(wide.size() == 1 && wide[0] == JointKind::UnlimitedRevolute);
}

// --- KDL sub-solver ------------------------------------------------------------------------------

void check_kdl_aborted_before_the_call() {
  const KDL::Chain chain = six_joint_chain();
  KdlLimitIkSolver solver(chain, filled(6, -3), filled(6, 3), 10.0, 1e-5);
  solver.aborted = true;
  KDL::JntArray out = filled(6, 7.0);
  const KDL::JntArray seed = filled(6, 0.1);
  TARVEX_CHECK(solver.solve_pose(seed, forward(chain, seed), out, kNoBounds) == -3);
  TARVEX_CHECK(out(0) == 7.0 && out(5) == 7.0);
}

void check_kdl_seed_at_target_comes_back_unchanged_even_outside_the_limits() {
  const KDL::Chain chain = one_joint_chain(KDL::Joint::RotZ);
  KdlLimitIkSolver solver(chain, joints({-1}), joints({1}), 0.0, 1e-5);
  KDL::JntArray out(1);
  TARVEX_CHECK(solver.solve_pose(joints({2.0}), turned_about_z(2.0), out, kNoBounds) == 1);
  TARVEX_CHECK(out(0) == 2.0);
}

// A joint turning in place: the pseudo-inverse step is exactly the angle to go, so one pass with
// time limit 0 shows what the limit handling makes of it.
void check_kdl_limit_handling_of_one_step() {
  struct Case {
    double lb, ub, seed, target, expected;
  };
  const Case cases[] = {
      {-1, 1, 0.0, 1.5, 1.0},                 // a turn down lands below: clamped to the upper limit
      {-3, 3, 2.0, 3.5, 3.5 - kTwoPi},        // a turn down lands inside
      {-1, 1, 0.0, -1.5, -1.0},               // a turn up lands above: clamped to the lower limit
      {-3, 3, -2.0, -3.5, -3.5 + kTwoPi},     // a turn up lands inside
      {-kInf, kInf, 10.0, 11.5, 11.5},        // unlimited: never wrapped
      {-kFloatMax, kFloatMax, -10.0, -11.5, -11.5},
  };
  for (const Case &c : cases) {
    KdlLimitIkSolver solver(one_joint_chain(KDL::Joint::RotZ), joints({c.lb}), joints({c.ub}), 0.0,
                            1e-5);
    KDL::JntArray out(1);
    TARVEX_CHECK(solver.solve_pose(joints({c.seed}), turned_about_z(c.target), out, kNoBounds) ==
                 -3);
    if (!(std::abs(out(0) - c.expected) < 1e-12))
      std::cerr << "limits [" << c.lb << ", " << c.ub << "] step to " << c.target << ": got "
                << out(0) << ", expected " << c.expected << "\n";
    TARVEX_CHECK(std::abs(out(0) - c.expected) < 1e-12);
  }
  // With time to go on, the unlimited joint reaches its target where it is, many turns out.
  KdlLimitIkSolver unlimited(one_joint_chain(KDL::Joint::RotZ), joints({-kInf}), joints({kInf}),
                             0.05, 1e-5);
  KDL::JntArray out(1);
  TARVEX_CHECK(unlimited.solve_pose(joints({10.0}), turned_about_z(11.5), out, kNoBounds) == 1);
  TARVEX_CHECK(std::abs(out(0) - 11.5) < 1e-5);
}

void check_kdl_prismatic_clamping() {
  const KDL::Chain chain = one_joint_chain(KDL::Joint::TransX);
  for (const auto &[target_x, expected] : {std::pair{0.8, 0.5}, std::pair{-0.3, 0.0}}) {
    KdlLimitIkSolver solver(chain, joints({0.0}), joints({0.5}), 0.0, 1e-5);
    KDL::JntArray out(1);
    TARVEX_CHECK(solver.solve_pose(joints({0.2}), KDL::Frame(KDL::Vector(target_x, 0, 0)), out,
                                   kNoBounds) == -3);
    TARVEX_CHECK(out(0) == expected);
  }
}

void check_kdl_zero_joints_and_time_limits() {
  const KDL::Chain empty;
  KdlLimitIkSolver solver(empty, KDL::JntArray(0), KDL::JntArray(0), 0.01, 1e-5);
  KDL::JntArray out(0);
  TARVEX_CHECK(solver.solve_pose(KDL::JntArray(0), KDL::Frame::Identity(), out, kNoBounds) == 1);
  int rc = 0;
  const double elapsed = seconds_of(
      [&] { rc = solver.solve_pose(KDL::JntArray(0), kFarAway, out, kNoBounds); });
  TARVEX_CHECK(rc == -3 && elapsed >= 0.01 && elapsed < 0.5);

  // A negative tolerance is never met: the call runs out its time, even from the solution.
  const KDL::Chain chain = planar_chain(2, 0.5);
  KdlLimitIkSolver negative(chain, filled(2, -3), filled(2, 3), 0.01, -1e-5);
  KDL::JntArray q(2);
  const double negative_elapsed = seconds_of([&] {
    rc = negative.solve_pose(joints({0.3, 0.4}), forward(chain, joints({0.3, 0.4})), q, kNoBounds);
  });
  TARVEX_CHECK(rc == -3 && negative_elapsed >= 0.01);
}

void check_kdl_abort_from_another_thread() {
  const KDL::Chain chain = six_joint_chain();
  KdlLimitIkSolver solver(chain, filled(6, -3), filled(6, 3), 30.0, 1e-5);
  KDL::JntArray out(6);
  int rc = 0;
  const double elapsed = seconds_of([&] {
    std::thread aborter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      solver.aborted = true;
    });
    rc = solver.solve_pose(filled(6, 0.2), kFarAway, out, kNoBounds);
    aborter.join();
  });
  TARVEX_CHECK(rc == -3 && elapsed < 1.0);
}

// --- NLopt sub-solver ----------------------------------------------------------------------------

void check_nlopt_needs_two_joints() {
  for (const KDL::Chain &chain : {KDL::Chain(), one_joint_chain(KDL::Joint::RotZ)}) {
    const unsigned int n = chain.getNrOfJoints();
    NloptIkSolver solver(chain, filled(n, -1), filled(n, 1), 10.0, 1e-5);
    TARVEX_CHECK(solver.joint_kinds().empty() && !solver.searches());
    KDL::JntArray out(n);
    const KDL::JntArray seed = filled(n, 0.25);
    int rc = 0;
    const double elapsed = seconds_of(
        [&] { rc = solver.solve_pose(seed, forward(chain, seed), out, kNoBounds); });
    TARVEX_CHECK(rc == -3 && elapsed < 0.1);
    TARVEX_CHECK(n == 0 || out(0) == 0.25);
  }
}

void check_nlopt_seed_at_target_and_tolerance_magnitude() {
  const KDL::Chain chain = planar_chain(2, 0.5);
  for (const double eps : {1e-5, -1e-5}) {
    NloptIkSolver solver(chain, filled(2, -3), filled(2, 3), 1.0, eps);
    const KDL::JntArray seed = joints({0.3, -0.7});
    KDL::JntArray out(2);
    TARVEX_CHECK(solver.solve_pose(seed, forward(chain, seed), out, kNoBounds) == 1);
    TARVEX_CHECK(out(0) == 0.3 && out(1) == -0.7);
  }
}

// On failure the call returns the start point it prepared from the seed.
void check_nlopt_start_point() {
  struct Case {
    KDL::Joint::JointType type;
    double lb, ub, seed, expected;
  };
  const Case cases[] = {
      {KDL::Joint::RotZ, -1, 1, 1.5, 0.0}, // a turn down and up again: the middle of the range
      {KDL::Joint::RotZ, -3, 3, 3.5, 3.5 - kTwoPi},
      {KDL::Joint::RotZ, -3, 3, -3.5, -3.5 + kTwoPi},
      {KDL::Joint::RotZ, -kInf, kInf, 10.0, 10.0},
      {KDL::Joint::TransX, 0, 0.5, 0.8, 0.5},
      {KDL::Joint::TransX, 0, 0.5, -0.2, 0.0},
  };
  for (const Case &c : cases) {
    KDL::Chain chain;
    chain.addSegment(KDL::Segment(KDL::Joint(c.type), KDL::Frame(KDL::Vector(0.3, 0, 0))));
    chain.addSegment(
        KDL::Segment(KDL::Joint(KDL::Joint::RotZ), KDL::Frame(KDL::Vector(0.3, 0, 0))));
    NloptIkSolver solver(chain, joints({c.lb, -3}), joints({c.ub, 3}), 0.0, 1e-5);
    KDL::JntArray out(2);
    TARVEX_CHECK(solver.solve_pose(joints({c.seed, 0.1}), kFarAway, out, kNoBounds) == -3);
    if (!(std::abs(out(0) - c.expected) < 1e-12))
      std::cerr << "start point from " << c.seed << ": got " << out(0) << "\n";
    TARVEX_CHECK(std::abs(out(0) - c.expected) < 1e-12);
    TARVEX_CHECK(out(1) == 0.1);
  }
}

void check_nlopt_abort_and_time_limit() {
  const KDL::Chain chain = six_joint_chain();
  KDL::JntArray out(6);
  int rc = 0;

  NloptIkSolver aborted(chain, filled(6, -3), filled(6, 3), 10.0, 1e-5);
  aborted.aborted = true;
  double elapsed =
      seconds_of([&] { rc = aborted.solve_pose(filled(6, 0.2), kFarAway, out, kNoBounds); });
  TARVEX_CHECK(rc == -3 && elapsed < 0.5);

  NloptIkSolver timed(chain, filled(6, -3), filled(6, 3), 0.03, 1e-5);
  elapsed = seconds_of([&] { rc = timed.solve_pose(filled(6, 0.2), kFarAway, out, kNoBounds); });
  TARVEX_CHECK(rc == -3 && elapsed >= 0.03 && elapsed < 0.5);

  NloptIkSolver interrupted(chain, filled(6, -3), filled(6, 3), 30.0, 1e-5);
  elapsed = seconds_of([&] {
    std::thread aborter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      interrupted.aborted = true;
    });
    rc = interrupted.solve_pose(filled(6, 0.2), kFarAway, out, kNoBounds);
    aborter.join();
  });
  TARVEX_CHECK(rc == -3 && elapsed < 1.0);
}

// --- both sub-solvers on reachable targets -------------------------------------------------------

template <typename Solver> void check_solves(const KDL::Chain &chain, const char *name) {
  const unsigned int n = chain.getNrOfJoints();
  Solver solver(chain, filled(n, -kPi), filled(n, kPi), 0.5, 1e-5);
  int solved = 0;
  for (int trial = 0; trial < 10; ++trial) {
    KDL::JntArray q_true(n);
    KDL::JntArray seed(n);
    for (unsigned int i = 0; i < n; ++i) {
      q_true(i) = std::sin(1.7 * trial + i) * 2.0;
      seed(i) = std::cos(0.9 * trial + 2.0 * i) * 2.5;
    }
    const KDL::Frame target = forward(chain, q_true);
    KDL::JntArray out(n);
    if (solver.solve_pose(seed, target, out, kNoBounds) == 1 && reaches(chain, out, target, 1e-5))
      ++solved;
  }
  if (solved != 10)
    std::cerr << name << ": " << solved << " of 10 solved\n";
  TARVEX_CHECK(solved == 10);
}

// --- engine --------------------------------------------------------------------------------------

void check_engine_not_prepared_and_no_time() {
  const KDL::Chain chain = planar_chain(2, 0.5);
  TracIkEngine engine(chain, filled(2, -3), filled(2, 3), 0.005, 1e-5, TracIkSolveType::Speed);
  KDL::JntArray out(2);
  std::string message;
  try {
    engine.solve(joints({0.1, 0.2}), KDL::Frame::Identity(), out, kNoBounds);
  } catch (const std::logic_error &error) {
    message = error.what();
  }
  TARVEX_CHECK(message == "trac_ik: solver is not prepared. Call prepare() before solve().");

  engine.prepare();
  for (const double maxtime : {0.0, -1.0}) {
    engine.set_maxtime(maxtime);
    const KDL::JntArray seed = joints({0.1, 0.2});
    TARVEX_CHECK(engine.solve(seed, forward(chain, seed), out, kNoBounds) == -3);
    TARVEX_CHECK(out(0) == 0.1 && out(1) == 0.2);
  }
}

void check_engine_modes() {
  const KDL::Chain chain = six_joint_chain();
  for (const TracIkSolveType type :
       {TracIkSolveType::Speed, TracIkSolveType::Distance, TracIkSolveType::Manip1,
        TracIkSolveType::Manip2, TracIkSolveType::Manip3}) {
    TracIkEngine engine(chain, filled(6, -kPi), filled(6, kPi), 0.05, 1e-5, type);
    engine.prepare();
    const KDL::JntArray q_true = joints({0.3, -0.8, 1.2, 0.4, -0.6, 0.9});
    const KDL::Frame target = forward(chain, q_true);
    KDL::JntArray out(6);
    int found = 0;
    const double elapsed =
        seconds_of([&] { found = engine.solve(filled(6, 1.0), target, out, kNoBounds); });
    TARVEX_CHECK(found >= 1);
    TARVEX_CHECK(reaches(chain, out, target, 1e-5));
    for (unsigned int i = 0; i < 6; ++i)
      TARVEX_CHECK(out(i) >= -kPi && out(i) <= kPi);
    if (type == TracIkSolveType::Speed)
      TARVEX_CHECK(elapsed < 0.05);
    else
      TARVEX_CHECK(elapsed >= 0.05 && found >= 2); // ran to the deadline, found several
  }
}

// Two links of equal length: the elbow-up and elbow-down solutions. Distance returns the one
// nearer the seed.
void check_engine_distance_picks_the_nearer_solution() {
  const KDL::Chain chain = planar_chain(2, 0.5);
  TracIkEngine engine(chain, filled(2, -kPi), filled(2, kPi), 0.03, 1e-5,
                      TracIkSolveType::Distance);
  engine.prepare();
  const KDL::JntArray down = joints({0.2, 1.0});
  const KDL::JntArray up = joints({1.2, -1.0}); // the same tip position, mirrored elbow
  const KDL::Frame target = forward(chain, down);
  TARVEX_CHECK((forward(chain, up).p - target.p).Norm() < 1e-12);
  const KDL::Frame position_only = target;
  KDL::Twist bounds = KDL::Twist::Zero();
  bounds.rot = KDL::Vector(10, 10, 10); // any orientation
  for (const auto &[seed, nearer] :
       {std::pair{joints({1.1, -0.9}), up}, std::pair{joints({0.3, 0.9}), down}}) {
    KDL::JntArray out(2);
    const int found = engine.solve(seed, position_only, out, bounds);
    TARVEX_CHECK(found == 2);
    TARVEX_CHECK(std::abs(out(0) - nearer(0)) < 1e-3 && std::abs(out(1) - nearer(1)) < 1e-3);
  }
}

// Manipulability of a planar chain of three 0.5 m links at q, worked out independently of KDL:
// the Jacobian column of joint i is (z x (p - o_i), z), its singular values the square roots of
// the eigenvalues of J^T J. Returns the three scores (Manip1, Manip2, Manip3) with the joint
// limit penalty for limits of +-pi.
std::array<double, 3> planar_manipulability_scores(const KDL::JntArray &q) {
  Eigen::Vector2d origins[4] = {Eigen::Vector2d::Zero()};
  double angle = 0.0;
  for (int i = 0; i < 3; ++i) {
    angle += q(i);
    origins[i + 1] = origins[i] + 0.5 * Eigen::Vector2d(std::cos(angle), std::sin(angle));
  }
  Eigen::Matrix3d jacobian; // rows: vx, vy, wz (the other three rows are zero)
  for (int i = 0; i < 3; ++i) {
    const Eigen::Vector2d d = origins[3] - origins[i];
    jacobian.col(i) << -d.y(), d.x(), 1.0;
  }
  const Eigen::Vector3d eigenvalues =
      Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(jacobian.transpose() * jacobian)
          .eigenvalues(); // increasing
  const double smallest = std::sqrt(eigenvalues(0));
  const double largest = std::sqrt(eigenvalues(2));
  double p = 1.0;
  for (int i = 0; i < 3; ++i)
    p *= (kPi - q(i)) * (q(i) + kPi) / (4.0 * kPi * kPi);
  const double penalty = 1.0 - std::exp(-p);
  return {penalty * smallest * std::sqrt(eigenvalues(1)) * largest,
          penalty * smallest / largest, penalty * smallest};
}

// A planar pose of three equal links has two solutions, elbow up and elbow down, whose Jacobians
// differ (the last link keeps its direction). Each Manip mode must return the one with the larger
// score of its own; the two poses are chosen so that the modes disagree.
void check_engine_manip_modes_pick_the_best_score() {
  const KDL::Chain chain = planar_chain(3, 0.5);
  for (const KDL::JntArray &a : {joints({-0.2, 1.9, -1.8}), joints({0.1, 2.2, -2.4})}) {
    const KDL::JntArray b = joints({a(0) + a(1), -a(1), a(2) + a(1)}); // the mirrored elbow
    const KDL::Frame target = forward(chain, a);
    TARVEX_CHECK(reaches(chain, b, target, 1e-12));
    const auto score_a = planar_manipulability_scores(a);
    const auto score_b = planar_manipulability_scores(b);
    bool disagree = false;
    for (int m = 0; m < 3; ++m) {
      TARVEX_CHECK(std::abs(score_a[m] - score_b[m]) > 0.02 * std::max(score_a[m], score_b[m]));
      disagree = disagree || (score_a[m] > score_b[m]) != (score_a[0] > score_b[0]);
    }
    TARVEX_CHECK(disagree);
    const TracIkSolveType types[] = {TracIkSolveType::Manip1, TracIkSolveType::Manip2,
                                     TracIkSolveType::Manip3};
    for (int m = 0; m < 3; ++m) {
      TracIkEngine engine(chain, filled(3, -kPi), filled(3, kPi), 0.03, 1e-5, types[m]);
      engine.prepare();
      const KDL::JntArray &best = score_a[m] > score_b[m] ? a : b;
      KDL::JntArray out(3);
      TARVEX_CHECK(engine.solve(filled(3, 0.0), target, out, kNoBounds) == 2);
      bool picked = true;
      for (unsigned int i = 0; i < 3; ++i)
        picked = picked && std::abs(out(i) - best(i)) < 1e-3;
      if (!picked)
        std::cerr << "Manip" << m + 1 << " picked (" << out(0) << ", " << out(1) << ", " << out(2)
                  << ")\n";
      TARVEX_CHECK(picked);
    }
  }
}

// A seed that reaches the target outside the limits is what the KDL sub-solver returns first;
// the engine must not take it. Here no configuration within the limits reaches the target.
void check_engine_refuses_out_of_limit_solutions() {
  const KDL::Chain chain = planar_chain(2, 0.5);
  for (const TracIkSolveType type : {TracIkSolveType::Speed, TracIkSolveType::Manip1}) {
    TracIkEngine engine(chain, joints({-1, -3}), joints({1, 3}), 0.02, 1e-5, type);
    engine.prepare();
    const KDL::JntArray seed = joints({2.0, 0.5});
    KDL::JntArray out(2);
    TARVEX_CHECK(engine.solve(seed, forward(chain, seed), out, kNoBounds) == -3);
    TARVEX_CHECK(out(0) == 2.0 && out(1) == 0.5);
  }
}

// Next to a seed of 1e12 rad or more a whole number of turns is no longer exact in double
// precision: the turns that bring a sub-solver's solution near the seed move it off the target.
// Such a result is no solution; a seed a few turns away still gives its solution back.
void check_engine_refuses_solutions_that_wrapping_moved_off_the_target() {
  const KDL::Chain chain = six_joint_chain();
  const KDL::JntArray q_true = joints({0.3, -0.8, 1.2, 0.4, -0.6, 0.9});
  const KDL::Frame target = forward(chain, q_true);
  for (const TracIkSolveType type : {TracIkSolveType::Speed, TracIkSolveType::Distance}) {
    TracIkEngine engine(chain, filled(6, -2 * kPi), filled(6, 2 * kPi), 0.05, 1e-5, type);
    engine.prepare();
    for (const double offset : {4 * kTwoPi, 1e12, 1e15, 1e300}) {
      KDL::JntArray seed = q_true;
      for (unsigned int i = 0; i < 6; ++i)
        seed(i) += offset;
      KDL::JntArray out(6);
      const int found = engine.solve(seed, target, out, kNoBounds);
      if (offset < 1e3)
        TARVEX_CHECK(found >= 1);
      if (found >= 1 && !reaches(chain, out, target, 1e-5))
        std::cerr << "offset " << offset << ": a result off the target counted as a solution\n";
      TARVEX_CHECK(found < 1 || reaches(chain, out, target, 1e-5));
    }
  }
}

// The NLopt search takes a negative tolerance by its magnitude and the KDL search never meets it:
// the engine keeps what the NLopt search finds, and a one-joint chain, which only the KDL search
// can solve, finds nothing.
void check_engine_with_a_negative_tolerance() {
  const KDL::Chain chain = six_joint_chain();
  const KDL::JntArray q_true = joints({0.3, -0.8, 1.2, 0.4, -0.6, 0.9});
  const KDL::Frame target = forward(chain, q_true);
  for (const TracIkSolveType type :
       {TracIkSolveType::Speed, TracIkSolveType::Distance, TracIkSolveType::Manip1,
        TracIkSolveType::Manip2, TracIkSolveType::Manip3}) {
    TracIkEngine engine(chain, filled(6, -kPi), filled(6, kPi), 0.2, -1e-5, type);
    engine.prepare();
    KDL::JntArray out(6);
    const int found = engine.solve(filled(6, 0.5), target, out, kNoBounds);
    TARVEX_CHECK(found >= 1);
    TARVEX_CHECK(reaches(chain, out, target, 1e-5));
  }
  const KDL::Chain one_joint = one_joint_chain(KDL::Joint::RotZ);
  TracIkEngine engine(one_joint, filled(1, -kPi), filled(1, kPi), 0.02, -1e-5,
                      TracIkSolveType::Speed);
  engine.prepare();
  KDL::JntArray out(1);
  TARVEX_CHECK(engine.solve(joints({0.2}), turned_about_z(0.7), out, kNoBounds) == -3);
}

void check_engine_zero_joints() {
  for (const TracIkSolveType type :
       {TracIkSolveType::Speed, TracIkSolveType::Distance, TracIkSolveType::Manip1,
        TracIkSolveType::Manip2, TracIkSolveType::Manip3}) {
    TracIkEngine engine(KDL::Chain(), KDL::JntArray(0), KDL::JntArray(0), 0.005, 1e-5, type);
    engine.prepare();
    KDL::JntArray out(0);
    TARVEX_CHECK(engine.solve(KDL::JntArray(0), KDL::Frame::Identity(), out, kNoBounds) == 1);
    TARVEX_CHECK(engine.solve(KDL::JntArray(0), kFarAway, out, kNoBounds) == -3);
  }
  // Nothing can move, so there is nothing to race for: the answer comes at once, not at the
  // deadline, and no time still means no solution.
  TracIkEngine engine(KDL::Chain(), KDL::JntArray(0), KDL::JntArray(0), 0.5, 1e-5,
                      TracIkSolveType::Distance);
  engine.prepare();
  KDL::JntArray out(0);
  int found = 0;
  const double elapsed =
      seconds_of([&] { found = engine.solve(KDL::JntArray(0), kFarAway, out, kNoBounds); });
  TARVEX_CHECK(found == -3 && elapsed < 0.1);
  engine.set_maxtime(0.0);
  TARVEX_CHECK(engine.solve(KDL::JntArray(0), KDL::Frame::Identity(), out, kNoBounds) == -3);
}

// --- restart draws -------------------------------------------------------------------------------

// Every restart draw is finite and inside the range a robotics engineer would search: a turn next
// to a one-sided limit, a turn either side of the centre where no limit is usable.
void check_restart_draws_stay_finite() {
  struct Case {
    KDL::Joint::JointType type;
    double lb, ub, lo, hi;
  };
  const double centre = 0.7;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {KDL::Joint::RotZ, -2.0, 3.0, -2.0, 3.0},
      {KDL::Joint::RotZ, -kInf, 1.0, 1.0 - kTwoPi, 1.0},
      {KDL::Joint::RotZ, -1.0, kInf, -1.0, -1.0 + kTwoPi},
      {KDL::Joint::RotZ, -kFloatMax, kFloatMax, centre - kTwoPi, centre + kTwoPi},
      {KDL::Joint::RotZ, kInf, -kInf, centre - kTwoPi, centre + kTwoPi}, // nothing fits
      {KDL::Joint::RotZ, nan, nan, centre - kTwoPi, centre + kTwoPi},
      {KDL::Joint::TransX, -1e308, 1e308, -1e308, 1e308}, // the span overflows a double
  };
  for (const Case &c : cases) {
    const KDL::Chain chain = one_joint_chain(c.type);
    const KDL::JntArray lb = joints({c.lb});
    const KDL::JntArray ub = joints({c.ub});
    const auto kinds = classify_joint_kinds(chain, lb, ub);
    std::vector<double> fractions(1);
    KDL::JntArray q(1);
    bool inside = true;
    for (int draw = 0; draw < 500; ++draw) {
      draw_restart(kinds, lb, ub, joints({centre}), fractions, q);
      inside = inside && std::isfinite(q(0)) && c.lo <= q(0) && q(0) <= c.hi;
    }
    if (!inside)
      std::cerr << "restart draw for limits [" << c.lb << ", " << c.ub << "]: " << q(0) << "\n";
    TARVEX_CHECK(inside);
    TARVEX_CHECK(std::isfinite(scaled_draw(0.0, c.lo, c.hi)) &&
                 std::isfinite(scaled_draw(1.0, c.lo, c.hi)));
  }
}

// The KDL racer jumps to a random configuration when it stalls: with the target out of reach it
// stalls at once, so a one-sided limit is drawn from on every pass.
void check_kdl_stall_jumps_stay_finite_with_one_sided_limits() {
  for (const auto &[lb, ub] : {std::pair{-kInf, 1.0}, std::pair{-1.0, kInf}}) {
    KdlLimitIkSolver solver(one_joint_chain(KDL::Joint::RotZ), joints({lb}), joints({ub}), 0.01,
                            1e-5);
    KDL::JntArray out(1);
    TARVEX_CHECK(solver.solve_pose(joints({0.2}), turned_about_z(0.3) * kFarAway, out,
                                   kNoBounds) == -3);
    TARVEX_CHECK(std::isfinite(out(0)) && lb <= out(0) && out(0) <= ub);
  }
}

void check_open_prismatic_limits_are_refused() {
  KDL::Chain chain = planar_chain(1, 0.5);
  chain.addSegment(KDL::Segment(KDL::Joint("slide", KDL::Joint::TransX)));
  require_drawable_limits(chain, joints({-kInf, 0.0}), joints({kInf, 0.5}), "Test");
  for (const auto &[lower, upper] : {std::pair{0.0, kInf}, std::pair{-kInf, 0.5}}) {
    std::string message;
    try {
      require_drawable_limits(chain, joints({-1.0, lower}), joints({1.0, upper}), "Test");
    } catch (const std::invalid_argument &error) {
      message = error.what();
    }
    const std::string limits = lower == 0.0 ? "[0, inf]" : "[-inf, 0.5]";
    TARVEX_CHECK(message == "Test cannot search prismatic joint 'slide' with limits " + limits +
                                ": its limits must be finite.");
  }
}

// --- the solver front ----------------------------------------------------------------------------

void check_front_keeps_the_engine_in_step() {
  const std::string ur5 = std::string(TARVEX_ROBOTS_DIR) + "/ur_description/urdf/ur5_robot.urdf";
  TracIkSolver solver(ur5, "", "tool0", 1e-5, std::nullopt, "Speed", false);
  const TracIkEngine *engine = solver.problem().engine.get();
  TARVEX_CHECK(engine->maxtime() == TracIkSolver::kDefaultAttemptSeconds);
  solver.set_timeout(0.02);
  solver.set_solve_type("Manip2");
  TARVEX_CHECK(solver.problem().engine.get() == engine);
  TARVEX_CHECK(engine->maxtime() == 0.02 && engine->solve_type() == TracIkSolveType::Manip2);
  solver.set_eps(1e-5);
  TARVEX_CHECK(solver.problem().engine.get() == engine);
  solver.set_eps(1e-6);
  TARVEX_CHECK(solver.problem().engine.get() != engine);
  engine = solver.problem().engine.get();
  TARVEX_CHECK(engine->maxtime() == 0.02 && engine->solve_type() == TracIkSolveType::Manip2);

  // New limits rebuild the engine: limits widened to none make every joint unlimited, so
  // restarts draw around the seed instead of across an infinite range (NaN).
  const Eigen::VectorXd none = Eigen::VectorXd::Constant(6, kInf);
  solver.set_joint_limits(-none, none);
  TARVEX_CHECK(solver.problem().engine.get() != engine);
  for (const JointKind kind : solver.problem().engine->joint_kinds())
    TARVEX_CHECK(kind == JointKind::UnlimitedRevolute);
  TARVEX_CHECK(solver.problem().kdl_lower(0) == -kInf);
}

} // namespace

int main() {
  check_rotation_vector_at_every_angle();
  check_kdl_meets_a_tolerance_below_a_microradian();
  check_joint_kinds();
  check_kdl_aborted_before_the_call();
  check_kdl_seed_at_target_comes_back_unchanged_even_outside_the_limits();
  check_kdl_limit_handling_of_one_step();
  check_kdl_prismatic_clamping();
  check_kdl_zero_joints_and_time_limits();
  check_kdl_abort_from_another_thread();
  check_nlopt_needs_two_joints();
  check_nlopt_seed_at_target_and_tolerance_magnitude();
  check_nlopt_start_point();
  check_nlopt_abort_and_time_limit();
  check_solves<KdlLimitIkSolver>(planar_chain(2, 0.5), "KDL, planar");
  check_solves<KdlLimitIkSolver>(six_joint_chain(), "KDL, six joints");
  check_solves<NloptIkSolver>(planar_chain(2, 0.5), "NLopt, planar");
  check_solves<NloptIkSolver>(six_joint_chain(), "NLopt, six joints");
  check_engine_not_prepared_and_no_time();
  check_engine_modes();
  check_engine_distance_picks_the_nearer_solution();
  check_engine_manip_modes_pick_the_best_score();
  check_engine_refuses_out_of_limit_solutions();
  check_engine_refuses_solutions_that_wrapping_moved_off_the_target();
  check_engine_with_a_negative_tolerance();
  check_engine_zero_joints();
  check_restart_draws_stay_finite();
  check_kdl_stall_jumps_stay_finite_with_one_sided_limits();
  check_open_prismatic_limits_are_refused();
  check_front_keeps_the_engine_in_step();
  return tarvex::test::finish();
}
