import json

from conftest import needs_umockdev, run_with_devices


@needs_umockdev
def test_udev_ports_with_usb_attributes(tmp_path):
    r = run_with_devices(
        "ftdi_dual_and_cp210x.umockdev",
        "import json, qv_halvex_sdk.main_mod as m\n"
        "print(json.dumps([json.loads(m.list_available_ports()),"
        " json.loads(m.available_usb_ports(0x0403, 0x6010)),"
        " json.loads(m.available_usb_ports(0x10C4, 0xEA60))]))\n",
        tmp_path,
    )
    assert r.returncode == 0, r.stderr
    bridges, ftdi, cp210x = json.loads(r.stdout)
    # One port per FTDI chip (interface 0), the CP210x, and no on-board UART.
    assert bridges == [{"port_name": "/dev/ttyUSB2"}, {"port_name": "/dev/ttyUSB0"}]
    assert ftdi == [{"port_name": "/dev/ttyUSB0"}, {"port_name": "/dev/ttyUSB1"}]
    assert cp210x == [{"port_name": "/dev/ttyUSB2"}]
