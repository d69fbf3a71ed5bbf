#include "vesprin/collision_checker.hpp"

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include <coal/collision.h>
#include <octomap/AbstractOcTree.h>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/geometry.hpp>
#include <pinocchio/algorithm/kinematics.hpp>

#include "common/checks.hpp"
#include "common/transforms.hpp"
#include "vesprin/input_rules.hpp"

namespace tarvex::vesprin {
namespace {

const std::string kChecker = "CollisionChecker: ";

// Gives access to OctoMap's own header reader, so that the check below reads the header exactly
// as the library does. Never instantiated.
class OctomapHeader : public octomap::AbstractOcTree {
public:
  using octomap::AbstractOcTree::readHeader;
};

// OctoMap's binary reader recurses once for every nesting level a file claims, and goes on past
// the end of a truncated file with bytes it never read: a few megabytes of crafted nesting
// overflow the stack. This walks the node codes first, without recursion, and accepts the file
// only when every node is complete and none lies deeper than an OcTree can hold.
bool binary_octomap_is_well_formed(std::istream &file) {
  // An OcTree has 16 levels below its root; nodes that carry children lie at depths 0 to 15.
  constexpr int kDeepestInnerNode = 15;
  std::string first_line, id;
  unsigned size = 0;
  double resolution = 0.0;
  if (!std::getline(file, first_line) ||
      !OctomapHeader::readHeader(file, id, size, resolution))
    return false;
  if (size == 0)
    return true; // the reader reads no node data then

  // Each node is two bytes holding a 2-bit code per child; code 3 means the child has children
  // of its own, whose nodes follow in depth-first order.
  const auto inner_children = [&file](int &count) {
    unsigned char codes[2];
    if (!file.read(reinterpret_cast<char *>(codes), 2))
      return false;
    count = 0;
    for (unsigned char byte : codes)
      for (int child = 0; child < 4; ++child)
        count += ((byte >> (2 * child)) & 3) == 3 ? 1 : 0;
    return true;
  };
  struct Pending {
    int depth;
    int children_left;
  };
  std::vector<Pending> pending;
  int count = 0;
  if (!inner_children(count))
    return false;
  pending.push_back({0, count});
  while (!pending.empty()) {
    Pending &top = pending.back();
    if (top.children_left == 0) {
      pending.pop_back();
      continue;
    }
    --top.children_left;
    const int depth = top.depth + 1;
    if (depth > kDeepestInnerNode || !inner_children(count))
      return false;
    pending.push_back({depth, count});
  }
  return true;
}

coal::Transform3s coal_transform(const pinocchio::SE3 &placement) {
  return coal::Transform3s(placement.rotation(), placement.translation());
}

// The robot-model frame that carries a robot geometry names it in the matrix and in touch links;
// a geometry without a usable frame goes by its own name.
const std::string &robot_link_name(const pinocchio::Model &model,
                                   const pinocchio::GeometryObject &geometry) {
  if (geometry.parentFrame != 0 && geometry.parentFrame < model.frames.size())
    return model.frames[geometry.parentFrame].name;
  return geometry.name;
}

bool names_touch_link(const CollisionEntry &entry, const std::string &link_name) {
  return entry.attached_object->touch_links.count(link_name) != 0;
}

// Every colliding name once, in the order first found.
class Report {
public:
  explicit Report(bool stop_at_first) : stop_at_first_(stop_at_first) {}
  void add(const CollisionEntry &entry) {
    const std::string &name = entry.geometry->name;
    // A query that stops at the first collision reports one pair: no set needed for two names.
    if (stop_at_first_ ? (names_.empty() || names_.front() != name) : seen_.insert(name).second)
      names_.push_back(name);
  }
  // True when the query may end here.
  bool done() const { return stop_at_first_ && !names_.empty(); }
  std::vector<std::string> take() { return std::move(names_); }

private:
  bool stop_at_first_;
  std::unordered_set<std::string> seen_;
  std::vector<std::string> names_;
};

} // namespace

bool collide_pair(const coal::CollisionRequest &request, const CollisionEntry &first,
                  const CollisionEntry &second) {
  if (!first.geometry->geometry || !second.geometry->geometry)
    return false;
  coal::CollisionResult result;
  coal::collide(first.geometry->geometry.get(), first.world_T_geometry,
                second.geometry->geometry.get(), second.world_T_geometry, request, result);
  return result.isCollision();
}

CollisionChecker::CollisionChecker(const talmuir::KinematicModel &kinematic_model,
                                   const std::string &octomap_path, double collision_margin,
                                   const Eigen::Matrix4d &world_T_octomap)
    : kinematic_model_(&kinematic_model),
      data_(std::make_unique<pinocchio::Data>(kinematic_model.model())),
      geometry_data_(
          std::make_unique<pinocchio::GeometryData>(kinematic_model.geometry_model())),
      collision_margin_(collision_margin),
      model_revision_(kinematic_model.revision()) {
  if (kinematic_model.geometry_model().geometryObjects.empty())
    throw std::invalid_argument(kChecker + "the supplied KinematicModel has no collision geometry.");
  // -0 passes: it is not less than 0.
  if (!std::isfinite(collision_margin_) || collision_margin_ < 0.0)
    throw std::invalid_argument(kChecker + "collision_margin must be finite and non-negative.");
  load_octomap(octomap_path);
  set_world_T_octomap(world_T_octomap);
  make_collision_functions();
}

void CollisionChecker::load_octomap(const std::string &octomap_path) {
  require_no_nul(octomap_path, kChecker, "octomap_path");
  require_regular_file(octomap_path, kChecker + "OctoMap file does not exist: " + octomap_path);
  const std::string failed = kChecker + "failed to read binary OctoMap: " + octomap_path;
  // Read once: the bytes checked are the bytes the library reads, whatever happens to the file
  // meanwhile.
  std::ifstream file(octomap_path, std::ios_base::binary);
  std::ostringstream contents;
  if (!(contents << file.rdbuf()))
    throw std::runtime_error(failed);
  std::istringstream bytes(std::move(contents).str());
  if (!binary_octomap_is_well_formed(bytes))
    throw std::runtime_error(failed);
  bytes.clear();
  bytes.seekg(0);
  auto octree = std::make_shared<octomap::OcTree>(0.1);
  // The reader takes the resolution from the file; a file that states no usable resolution
  // cannot be placed in space.
  if (!octree->readBinary(bytes) || !std::isfinite(octree->getResolution()) ||
      octree->getResolution() <= 0.0)
    throw std::runtime_error(failed);
  octree_ = std::move(octree);
  coal_octree_ = std::make_shared<coal::OcTree>(std::shared_ptr<const octomap::OcTree>(octree_));
  coal_octree_->computeLocalAABB();
}

void CollisionChecker::set_world_T_octomap(const Eigen::Matrix4d &world_T_octomap) {
  // The scene's transform rule, with texts that name this class.
  const pinocchio::SE3 placement =
      checked_se3_from_matrix(world_T_octomap, kChecker + "world_T_octomap");
  world_T_octomap_ = coal_transform(placement);
}

void CollisionChecker::remake_robot_data() {
  auto data = std::make_unique<pinocchio::Data>(kinematic_model_->model());
  auto geometry_data =
      std::make_unique<pinocchio::GeometryData>(kinematic_model_->geometry_model());
  data_ = std::move(data);
  geometry_data_ = std::move(geometry_data);
  make_collision_functions();
  // Last: a failure above leaves the data marked stale, so the next query remakes it again.
  model_revision_ = kinematic_model_->revision();
}

void CollisionChecker::make_collision_functions() {
  const pinocchio::GeometryModel &geometry_model = kinematic_model_->geometry_model();
  const auto function = [](const pinocchio::GeometryObject &first,
                           const coal::CollisionGeometry *second) {
    return first.geometry && second
               ? std::make_unique<coal::ComputeCollision>(first.geometry.get(), second)
               : nullptr;
  };
  pair_collisions_.clear();
  for (const pinocchio::CollisionPair &pair : geometry_model.collisionPairs)
    pair_collisions_.push_back(
        function(geometry_model.geometryObjects[pair.first],
                 geometry_model.geometryObjects[pair.second].geometry.get()));
  octree_collisions_.clear();
  for (const pinocchio::GeometryObject &geometry : geometry_model.geometryObjects)
    octree_collisions_.push_back(function(geometry, coal_octree_.get()));
}

bool CollisionChecker::is_robot_colliding(const Eigen::VectorXd &q_rad,
                                          const AttachedObjectMap &attached_objects,
                                          const AllowedCollisionMatrix &allowed_collision_matrix) {
  return !query(q_rad, attached_objects, allowed_collision_matrix, true).empty();
}

std::vector<std::string>
CollisionChecker::colliding_geometry_names(const Eigen::VectorXd &q_rad,
                                           const AttachedObjectMap &attached_objects,
                                           const AllowedCollisionMatrix &allowed_collision_matrix) {
  return query(q_rad, attached_objects, allowed_collision_matrix, false);
}

std::vector<std::string>
CollisionChecker::query(const Eigen::VectorXd &q_rad, const AttachedObjectMap &attached_objects,
                        const AllowedCollisionMatrix &allowed_collision_matrix,
                        bool stop_at_first) {
  const pinocchio::Model &model = kinematic_model_->model();
  const pinocchio::GeometryModel &geometry_model = kinematic_model_->geometry_model();
  require_size(q_rad.size(), model.nq, kChecker, "generalized coordinates");
  require_finite(q_rad, [] { return kChecker + "q_rad must contain only finite values."; });
  if (kinematic_model_->revision() != model_revision_)
    remake_robot_data();

  // Geometries hang on joints; frame placements are needed only to carry attached objects.
  if (attached_objects.empty())
    pinocchio::forwardKinematics(model, *data_, q_rad);
  else
    pinocchio::framesForwardKinematics(model, *data_, q_rad);
  pinocchio::updateGeometryPlacements(model, *data_, geometry_model, *geometry_data_);

  const std::size_t robot_count = geometry_model.geometryObjects.size();
  entries_.resize(robot_count);
  for (std::size_t j = 0; j < robot_count; ++j) {
    const pinocchio::GeometryObject &geometry = geometry_model.geometryObjects[j];
    CollisionEntry &entry = entries_[j];
    entry.geometry = &geometry;
    entry.world_T_geometry = coal_transform(geometry_data_->oMg[j]);
    entry.link_name = robot_link_name(model, geometry);
    entry.attached_object = nullptr;
  }
  // Every object is checked before any collision test, so a bad object is reported even when
  // the robot collides.
  for (const auto &named : attached_objects) {
    const AttachedCollisionObject &object = *named.second;
    place_attached_object(object, model, *data_, kChecker, world_T_geometries_);
    for (std::size_t j = 0; j < world_T_geometries_.size(); ++j)
      entries_.push_back(CollisionEntry{&object.geometry_model.geometryObjects[j],
                                        coal_transform(world_T_geometries_[j]), object.name,
                                        &object});
  }
  const std::size_t entry_count = entries_.size();

  coal::CollisionRequest request;
  request.num_max_contacts = 1;
  request.security_margin = collision_margin_;
  Report report(stop_at_first);
  // Looking names up costs string copies; an empty matrix allows nothing.
  const bool has_matrix = allowed_collision_matrix.size() != 0;
  const auto allowed = [&](const CollisionEntry &a, const CollisionEntry &b) {
    return has_matrix && allowed_collision_matrix.allows(a.link_name, b.link_name);
  };
  const auto report_pair = [&](const CollisionEntry &a, const CollisionEntry &b) {
    report.add(a);
    report.add(b);
    return report.done();
  };
  const auto test = [&](const CollisionEntry &a, const CollisionEntry &b) {
    return collide_pair(request, a, b) && report_pair(a, b);
  };

  // Robot with robot, over the model's own pairs (already thinned by the SRDF).
  for (std::size_t k = 0; k < geometry_model.collisionPairs.size(); ++k) {
    const pinocchio::CollisionPair &pair = geometry_model.collisionPairs[k];
    const CollisionEntry &a = entries_[pair.first], &b = entries_[pair.second];
    if (allowed(a, b) || !pair_collisions_[k])
      continue;
    coal::CollisionResult result;
    (*pair_collisions_[k])(a.world_T_geometry, b.world_T_geometry, request, result);
    if (result.isCollision() && report_pair(a, b))
      return report.take();
  }
  // Robot with attached objects.
  for (std::size_t r = 0; r < robot_count; ++r)
    for (std::size_t i = robot_count; i < entry_count; ++i) {
      const CollisionEntry &a = entries_[r], &b = entries_[i];
      if (allowed(a, b) || names_touch_link(b, a.link_name))
        continue;
      if (test(a, b))
        return report.take();
    }
  // Attached objects with each other; objects on one frame ride together and never meet.
  for (std::size_t i = robot_count; i < entry_count; ++i)
    for (std::size_t j = i + 1; j < entry_count; ++j) {
      const CollisionEntry &a = entries_[i], &b = entries_[j];
      if (a.attached_object == b.attached_object ||
          a.attached_object->parent_frame_name == b.attached_object->parent_frame_name ||
          allowed(a, b) || names_touch_link(a, b.link_name) || names_touch_link(b, a.link_name))
        continue;
      if (test(a, b))
        return report.take();
    }
  // Everything against the octree: robot geometries first, then the objects'. The matrix and the
  // touch links speak of bodies, not of the environment.
  for (std::size_t i = 0; i < entry_count; ++i) {
    const CollisionEntry &entry = entries_[i];
    if (!entry.geometry->geometry)
      continue;
    coal::CollisionResult result;
    if (i < robot_count)
      (*octree_collisions_[i])(entry.world_T_geometry, world_T_octomap_, request, result);
    else
      coal::collide(entry.geometry->geometry.get(), entry.world_T_geometry, coal_octree_.get(),
                    world_T_octomap_, request, result);
    if (result.isCollision()) {
      report.add(entry);
      if (report.done())
        break;
    }
  }
  return report.take();
}

} // namespace tarvex::vesprin
