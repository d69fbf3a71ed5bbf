"""Paths and host names reach C libraries that read up to the first NUL: "robot.urdf\0junk" would
open robot.urdf and "127.0.0.1\0junk" would reach 127.0.0.1. Every module refuses such a text
before anything happens. (The kinematic model's own cases stand with its tests.)"""

import pytest

from tools.robots import DATA_DIR, UR5
from vesprin_scenes import box_args, mesh_args, urdf_args

ATTACH = "Vesprin::attach_collision_object: "


@pytest.mark.parametrize("solver", ["ClikSolver", "MultiStartClikSolver"])
def test_ik_solver_urdf_path(solver):
    import ombrel

    with pytest.raises(ValueError) as error:
        getattr(ombrel, solver)(UR5.urdf + "\0junk", UR5.package_dir, "tool0")
    assert str(error.value) == "urdf_path must not contain a NUL character."


@pytest.mark.parametrize("args,argument", [
    (urdf_args(urdf_path=urdf_args()["urdf_path"] + "\0junk"), "urdf_path"),
    (urdf_args(package_dir=str(DATA_DIR) + "\0junk"), "package_dir"),
    (mesh_args(mesh_path=mesh_args()["mesh_path"] + "\0junk"), "mesh_path"),
], ids=["urdf_path", "package_dir", "mesh_path"])
def test_scene_attach_paths(scene, args, argument):
    scene.attach_collision_object(**box_args(name="kept"))
    with pytest.raises(ValueError) as error:
        scene.attach_collision_object(**args)
    assert str(error.value) == f"{ATTACH}{argument} must not contain a NUL character."
    assert scene.attached_collision_object_names == ["kept"]


def test_command_client_host(sim, capfd):
    from _corvend import Corvend

    corvend = Corvend()
    with pytest.raises(ValueError) as error:
        corvend.connect("127.0.0.1\0junk", sim.port, "pw")
    assert str(error.value) == "Corvend::connect: host must not contain a NUL character."
    assert not corvend.is_connected() and sim.requests == []
    assert capfd.readouterr().out == ""
