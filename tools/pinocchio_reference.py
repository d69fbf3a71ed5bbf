"""The collision reference that the tests and benchmarks compare with, built through Pinocchio's
own Python bindings: never through the toolkit."""

import pinocchio as pin


def collision_reference(urdf, package_dir="", srdf="", margin=0.0):
    """(model, data, geometry_model, geometry_data) of a robot's collision geometry: every pair
    of geometries on different joints, less the pairs an SRDF disables, each tested with
    `margin` as its security margin."""
    model = pin.buildModelFromUrdf(urdf)
    package_dirs = [package_dir] if package_dir else []
    geometry = pin.buildGeomFromUrdf(model, urdf, pin.GeometryType.COLLISION,
                                     package_dirs=package_dirs)
    geometry.addAllCollisionPairs()
    if srdf:
        pin.removeCollisionPairs(model, geometry, srdf)
    geometry_data = pin.GeometryData(geometry)
    for request in geometry_data.collisionRequests:
        request.security_margin = margin
    return model, model.createData(), geometry, geometry_data
