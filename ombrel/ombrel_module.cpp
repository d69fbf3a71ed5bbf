/*
 * Builds the Python extension module ombrel with pybind11. It registers the profiled-result
 * record, the common solver interface IkSolverBase, the CLIK tuning base, the two CLIK solvers and
 * the TRAC-IK style solver, each with its constructor defaults, docstrings and repr. Classes are
 * registered base first, because pybind11 must already know a base type before a class that names
 * it is bound. Solving and the setters run through release_gil, while the plain getters such as nq
 * and neutral_configuration keep the interpreter lock.
 */
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/python_binding.hpp"
#include "ombrel/clik_solvers.hpp"
#include "ombrel/ik_solver_base.hpp"
#include "ombrel/trac_ik_solver.hpp"

namespace py = pybind11;
using tarvex::python::release_gil;
using namespace tarvex::ombrel;

namespace {

using Seeds = std::vector<std::optional<Eigen::VectorXd>>;

// These strings become the Python docstrings of the bound methods and constructors, so they are
// the contract Python callers read.
constexpr const char *kSolveDoc =
    "Solve IK for one or more target poses in order. Returns one joint configuration per pose, "
    "or None for a pose with no solution. q_inits is empty or holds one seed (or None) per pose; "
    "a pose's own seed is tried before the previous solution.";
constexpr const char *kSolveProfiledDoc =
    "Solve IK for one or more target poses in order. Returns one SolveProfiledResult per pose, "
    "with converged False for a pose with no solution. q_inits is empty or holds one seed (or "
    "None) per pose; a pose's own seed is tried before the previous solution.";

constexpr const char *kClikInitDoc =
    "Load a CLIK solver for one frame of a URDF robot.\n\n"
    "Args:\n"
    "    urdf_path: the robot's URDF; the solver loads its own model from it (ValueError when "
    "the file cannot be used).\n"
    "    package_dir: the folder that holds the package named in package:// URIs; the solvers "
    "read no meshes, so it is not used.\n"
    "    frame_name: the frame whose pose is solved for (RuntimeError when the model has no "
    "frame of that name).\n"
    "    eps: bound on the norm of the 6-vector SE(3) error (metres and radians in one norm).\n"
    "    it_max, dt, damp: iterations per attempt, step scale and damping of the damped "
    "least-squares step.\n"
    "    timeout: seconds per pose, or None for no time limit (MultiStartClikSolver then gives "
    "up after 100 random restarts).\n"
    "    verbose: one line per pose on the process's standard output.\n\n"
    "Target poses are 4x4 homogeneous transforms of the frame in the model's world frame (the "
    "URDF's root link), in metres, taken as given: they are not checked for rigidity. "
    "Configurations are float64 vectors of nq() entries, radians for revolute and metres for "
    "prismatic joints; a continuous joint takes two entries (cos, sin).";
constexpr const char *kTracIkInitDoc =
    "Load a TRAC-IK style solver for one frame of a URDF robot.\n\n"
    "Args:\n"
    "    urdf_path: the robot's URDF; the solver loads its own model from it (ValueError when "
    "the file cannot be used).\n"
    "    package_dir: the folder that holds the package named in package:// URIs; the solvers "
    "read no meshes, so it is not used.\n"
    "    frame_name: the frame whose pose is solved for (RuntimeError when the model has no "
    "frame of that name).\n"
    "    eps: bound on each of the six pose-error components in the target's frame (metres and "
    "radians).\n"
    "    timeout: seconds per seed attempt (finite when solving), or None for 5 ms.\n"
    "    solve_type: 'Speed', 'Distance', 'Manip1', 'Manip2' or 'Manip3' (ValueError "
    "otherwise).\n"
    "    verbose: one line per pose on the process's standard output.\n\n"
    "The path from the model's root to the frame may hold only bounded revolute and prismatic "
    "joints (RuntimeError otherwise). "
    "Target poses are 4x4 homogeneous transforms of the frame in the model's world frame (the "
    "URDF's root link), in metres, taken as given: they are not checked for rigidity. "
    "Configurations are float64 vectors of nq() entries, radians for revolute and metres for "
    "prismatic joints; a continuous joint takes two entries (cos, sin).";

std::string result_repr(const SolveProfiledResult &result) {
  char total_s[64];
  std::snprintf(total_s, sizeof total_s, "%f", result.total_s);
  return std::string("<ombrel.SolveProfiledResult converged=") +
         (result.converged ? "True" : "False") +
         " seeds=" + std::to_string(result.num_seeds_tried) + " total_s=" + total_s + ">";
}

template <typename Solver> std::string solver_repr(const char *class_name, const Solver &solver) {
  return std::string("<ombrel.") + class_name + " nq=" + std::to_string(solver.nq()) + ">";
}

// Of all arguments only timeout takes None: the flags are marked none(false) because pybind11
// would otherwise read None as False.
//
// Setters and the limit getters wait for the solver lock, which a solve on another thread holds
// for its whole run: they wait without the interpreter lock (release_gil), so that Python's other
// threads go on meanwhile. Their arguments are converted before the lock is released.

// Both CLIK solvers take the same nine constructor arguments.
template <typename Solver> void bind_clik_solver(py::module_ &m, const char *class_name) {
  // The type list of py::init must match a Solver constructor exactly, and the py::arg entries
  // name its parameters in the same order. ClikBase must already be registered, which the module
  // body ensures by binding it first. The repr lambda holds class_name by pointer; each caller
  // passes a string literal.
  py::class_<Solver, ClikBase>(m, class_name)
      .def(py::init<const std::string &, const std::string &, const std::string &, double, int,
                    double, double, std::optional<double>, bool>(),
           py::arg("urdf_path"), py::arg("package_dir"), py::arg("frame_name"),
           py::arg("eps") = 1e-9, py::arg("it_max") = 10000, py::arg("dt") = 0.75,
           py::arg("damp") = 1e-12, py::arg("timeout") = py::none(),
           py::arg("verbose").none(false) = false, kClikInitDoc)
      .def("__repr__",
           [class_name](const Solver &self) { return solver_repr(class_name, self); });
}

} // namespace

