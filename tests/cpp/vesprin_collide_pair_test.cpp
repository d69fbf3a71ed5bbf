// The pair test of the collision checker on shapes no URDF or attach can produce (a geometry
// without a shape), and at the edge of the margin, where Python cannot place shapes exactly.

#include <memory>

#include <coal/shape/geometric_shapes.h>

#include "tests/cpp/check.hpp"
#include "vesprin/collision_checker.hpp"

using namespace tarvex::vesprin;

namespace {

pinocchio::GeometryObject geometry_of(std::shared_ptr<coal::CollisionGeometry> shape) {
  return pinocchio::GeometryObject("g", 0, 0, pinocchio::SE3::Identity(), shape);
}

CollisionEntry entry_at(const pinocchio::GeometryObject &geometry, double x) {
  CollisionEntry entry;
  entry.geometry = &geometry;
  entry.world_T_geometry = coal::Transform3s(coal::Matrix3s::Identity(), coal::Vec3s(x, 0, 0));
  entry.link_name = "link";
  return entry;
}

coal::CollisionRequest request_with_margin(double margin) {
  coal::CollisionRequest request;
  request.num_max_contacts = 1;
  request.security_margin = margin;
  return request;
}

} // namespace

int main() {
  const auto box = geometry_of(std::make_shared<coal::Box>(1.0, 1.0, 1.0));
  const auto no_shape = geometry_of(nullptr);

  // Unit boxes 1.01 apart along x: their faces are 0.01 apart.
  const CollisionEntry a = entry_at(box, 0.0), b = entry_at(box, 1.01);
  TARVEX_CHECK(!collide_pair(request_with_margin(0.0), a, b));
  TARVEX_CHECK(!collide_pair(request_with_margin(0.009), a, b));
  TARVEX_CHECK(collide_pair(request_with_margin(0.011), a, b));
  TARVEX_CHECK(collide_pair(request_with_margin(0.0), a, entry_at(box, 0.5)));

  // A missing shape never collides, on either side, whatever the margin.
  const CollisionEntry empty = entry_at(no_shape, 0.0);
  TARVEX_CHECK(!collide_pair(request_with_margin(10.0), empty, a));
  TARVEX_CHECK(!collide_pair(request_with_margin(10.0), a, empty));
  TARVEX_CHECK(!collide_pair(request_with_margin(10.0), empty, empty));
  return tarvex::test::finish();
}
