"""A short Epson command session against the built-in controller simulator.

    python3 examples/demo_epson.py

``run_epson_demo()`` is the step the README demo calls; it takes well under a second.
"""

import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def run_epson_demo():
    sys.path.insert(0, str(ROOT))  # the project root, for tools/
    from tools.epson_simulator import EpsonSimulator

    from _corvend import Corvend, EpsonPowerMode

    with EpsonSimulator(password="demo") as controller:
        robot = Corvend()
        robot.connect("127.0.0.1", controller.port, "demo")
        print("logged in:", robot.is_logged_in())
        print("controller status:", robot.get_controller_status())
        robot.set_power_mode(EpsonPowerMode.HIGH)
        print("power mode:", robot.get_power_mode().name)
        limits = robot.get_ptp_motion_limits()
        print("PTP limits (speed, accel, decel %):", limits.speed_percent,
              limits.acceleration_percent, limits.deceleration_percent)
        state = robot.get_state()
        print("joints (deg):", state["joint_positions"])
        print("tool point [X, Y, Z, U, V, W]:", state["tcp_pose"])
        robot.motor_on()
        robot.disconnect()  # switches the motors off again, then logs out
        print("requests sent:", len(controller.requests), "- motors on after disconnect:",
              controller.state.motors_on)


if __name__ == "__main__":
    run_epson_demo()