// The module name given here must match the built extension's file name for Python to import it.
PYBIND11_MODULE(ombrel, m) {
  m.doc() = "Inverse kinematics solvers (Pinocchio-based CLIK and TRAC-IK): 4x4 world-frame "
            "poses in metres to configurations in radians and metres.";

  // Array fields are read-only views into the record (def_readonly hands out const references
  // with the reference_internal policy); list fields are copied on every read.
  py::class_<SolveProfiledResult>(m, "SolveProfiledResult")
      .def_readonly("q", &SolveProfiledResult::q)
      .def_readonly("converged", &SolveProfiledResult::converged)
      .def_readonly("total_s", &SolveProfiledResult::total_s)
      .def_readonly("num_seeds_tried", &SolveProfiledResult::num_seeds_tried)
      .def_readonly("seed_times_s", &SolveProfiledResult::seed_times_s)
      .def_readonly("seed_iterations", &SolveProfiledResult::seed_iterations)
      .def_readonly("seed_converged", &SolveProfiledResult::seed_converged)
      .def_readonly("winning_seed_index", &SolveProfiledResult::winning_seed_index)
      .def_readonly("pose_se3_error_vector", &SolveProfiledResult::pose_se3_error_vector)
      .def_readonly("linear_error_m", &SolveProfiledResult::linear_error_m)
      .def_readonly("angular_error_rad_vec", &SolveProfiledResult::angular_error_rad_vec)
      .def_readonly("linear_error_norm_meters", &SolveProfiledResult::linear_error_norm_meters)
      .def_readonly("angular_error_norm_rad", &SolveProfiledResult::angular_error_norm_rad)
      .def("__repr__", &result_repr);

  // Seeds() is converted to a Python object once, when the binding is made, and converted back for
  // each call that omits q_inits. solve and solve_profiled use release_gil for the whole batch of
  // poses. nq, nv, neutral_configuration and random_configuration are bound without it, so they
  // run holding the interpreter lock.
  py::class_<IkSolverBase>(m, "IkSolverBase")
      .def("solve", &IkSolverBase::solve, py::arg("target_poses"), py::arg("q_inits") = Seeds(),
           py::arg("seed_from_previous_solution").none(false) = false, release_gil(), kSolveDoc)
      .def("solve_profiled", &IkSolverBase::solve_profiled, py::arg("target_poses"),
           py::arg("q_inits") = Seeds(),
           py::arg("seed_from_previous_solution").none(false) = false, release_gil(),
           kSolveProfiledDoc)
      .def("nq", &IkSolverBase::nq)
      .def("nv", &IkSolverBase::nv)
      .def("neutral_configuration", &IkSolverBase::neutral_configuration)
      .def("random_configuration", &IkSolverBase::random_configuration)
      // Copies, so that writing into the array leaves the solver alone.
      .def("lower_position_limits", &IkSolverBase::lower_position_limits, release_gil())
      .def("upper_position_limits", &IkSolverBase::upper_position_limits, release_gil())
      .def("set_eps", &IkSolverBase::set_eps, py::arg("eps"), release_gil())
      .def("set_timeout", &IkSolverBase::set_timeout, py::arg("timeout"), release_gil())
      .def("set_verbose", &IkSolverBase::set_verbose, py::arg("verbose").none(false),
           release_gil())
      .def("set_joint_limits", &IkSolverBase::set_joint_limits, py::arg("lower"),
           py::arg("upper"), release_gil());

  // Bound with IkSolverBase as its base, and before the CLIK solvers that derive from it. Its
  // three setters therefore apply to both CLIK solvers.
  py::class_<ClikBase, IkSolverBase>(m, "ClikBase")
      .def("set_it_max", &ClikBase::set_it_max, py::arg("it_max"), release_gil())
      .def("set_dt", &ClikBase::set_dt, py::arg("dt"), release_gil())
      .def("set_damp", &ClikBase::set_damp, py::arg("damp"), release_gil());

  // Both classes share ClikBase's setters and the base solve methods; in the binding, only the
  // class name differs.
  bind_clik_solver<ClikSolver>(m, "ClikSolver");
  bind_clik_solver<MultiStartClikSolver>(m, "MultiStartClikSolver");

  // Bound directly on IkSolverBase, so it has none of the CLIK setters; its constructor defaults
  // solve_type to "Speed".
  py::class_<TracIkSolver, IkSolverBase>(m, "TracIkSolver")
      .def(py::init<const std::string &, const std::string &, const std::string &, double,
                    std::optional<double>, const std::string &, bool>(),
           py::arg("urdf_path"), py::arg("package_dir"), py::arg("frame_name"),
           py::arg("eps") = 1e-5, py::arg("timeout") = py::none(),
           py::arg("solve_type") = "Speed", py::arg("verbose").none(false) = false,
           kTracIkInitDoc)
      .def("set_solve_type", &TracIkSolver::set_solve_type, py::arg("solve_type"), release_gil())
      .def("__repr__",
           [](const TracIkSolver &self) { return solver_repr("TracIkSolver", self); });
}
