import json
import os
import shutil

import pytest

from conftest import ROOT, run_python

DEVICES = os.path.join(ROOT, "tests", "python", "data", "ftdi_dual_and_cp210x.umockdev")


@pytest.mark.skipif(shutil.which("umockdev-run") is None, reason="umockdev not installed")
@pytest.mark.skipif(os.environ.get("QV_ASAN") == "1", reason="umockdev's preload library clashes with the sanitizer's")
def test_udev_ports_with_usb_attributes(tmp_path):
    script = tmp_path / "probe.py"
    script.write_text(
        "import json, qv_halvex_sdk.main_mod as m\n"
        "print(json.dumps([json.loads(m.list_available_ports()),"
        " json.loads(m.available_usb_ports(0x0403, 0x6010)),"
        " json.loads(m.available_usb_ports(0x10C4, 0xEA60))]))\n"
    )
    r = run_python(
        f"import subprocess, sys; sys.exit(subprocess.call(['umockdev-run', '-d', {DEVICES!r}, '--', sys.executable, {str(script)!r}]))"
    )
    assert r.returncode == 0, r.stderr
    bridges, ftdi, cp210x = json.loads(r.stdout)
    # One port per FTDI chip (interface 0), the CP210x, and no on-board UART.
    assert bridges == [{"port_name": "/dev/ttyUSB2"}, {"port_name": "/dev/ttyUSB0"}]
    assert ftdi == [{"port_name": "/dev/ttyUSB0"}, {"port_name": "/dev/ttyUSB1"}]
    assert cp210x == [{"port_name": "/dev/ttyUSB2"}]
