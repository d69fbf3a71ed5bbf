"""KinematicModel checked against Pinocchio's own Python bindings and hand-worked values."""

import pathlib
import threading

import numpy as np
import pinocchio as pin
import pytest

import talmuir
from tools.pinocchio_reference import collision_reference
from tools.robots import CONTINUOUS_JOINT_ROBOT, PANDA, REAL_ROBOTS, TWO_LINK_ARM, UR5

NOT_BUILT = "KinematicModel: call build_from_urdf() before using this object."
DATA_DIR = str(pathlib.Path(TWO_LINK_ARM).parent)


def build(urdf, package_dir=DATA_DIR, srdf="", margin=0.005):
    model = talmuir.KinematicModel()
    model.build_from_urdf(urdf, package_dir, srdf, margin)
    return model


@pytest.fixture(scope="module")
def ur5():
    return build(UR5.urdf, UR5.package_dir, UR5.srdf)


def reference(urdf):
    model = pin.buildModelFromUrdf(urdf)
    return model, model.createData()


def random_configurations(pin_model, count, seed):
    # Uniform inside the position limits; continuous joints get a random unit (cos, sin) pair.
    rng = np.random.default_rng(seed)
    configurations = []
    for _ in range(count):
        q = np.empty(pin_model.nq)
        for joint in pin_model.joints[1:]:
            i, n = joint.idx_q, joint.nq
            if n == 2:
                angle = rng.uniform(-np.pi, np.pi)
                q[i:i + 2] = np.cos(angle), np.sin(angle)
            else:
                lo = pin_model.lowerPositionLimit[i:i + n]
                hi = pin_model.upperPositionLimit[i:i + n]
                q[i:i + n] = rng.uniform(lo, hi)
        configurations.append(q)
    return configurations


ALL_DESCRIPTIONS = [
    pytest.param(UR5.urdf, UR5.package_dir, id="ur5"),
    pytest.param(PANDA.urdf, PANDA.package_dir, id="panda"),
    pytest.param(TWO_LINK_ARM, DATA_DIR, id="two_link_arm"),
    pytest.param(CONTINUOUS_JOINT_ROBOT, DATA_DIR, id="continuous_joint"),
]


@pytest.mark.parametrize("urdf,package_dir", ALL_DESCRIPTIONS)
def test_model_description_matches_pinocchio(urdf, package_dir):
    model = build(urdf, package_dir)
    ref, _ = reference(urdf)
    assert model.nq() == ref.nq
    assert model.ndof() == ref.njoints - 1
    assert model.joint_names() == [n for n in ref.names if n != "universe"]
    assert model.frame_names() == [f.name for f in ref.frames if f.name != "universe"]
    np.testing.assert_array_equal(model.lower_position_limits(), ref.lowerPositionLimit)
    np.testing.assert_array_equal(model.upper_position_limits(), ref.upperPositionLimit)
    np.testing.assert_array_equal(model.neutral_configuration(), pin.neutral(ref))


def test_continuous_joint_takes_two_coordinates():
    model = build(CONTINUOUS_JOINT_ROBOT)
    assert (model.nq(), model.ndof()) == (4, 3)
    np.testing.assert_array_equal(model.neutral_configuration(), [0.0, 1.0, 0.0, 0.0])


@pytest.mark.parametrize("urdf,package_dir", ALL_DESCRIPTIONS)
def test_forward_kinematics_of_every_frame_matches_pinocchio(urdf, package_dir):
    model = build(urdf, package_dir)
    ref, data = reference(urdf)
    for q in random_configurations(ref, 5, seed=1):
        pin.framesForwardKinematics(ref, data, q)
        transforms = model.all_frame_transforms(q)
        names = [f.name for f in ref.frames if f.name != "universe"]
        assert list(transforms) == sorted(set(names), key=lambda s: s.encode())
        for index, frame in enumerate(ref.frames):
            if frame.name == "universe":
                continue
            expected = data.oMf[index].homogeneous
            np.testing.assert_allclose(transforms[frame.name], expected, rtol=0, atol=1e-12)
            np.testing.assert_allclose(model.forward_kinematics(q, frame.name), expected,
                                       rtol=0, atol=1e-12)


def test_universe_is_the_identity_and_never_listed(ur5):
    q = np.full(6, 0.3)
    np.testing.assert_array_equal(ur5.forward_kinematics(q, "universe"), np.eye(4))
    assert "universe" not in ur5.frame_names()
    assert "universe" not in ur5.joint_names()
    assert "universe" not in ur5.all_frame_transforms(q)


