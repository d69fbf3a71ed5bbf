// Test-only module: makes OctoMap files over the OctoMap library (occupied voxels from points,
// in the binary format the scene reads and in the library's general text format) and reports
// what the library itself reads back from a file. Never installed.

#include <string>
#include <tuple>

#include <Eigen/Core>
#include <octomap/OcTree.h>

#include "common/python_binding.hpp"

namespace py = pybind11;

namespace {

using Points = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;

// Builds a tree of the given resolution and, for each row of `points`, records an occupied
// measurement in the voxel containing it. Coordinates are narrowed from double to float because
// octomap::point3d holds floats. Several points in one voxel update the same leaf again.
octomap::OcTree occupied_voxels(const Points &points, double resolution) {
  octomap::OcTree tree(resolution);
  for (Eigen::Index i = 0; i < points.rows(); ++i)
    tree.updateNode(octomap::point3d(static_cast<float>(points(i, 0)),
                                     static_cast<float>(points(i, 1)),
                                     static_cast<float>(points(i, 2))),
                    true);
  // Inner nodes are refreshed once, after all updates, so every parent carries its children's
  // occupancy before the tree is written.
  tree.updateInnerOccupancy();
  return tree;
}

} // namespace

PYBIND11_MODULE(_octomap_files, m) {
  m.doc() = "OctoMap files for the tests, made and read by the OctoMap library.";

  m.def(
      "write_binary",
      [](const std::string &path, const Points &points, double resolution) {
        octomap::OcTree tree = occupied_voxels(points, resolution);
        // A failed write comes back as false. Throwing turns it into a Python RuntimeError through
        // pybind11, so a test cannot miss it.
        if (!tree.writeBinary(path))
          throw std::runtime_error("cannot write " + path);
      },
      py::arg("path"), py::arg("points"), py::arg("resolution"),
      "Occupied voxels of `resolution` at `points` (N x 3, metres), in the binary format.");
  m.def(
      "write_general",
      [](const std::string &path, const Points &points, double resolution) {
        // These are the same voxels as `write_binary`, built by the same helper. Only the file
        // format differs.
        octomap::OcTree tree = occupied_voxels(points, resolution);
        if (!tree.write(path))
          throw std::runtime_error("cannot write " + path);
      },
      py::arg("path"), py::arg("points"), py::arg("resolution"),
      "The same voxels in the library's general (non-binary) format.");
  m.def(
      "read_binary",
      [](const std::string &path) {
        // readBinary takes the resolution from the file header, so the 0.1 given here does not
        // show in the returned resolution.
        octomap::OcTree tree(0.1);
        if (!tree.readBinary(path))
          throw std::runtime_error("cannot read " + path);
        // size() counts every node, inner and leaf. This loop counts only the occupied leaves. For
        // example, one point gives 17 nodes (root plus 16 levels) but one occupied leaf.
        std::size_t occupied = 0;
        for (auto leaf = tree.begin_leafs(), end = tree.end_leafs(); leaf != end; ++leaf)
          if (tree.isNodeOccupied(*leaf))
            ++occupied;
        return std::make_tuple(tree.size(), tree.getResolution(), occupied);
      },
      py::arg("path"), "(node count, resolution, occupied leaves) as the library reads the file.");
}
