import os
import subprocess
import sys

from conftest import BUILD_PYTHON, ROOT


def run_example(example, profile):
    """Runs examples/`example` against a simulated hand of `profile` (as scripts/demo does)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([BUILD_PYTHON, ROOT]))
    sim = subprocess.Popen([sys.executable, "-m", "sim.hand", "--profile", profile, "--until-stdin-closes"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env, cwd=ROOT)
    try:
        port = sim.stdout.readline().strip()
        return subprocess.run([sys.executable, os.path.join(ROOT, "examples", example), port, "1"],
                              capture_output=True, text=True, env=env, timeout=60)
    finally:
        sim.stdin.close()
        sim.wait(10)


def test_device_info_example_against_the_simulated_hand():
    run = run_example("device_info.py", "zelto3_pro")
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == ("DeviceInfo { sku_type: MediumRight, hardware_type: Zelto3Pro, "
                        "serial_number: QVV3P2409009, firmware_version: V3.0.5 }")
    assert "motor API:     Zelto3" in lines


def test_motion_example_moves_the_simulated_hand():
    for profile in ("zelto1_basic", "zelto2_touch_force3d"):
        run = run_example("motion.py", profile)
        assert run.returncode == 0, run.stderr
        lines = run.stdout.splitlines()
        closing = [line for line in lines if line.startswith("closing: ")]
        opening = [line for line in lines if line.startswith("opening: ")]
        # The fingers are seen on their way, then at rest where they were sent.
        assert any(not line.endswith(" 0 moving") for line in closing), profile
        assert closing[-1] == "closing: positions [500, 500, 1000, 1000, 1000, 1000], speeds [0, 0, 0, 0, 0, 0], 0 moving"
        assert opening[-1] == "opening: positions [0, 0, 0, 0, 0, 0], speeds [0, 0, 0, 0, 0, 0], 0 moving"
        assert lines[-1] == "motor states: [0, 0, 0, 0, 0, 0]"


def test_motion_example_leaves_a_generation3_hand_alone():
    run = run_example("motion.py", "zelto3_pro")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["HalvexHardwareType.Zelto3Pro drives its joints with the Zelto3 motor API; "
                                       "nothing moved"]


def test_the_simulated_hand_describes_itself_in_whole_sentences():
    env = dict(os.environ, PYTHONPATH=ROOT)
    run = subprocess.run([sys.executable, "-m", "sim.hand", "--help"], capture_output=True, text=True, env=env,
                         cwd=ROOT, timeout=60)
    assert run.returncode == 0, run.stderr
    # Usage, description, options, epilog: paragraphs apart.
    usage, description, options, epilog = run.stdout.strip().split("\n\n")
    description, epilog = " ".join(description.split()), " ".join(epilog.split())
    assert description.startswith("A simulated hand on a pseudo-terminal") and description.endswith(".")
    assert "touch" in description
    assert epilog.startswith("Prints the port's path") and epilog.endswith(".")
    assert "--profile NAME" in usage and "zelto2_touch_force3d" in options