def reference_self_collision(robot, srdf, margin, q):
    ref, data, geometry, geometry_data = collision_reference(robot.urdf, robot.package_dir, srdf,
                                                             margin)
    return [pin.computeCollisions(ref, data, geometry, geometry_data, qi, True) for qi in q]


@pytest.mark.parametrize("robot", REAL_ROBOTS, ids=lambda r: r.name)
@pytest.mark.parametrize("with_srdf", [False, True], ids=["all_pairs", "srdf"])
@pytest.mark.parametrize("margin", [0.0, 0.005])
def test_self_collision_matches_pinocchio(robot, with_srdf, margin):
    srdf = robot.srdf if with_srdf else ""
    model = build(robot.urdf, robot.package_dir, srdf, margin)
    ref, _ = reference(robot.urdf)
    configurations = random_configurations(ref, 40, seed=7)
    # Folded-up configurations that collide even with the SRDF's pairs removed.
    folded = model.neutral_configuration()
    folded[1:4] = [-2.5, 2.9, 2.5] if robot is UR5 else [1.7, 2.8, -0.2]
    configurations.append(folded)
    expected = reference_self_collision(robot, srdf, margin, configurations)
    assert [model.has_self_collision(q) for q in configurations] == expected
    assert any(expected)
    if with_srdf:  # without it, neighbouring links of these arms touch in every configuration
        assert not all(expected)


def test_margin_decides_near_contacts():
    # At joint2 = 1.9 the tip sphere of link2 stays ~3 mm off link1: free without margin,
    # colliding with a 5 mm margin.
    q = None
    tight, loose = build(TWO_LINK_ARM, margin=0.0), build(TWO_LINK_ARM, margin=0.005)
    for angle in np.linspace(1.5, 2.9, 281):
        if not tight.has_self_collision([0.0, angle]) and loose.has_self_collision([0.0, angle]):
            q = [0.0, angle]
            break
    assert q is not None
    assert reference_self_collision_arm(q, 0.0) is False
    assert reference_self_collision_arm(q, 0.005) is True


def reference_self_collision_arm(q, margin):
    class Arm:
        urdf, package_dir = TWO_LINK_ARM, DATA_DIR
    return reference_self_collision(Arm, "", margin, [np.asarray(q, float)])[0]


def test_no_collision_geometry_means_no_self_collision():
    model = build(CONTINUOUS_JOINT_ROBOT)
    for q in random_configurations(reference(CONTINUOUS_JOINT_ROBOT)[0], 5, seed=3):
        assert model.has_self_collision(q) is False


@pytest.mark.parametrize("srdf", ["", "/nonexistent/robot.srdf"], ids=["empty", "missing"])
def test_missing_srdf_keeps_every_pair(srdf, capfd):
    # Folded UR5 elbow: collides through a pair the SRDF would disable.
    with_pairs = build(UR5.urdf, UR5.package_dir, srdf)
    without = build(UR5.urdf, UR5.package_dir, UR5.srdf)
    ref, _ = reference(UR5.urdf)
    configurations = random_configurations(ref, 60, seed=11)
    all_pairs = [with_pairs.has_self_collision(q) for q in configurations]
    assert all_pairs == reference_self_collision(UR5, "", 0.005, configurations)
    assert all_pairs != [without.has_self_collision(q) for q in configurations]
    assert capfd.readouterr() == ("", "")


def test_srdf_with_another_extension_is_refused(tmp_path):
    srdf = tmp_path / "robot.xml"
    srdf.write_text(pathlib.Path(UR5.srdf).read_text())
    with pytest.raises(ValueError, match=f"^{srdf} does not have the right extension.$"):
        build(UR5.urdf, UR5.package_dir, str(srdf))


def test_srdf_path_the_file_system_cannot_test_is_reported(tmp_path):
    # Only "not found" means "no SRDF"; any other failure of the existence test is an error.
    model = build(UR5.urdf, UR5.package_dir)
    with pytest.raises(RuntimeError, match="File name too long"):
        model.build_from_urdf(TWO_LINK_ARM, DATA_DIR, str(tmp_path / ("x" * 300 + ".srdf")))
    assert model.nq() == 6


def test_not_built_model_refuses_everything():
    model = talmuir.KinematicModel()
    q = np.zeros(2)
    calls = [
        model.nq, model.ndof, model.joint_names, model.frame_names,
        model.lower_position_limits, model.upper_position_limits, model.neutral_configuration,
        lambda: model.forward_kinematics(q, "tool"), lambda: model.all_frame_transforms(q),
        lambda: model.in_joint_limits(q), lambda: model.has_self_collision(q),
        lambda: model.add_frame("universe", "x", np.eye(4)), lambda: repr(model),
    ]
    for call in calls:
        with pytest.raises(RuntimeError) as error:
            call()
        assert str(error.value) == NOT_BUILT


