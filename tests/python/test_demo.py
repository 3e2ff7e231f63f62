import os
import subprocess
import sys

from conftest import BUILD_PYTHON, ROOT


def test_device_info_example_against_the_simulated_hand():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([BUILD_PYTHON, ROOT]))
    sim = subprocess.Popen([sys.executable, "-m", "sim.hand", "--profile", "zelto3_pro", "--until-stdin-closes"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env, cwd=ROOT)
    try:
        port = sim.stdout.readline().strip()
        run = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "device_info.py"), port, "1"],
                             capture_output=True, text=True, env=env, timeout=30)
    finally:
        sim.stdin.close()
        sim.wait(10)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == ("DeviceInfo { sku_type: MediumRight, hardware_type: Zelto3Pro, "
                        "serial_number: QVV3P2409009, firmware_version: V3.0.5 }")
    assert "motor API:     Zelto3" in lines
