// The revision counter is how holders of Pinocchio data made from model() notice that the model
// changed under them; Python cannot see it.

#include <stdexcept>

#include "talmuir/kinematic_model.hpp"
#include "tests/cpp/check.hpp"

using tarvex::talmuir::KinematicModel;

int main() {
  const std::string arm = "../data/two_link_arm.urdf";
  const std::string robot = "../data/continuous_joint.urdf";

  KinematicModel model;
  TARVEX_CHECK(model.revision() == 0);

  bool threw = false;
  try {
    model.build_from_urdf("../data/missing.urdf", "../data", "", 0.005);
  } catch (const std::invalid_argument &) {
    threw = true;
  }
  TARVEX_CHECK(threw);
  TARVEX_CHECK(model.revision() == 0); // a failed build changes nothing

  model.build_from_urdf(arm, "../data", "", 0.005);
  const auto after_build = model.revision();
  TARVEX_CHECK(after_build > 0);
  TARVEX_CHECK(model.model().nq == 2);

  model.add_frame("tool", "tcp", Eigen::Matrix4d::Identity());
  const auto after_frame = model.revision();
  TARVEX_CHECK(after_frame > after_build);

  try {
    model.add_frame("tool", "tcp", Eigen::Matrix4d::Identity());
  } catch (const std::runtime_error &) {
  }
  TARVEX_CHECK(model.revision() == after_frame); // a refused frame changes nothing

  model.build_from_urdf(robot, "../data", "", 0.005);
  TARVEX_CHECK(model.revision() > after_frame);
  TARVEX_CHECK(model.model().nq == 4);
  TARVEX_CHECK(model.geometry_model().ngeoms == 0);

  // The overloads that take the model's lock as held refuse a lock that is not taken, or that is
  // another model's, before they change anything.
  const auto refuses = [&](KinematicModel::ExclusiveLock &lock) {
    try {
      model.add_frame("universe", "refused", Eigen::Matrix4d::Identity(), lock);
    } catch (const std::logic_error &) {
      return true;
    }
    return false;
  };
  const auto before_refusals = model.revision();
  KinematicModel other;
  KinematicModel::ExclusiveLock not_taken = model.exclusive_lock();
  KinematicModel::ExclusiveLock others = other.exclusive_lock();
  others.lock();
  TARVEX_CHECK(refuses(not_taken));
  TARVEX_CHECK(refuses(others));
  TARVEX_CHECK(model.revision() == before_refusals);
  KinematicModel::ExclusiveLock held = model.exclusive_lock();
  held.lock();
  model.add_frame("universe", "accepted", Eigen::Matrix4d::Identity(), held);
  TARVEX_CHECK(model.revision() > before_refusals);

  return tarvex::test::finish();
}