def test_repr_and_signature_defaults(ur5):
    assert repr(ur5) == "<talmuir.KinematicModel nq=6>"
    model = talmuir.KinematicModel()
    model.build_from_urdf(TWO_LINK_ARM, DATA_DIR)  # no SRDF, margin 0.005
    assert model.has_self_collision([0.0, 1.9]) == build(TWO_LINK_ARM).has_self_collision([0.0, 1.9])
    doc = talmuir.KinematicModel.build_from_urdf.__doc__
    assert "srdf_path: str = ''" in doc and "= 0.005) -> None" in doc
    assert isinstance(ur5.nq(), int) and callable(ur5.nq)
    assert talmuir.__doc__


def test_limit_arrays_are_fresh_copies(ur5):
    first, second = ur5.lower_position_limits(), ur5.lower_position_limits()
    assert first is not second
    first[:] = 123.0
    assert second[0] != 123.0 and ur5.lower_position_limits()[0] != 123.0


def test_failed_build_leaves_the_model_untouched(tmp_path):
    wrong_extension = tmp_path / "arm.xml"
    wrong_extension.write_text("<robot/>")
    model = build(UR5.urdf, UR5.package_dir, UR5.srdf)
    frames, q = model.frame_names(), np.full(6, 0.2)
    tool = model.forward_kinematics(q, "tool0")
    with pytest.raises(ValueError):
        model.build_from_urdf(TWO_LINK_ARM, DATA_DIR, str(wrong_extension))
    with pytest.raises(ValueError):
        model.build_from_urdf(str(tmp_path / "missing.urdf"), DATA_DIR)
    assert model.frame_names() == frames
    np.testing.assert_array_equal(model.forward_kinematics(q, "tool0"), tool)

    # A retry gives exactly the new robot, never one merged into the old tree.
    model.build_from_urdf(TWO_LINK_ARM, DATA_DIR)
    assert model.frame_names() == [f.name for f in reference(TWO_LINK_ARM)[0].frames[1:]]
    assert model.has_self_collision([0.0, 2.9]) and not model.has_self_collision([0.0, 0.0])
    model.build_from_urdf(PANDA.urdf, PANDA.package_dir, PANDA.srdf)
    assert model.nq() == 9 and "joint1" not in model.joint_names()


@pytest.mark.parametrize("margin", [np.nan, np.inf, -np.inf, -1e-9, -0.005])
def test_unusable_collision_margin_is_refused_and_changes_nothing(margin):
    # NaN would report no self-collision at a colliding configuration; a negative margin would
    # build, then fail inside every later self-collision test.
    model = build(TWO_LINK_ARM)
    with pytest.raises(ValueError) as error:
        model.build_from_urdf(UR5.urdf, UR5.package_dir, UR5.srdf, margin)
    assert str(error.value) == (
        "KinematicModel::build_from_urdf: collision_margin must be finite and non-negative.")
    assert model.nq() == 2 and model.has_self_collision([0.0, 2.9])


def test_zero_collision_margin_is_valid():
    assert build(TWO_LINK_ARM, margin=0.0).has_self_collision([0.0, 2.9])


@pytest.mark.parametrize("argument", ["urdf_path", "package_dir", "srdf_path"])
def test_embedded_nul_in_a_path_is_refused(argument):
    # The C libraries would read only up to the NUL and open another file than the one named.
    paths = {"urdf_path": UR5.urdf, "package_dir": UR5.package_dir, "srdf_path": UR5.srdf}
    paths[argument] += "\0junk"
    model = build(TWO_LINK_ARM)
    with pytest.raises(ValueError) as error:
        model.build_from_urdf(**paths)
    assert str(error.value) == (
        f"KinematicModel::build_from_urdf: {argument} must not contain a NUL character.")
    assert model.nq() == 2


def test_failed_first_build_leaves_the_model_unbuilt(tmp_path):
    model = talmuir.KinematicModel()
    with pytest.raises(ValueError):
        model.build_from_urdf(str(tmp_path / "missing.urdf"), DATA_DIR)
    with pytest.raises(RuntimeError) as error:
        model.nq()
    assert str(error.value) == NOT_BUILT


