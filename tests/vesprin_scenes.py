"""Small builders shared by the collision-scene tests: robot models, scenes and the valid
arguments of each attach form, which the tests then spoil one at a time."""

import numpy as np
import pinocchio as pin

import talmuir
from tools.robots import DATA_DIR, TWO_LINK_ARM

HINGED_OBJECT = str(DATA_DIR / "hinged_object.urdf")
PRIMITIVE_SHAPES = str(DATA_DIR / "primitive_shapes.urdf")
NO_COLLISION_OBJECT = str(DATA_DIR / "no_collision_object.urdf")
WEDGE_MESH = str(DATA_DIR / "wedge.obj")
# A link and a fixed joint both named "bar", 0.7 m apart; the link "tip" sits at the joint.
SHARED_FRAME_NAME = str(DATA_DIR / "shared_frame_name.urdf")


def built_model(urdf=TWO_LINK_ARM, package_dir="", srdf=""):
    model = talmuir.KinematicModel()
    model.build_from_urdf(urdf, package_dir, srdf)
    return model


def pose(rotation=np.eye(3), translation=(0.0, 0.0, 0.0)):
    matrix = np.eye(4)
    matrix[:3, :3] = rotation
    matrix[:3, 3] = translation
    return matrix


def rot_z(angle):
    c, s = np.cos(angle), np.sin(angle)
    return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])


def rot_x(angle):
    c, s = np.cos(angle), np.sin(angle)
    return np.array([[1.0, 0.0, 0.0], [0.0, c, -s], [0.0, s, c]])


def world_T_frame(urdf, q, frame, package_dir=""):
    """The frame's world pose as Pinocchio's own Python bindings compute it."""
    model = pin.buildModelFromUrdf(urdf)
    data = model.createData()
    pin.framesForwardKinematics(model, data, np.asarray(q, dtype=float))
    return data.oMf[model.getFrameId(frame)].homogeneous


def box_args(**changes):
    args = dict(name="box", parent_frame_name="tool", touch_links=[], parent_T_object=np.eye(4),
                bounding_box_size=[0.1, 0.2, 0.3])
    args.update(changes)
    return args


def urdf_args(**changes):
    args = dict(name="hinge", parent_frame_name="tool", touch_links=[], parent_T_object=np.eye(4),
                urdf_path=HINGED_OBJECT, package_dir="")
    args.update(changes)
    return args


def mesh_args(**changes):
    args = dict(name="wedge", parent_frame_name="tool", touch_links=[], parent_T_object=np.eye(4),
                mesh_path=WEDGE_MESH)
    args.update(changes)
    return args
