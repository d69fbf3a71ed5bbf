"""A short Epson session against the built-in controller simulator: the command session and the
telemetry receiver opened and closed together through ``Glissan``.

    python3 examples/demo_epson.py

``run_epson_demo()`` is the step the README demo calls; it takes well under a second.
"""

import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def run_epson_demo():
    sys.path.insert(0, str(ROOT))  # the project root, for tools/
    from tools.epson_simulator import EpsonSimulator
    from tools.epson_telemetry_simulator import TelemetrySimulator

    import _pardune  # noqa: F401  (registers the Pardune type that Glissan hands out)
    from _corvend import EpsonPowerMode
    from _glissan import Glissan

    with EpsonSimulator(password="demo", motion_seconds=0.05) as controller, \
            TelemetrySimulator() as telemetry_port:
        controller.state.tool = 2
        controller.state.tools[2] = [0.0, 0.0, 50.0, 0.0, 0.0, 0.0]
        # One simulated robot: the telemetry streams the controller's joints and tool point, which
        # follow each motion to a target written out as joints (AglToPls) or as a pose (XY).
        telemetry_port.joints = controller.state.joints_deg
        telemetry_port.pose = controller.state.pose
        epson = Glissan("127.0.0.1", controller.port, telemetry_port.port, password="demo")
        robot = epson.get_control_interface()
        telemetry = epson.get_receive_interface()
        print("logged in:", robot.is_logged_in(), "- telemetry connected:", telemetry.is_connected())
        print("controller status:", robot.get_controller_status())
        robot.set_power_mode(EpsonPowerMode.HIGH)
        print("power mode:", robot.get_power_mode().name)
        limits = robot.get_ptp_motion_limits()
        print("PTP limits (speed, accel, decel %):", limits.speed_percent,
              limits.acceleration_percent, limits.deceleration_percent)

        print("tool before the offset:", robot.get_tool(), robot.get_tcp_offset())
        robot.set_tcp_offset([0.0, 0.0, 0.12, 0.0, 0.0, 0.0])  # 120 mm along the flange Z
        print("TCP offset [x, y, z, rx, ry, rz] (m, deg):", robot.get_tcp_offset(),
              "in Tool", robot.get_tool())
        robot.motor_on()
        state = robot.get_state()
        print("before the motions: joints (deg):", state["joint_positions"],
              "- tool point [X, Y, Z, U, V, W]:", state["tcp_pose"])
        # The simulator has no kinematics: a joint target moves its joints only, a pose target
        # its tool point only.
        robot.go("AglToPls(10, 20, -30, 40, -50, 60)", False, False, None, None, None, False,
                 speed_percent=50, acceleration_percent=40)
        print("after Go AglToPls(10, 20, -30, 40, -50, 60): joints (deg):",
              robot.get_state()["joint_positions"])
        robot.move("XY(300, 0, 400, 90, 0, 180)", False, False, False, None, None, False,
                   speed_mm_s=250.0)
        print("after Move XY(300, 0, 400, 90, 0, 180): tool point [X, Y, Z, U, V, W]:",
              robot.get_state()["tcp_pose"])
        streamed = telemetry.get_state()
        print("telemetry joints (deg):", streamed["joint_positions"],
              f"({telemetry.sample_age_seconds() * 1000:.1f} ms old)")
        print("telemetry status:", telemetry.get_controller_status())

        controller.requests.clear()
        epson.disconnect()  # telemetry first; then Tool 2 back, the motors off, logout
        print("sent on disconnect:", controller.requests)
        print("tool after disconnect:", controller.state.tool, "- motors on:",
              controller.state.motors_on)


if __name__ == "__main__":
    run_epson_demo()