@pytest.mark.parametrize("q,accepted", [
    ([0.1] * 6, True),
    (np.full(6, 0.1), True),
    (np.full((6, 1), 0.1), True),
    (np.full(6, 1, dtype=np.int64), True),
    (0.1, False),
    (None, False),
    (np.full((1, 6), 0.1), False),
    (np.full((6, 2), 0.1), False),
], ids=["list", "1d", "column", "int_array", "number", "none", "row", "matrix"])
def test_configuration_input_table(ur5, q, accepted):
    calls = [lambda: ur5.forward_kinematics(q, "tool0"), lambda: ur5.all_frame_transforms(q),
             lambda: ur5.in_joint_limits(q), lambda: ur5.has_self_collision(q)]
    for call in calls:
        if accepted:
            call()
        else:
            with pytest.raises(TypeError):
                call()


@pytest.mark.parametrize("size", [0, 5, 7])
def test_configuration_of_the_wrong_size_names_both_sizes(ur5, size):
    q = np.zeros(size)
    for method, call in [
        ("forward_kinematics", lambda: ur5.forward_kinematics(q, "tool0")),
        ("all_frame_transforms", lambda: ur5.all_frame_transforms(q)),
        ("in_joint_limits", lambda: ur5.in_joint_limits(q)),
        ("has_self_collision", lambda: ur5.has_self_collision(q)),
    ]:
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value) == (
            f"KinematicModel::{method}: q_rad has {size} entries, but the model has nq = 6.")


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_self_collision_refuses_non_finite_coordinates(ur5, bad):
    q = np.zeros(6)
    q[3] = bad
    with pytest.raises(ValueError, match="^KinematicModel::has_self_collision: q_rad must "
                                         "contain only finite values.$"):
        ur5.has_self_collision(q)


def test_in_joint_limits_is_strict():
    model = build(TWO_LINK_ARM)  # limits [-3, 3] and [-2.9, 2.9]
    cases = {
        (0.0, 0.0): True, (2.999, -2.899): True, (-3.0, 0.0): False, (0.0, 2.9): False,
        (3.1, 0.0): False, (np.nan, 0.0): False, (0.0, np.nan): False,
    }
    for q, inside in cases.items():
        assert model.in_joint_limits(list(q)) is inside, q


@pytest.mark.parametrize("size", [6, 2], ids=["right_size", "wrong_size"])
def test_frame_lookup_errors(ur5, size):
    # An unknown frame is the error reported, whatever the configuration holds.
    with pytest.raises(RuntimeError) as error:
        ur5.forward_kinematics(np.zeros(size), "Tool0")
    assert str(error.value) == "KinematicModel::forward_kinematics: frame 'Tool0' not found in model."


def pose(rotation_z, translation):
    c, s = np.cos(rotation_z), np.sin(rotation_z)
    transform = np.eye(4)
    transform[:3, :3] = [[c, -s, 0], [s, c, 0], [0, 0, 1]]
    transform[:3, 3] = translation
    return transform


def test_add_frame_composes_transforms(ur5):
    model = build(UR5.urdf, UR5.package_dir)
    q = np.array([0.3, -1.1, 0.9, 0.2, -0.4, 1.3])
    tool_T_tcp = pose(0.5, [0.0, 0.0, 0.12])
    tcp_T_tip = pose(-1.2, [0.01, 0.02, 0.03])
    tcp_T_tip[3, :] = [9.0, 9.0, 9.0, 9.0]  # the bottom row is ignored
    model.add_frame("tool0", "tcp", tool_T_tcp)
    model.add_frame("tcp", "tip", tcp_T_tip)
    model.add_frame("universe", "table", pose(0.25, [1.0, 2.0, 0.5]))
    tcp_T_tip[3, :] = [0, 0, 0, 1]

    world_T_tool = model.forward_kinematics(q, "tool0")
    np.testing.assert_allclose(model.forward_kinematics(q, "tcp"), world_T_tool @ tool_T_tcp,
                               atol=1e-12)
    np.testing.assert_allclose(model.forward_kinematics(q, "tip"),
                               world_T_tool @ tool_T_tcp @ tcp_T_tip, atol=1e-12)
    np.testing.assert_allclose(model.forward_kinematics(q, "table"), pose(0.25, [1, 2, 0.5]),
                               atol=1e-12)
    assert model.frame_names()[-3:] == ["tcp", "tip", "table"]
    assert set(model.all_frame_transforms(q)) >= {"tcp", "tip", "table"}


def test_add_frame_errors_change_nothing():
    model = build(TWO_LINK_ARM)
    frames = model.frame_names()
    cases = [
        (("nowhere", "x"), "KinematicModel::add_frame: parent frame 'nowhere' not found in model."),
        (("tool", "link1"), "KinematicModel::add_frame: frame 'link1' already exists in model."),
        # The parent is checked first.
        (("nowhere", "link1"), "KinematicModel::add_frame: parent frame 'nowhere' not found in model."),
    ]
    for (parent, name), message in cases:
        with pytest.raises(RuntimeError) as error:
            model.add_frame(parent, name, np.eye(4))
        assert str(error.value) == message
    model.add_frame("tool", "tcp", np.eye(4))
    with pytest.raises(RuntimeError, match="frame 'tcp' already exists"):
        model.add_frame("tool", "tcp", np.eye(4))
    assert model.frame_names() == frames + ["tcp"]
    with pytest.raises(TypeError):
        model.add_frame("tool", "bad", np.eye(3))


def test_name_shared_by_frames_of_different_types(tmp_path):
    # A link and a joint with the same name: the library refuses to pick one.
    urdf = pathlib.Path(TWO_LINK_ARM).read_text().replace('link name="tool"', 'link name="joint2"')
    urdf = urdf.replace('<child link="tool"/>', '<child link="joint2"/>')
    path = tmp_path / "ambiguous.urdf"
    path.write_text(urdf)
    model = build(str(path))
    with pytest.raises(ValueError, match="^Several frames match the filter - please specify the FrameType"):
        model.forward_kinematics([0.0, 0.0], "joint2")
    with pytest.raises(ValueError, match="^Several frames match the filter"):
        model.add_frame("joint2", "x", np.eye(4))


def test_threads_see_serial_results(ur5):
    model = build(UR5.urdf, UR5.package_dir, UR5.srdf)
    configurations = random_configurations(reference(UR5.urdf)[0], 50, seed=5)
    expected = [model.forward_kinematics(q, "tool0") for q in configurations]
    frames = model.frame_names()
    errors = []

    def solve_all():
        for _ in range(20):
            for q, pose_ in zip(configurations, expected):
                if not np.array_equal(model.forward_kinematics(q, "tool0"), pose_):
                    errors.append("pose")

    def list_frames():
        for _ in range(2000):
            if model.frame_names() != frames:
                errors.append("frames")

    threads = [threading.Thread(target=solve_all) for _ in range(4)]
    threads.append(threading.Thread(target=list_frames))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []


def test_kinematics_and_self_collision_on_threads_while_frames_are_added():
    # The three calls that share the model's scratch data, on threads of their own, while a fifth
    # thread adds frames (which replaces that data): every answer is Pinocchio's.
    model = build(UR5.urdf, UR5.package_dir, UR5.srdf)
    ref, data = reference(UR5.urdf)
    configurations = random_configurations(ref, 30, seed=9)
    folded = model.neutral_configuration()
    folded[1:4] = [-2.5, 2.9, 2.5]
    configurations.append(folded)
    tool = ref.getFrameId("tool0")
    poses, every_frame = [], []
    for q in configurations:
        pin.framesForwardKinematics(ref, data, q)
        poses.append(data.oMf[tool].homogeneous)
        every_frame.append({frame.name: data.oMf[i].homogeneous
                            for i, frame in enumerate(ref.frames) if frame.name != "universe"})
    collisions = reference_self_collision(UR5, UR5.srdf, 0.005, configurations)
    assert any(collisions) and not all(collisions)
    errors = []

    def checking(call, expected, matches):
        def run():
            for _ in range(10):
                for q, answer in zip(configurations, expected):
                    if not matches(call(q), answer):
                        errors.append(call.__name__)
        return run

    def same_frames(transforms, answer):
        # Frames added meanwhile may come along; the robot's own frames must be Pinocchio's.
        return all(np.allclose(transforms[name], pose_, atol=1e-12)
                   for name, pose_ in answer.items())

    def adding():
        for index in range(200):
            model.add_frame("tool0", f"added_{index}", np.eye(4))

    threads = [threading.Thread(target=target) for target in (
        checking(lambda q: model.forward_kinematics(q, "tool0"), poses,
                 lambda pose_, answer: np.allclose(pose_, answer, atol=1e-12)),
        checking(model.all_frame_transforms, every_frame, same_frames),
        checking(model.has_self_collision, collisions, lambda hit, answer: hit == answer),
        checking(model.has_self_collision, collisions, lambda hit, answer: hit == answer),
        adding)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert len(model.frame_names()) == len(ref.frames) - 1 + 200


def test_module_start_up_texts_are_compiled_in():
    binary = pathlib.Path(talmuir.__file__).read_bytes()
    assert (b"Python version mismatch: module was compiled for Python %s, but the interpreter "
            b"version is incompatible: %s.") in binary
    assert b"initialization failed" in binary
