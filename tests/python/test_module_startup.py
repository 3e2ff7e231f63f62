import glob
import os
import shutil

import pytest

import qv_halvex_sdk.main_mod as m
from conftest import MODULE_PATH, run_python

# Every class and function of the module in the order of addition.
FULL_ORDER = """
LogLevel MsgType HalvexHardwareType HalvexProtocolType Baudrate BaudrateCAN HalvexError SkuType
FingerId FingerUnitMode MotorState ContactState LedMode LedColor ForceLevel PressState
ActionSequenceId ActionCmd ActionStatus DfuState RegisterAddressV1 RegisterAddressV2
ModulusTouchDataType TouchVendor V3ControlMode V3MotorError V3Rs485Baudrate V3CanFdBaudrate
DeviceContext SerialPortCfg DeviceInfo MotorStatusData MotorSettings TouchRawData TouchFingerItem
TouchSensorItem LedInfo ButtonPressEvent ActionSequenceItem ActionSequence TurboConfig
V3MotorStatusData V3TouchData FingertipPose MotorStatusBuffer V3MotorStatusBuffer
V3TouchDataBuffer TouchStatusBuffer PressureSummaryBuffer PressureDetailedBuffer
Force3DTouchDataBuffer ArrayPressureTouchDataBuffer DataCollector
get_sdk_version init_logging available_usb_ports list_available_ports modbus_open modbus_close
protobuf_open init_device_handler close_device_handler DetectedDevice auto_detect
auto_detect_device auto_detect_modbus_zelto1 auto_detect_modbus_zelto2 auto_detect_modbus_zelto3
init_from_detected ZqwlDeviceInfo list_zqwl_devices init_zqwl_can init_zqwl_canfd close_zqwl
scan_can_devices scan_canfd_devices init_socketcan_can init_socketcan_canfd close_socketcan
is_socketcan_available set_can_tx_callback set_can_rx_callback set_modbus_read_input_callback
set_modbus_read_holding_callback set_modbus_write_callback set_v3_protocol get_v3_protocol
""".split()


def test_all_follows_the_fixed_order_and_names_real_attributes():
    assert len(FULL_ORDER) == 87 and len(set(FULL_ORDER)) == 87
    names = list(m.__all__)
    assert len(set(names)) == len(names)
    positions = [FULL_ORDER.index(n) for n in names]  # an unknown name fails here
    assert positions == sorted(positions)
    for n in names:
        assert getattr(m, n) is not None


def test_version_line_reaches_python_logging_at_import(fresh_python):
    r = fresh_python("import qv_halvex_sdk.main_mod\nprint(records)", record_level="logging.INFO")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "[('qv_halvex_sdk.python.py_mod', 20, 'qv_halvex_sdk version: 1.3.2')]"


def test_debug_records_reach_python_and_levels_are_cached_per_logger(fresh_python):
    r = fresh_python(
        """
        # Warning when the port-listing logger first logs: its later Info records stay hidden
        # even after it is made more verbose.
        ports = logging.getLogger("qv_halvex_sdk.serial.serialport")
        ports.setLevel(logging.WARNING)
        import qv_halvex_sdk.main_mod as m
        m.available_usb_ports(1, 2)
        ports.setLevel(logging.DEBUG)
        m.available_usb_ports(1, 2)
        print(sum(1 for n, _, _ in records if n == "qv_halvex_sdk.serial.serialport"))
        print([lvl for n, lvl, _ in records if n == "qv_halvex_sdk.python.py_mod"])
        print(all(lvl >= 10 for _, lvl, _ in records))
        """,
        record_level="logging.DEBUG",
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["0", "[20]", "True"]


def test_less_verbose_python_logger_takes_effect_at_once(fresh_python):
    r = fresh_python(
        """
        import qv_halvex_sdk.main_mod as m
        m.available_usb_ports(1, 2)
        n_first = len([r for r in records if r[2].startswith("Available USB ports")])
        logging.getLogger("qv_halvex_sdk.serial.serialport").setLevel(logging.WARNING)
        m.available_usb_ports(1, 2)
        n_second = len([r for r in records if r[2].startswith("Available USB ports")])
        debug_seen = any(lvl == 10 and msg.startswith("usb ports:") for _, lvl, msg in records)
        print(n_first, n_second, debug_seen)
        """,
        record_level="logging.DEBUG",
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["1", "1", "True"]


def test_second_initialisation_in_one_process_raises_import_error(tmp_path, fresh_python):
    # A second path to the same library file reaches the already-loaded copy.
    alias = tmp_path / "alias" / "main_mod.abi3.so"
    alias.parent.mkdir()
    real = glob.glob(os.path.join(MODULE_PATH, "main_mod*.so"))[0]
    os.symlink(os.path.abspath(real), alias)
    r = fresh_python(
        f"""
        import importlib.util
        import qv_halvex_sdk.main_mod
        spec = importlib.util.spec_from_file_location("alias.main_mod", {str(alias)!r})
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as e:
            print("ImportError:", e)
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("ImportError: ")
    assert "once" in r.stdout


def _interpreters():
    """Python 3.8+ interpreters on this machine, oldest first."""
    found = {}
    candidates = glob.glob("/usr/bin/python3.*") + glob.glob("/usr/local/bin/python3.*")
    candidates += glob.glob(os.path.expanduser("~/.pyenv/versions/*/bin/python3.*"))
    for path in sorted(candidates):
        name = os.path.basename(path)
        parts = name[len("python"):].split(".")
        if len(parts) != 2 or not parts[1].isdigit() or not os.access(path, os.X_OK):
            continue
        minor = int(parts[1])
        if minor >= 8:
            found.setdefault(minor, path)
    return [found[k] for k in sorted(found)]


@pytest.mark.parametrize("which", ["oldest", "newest"])
def test_module_imports_under_oldest_and_newest_interpreter(which, fresh_python):
    interpreters = _interpreters()
    if not interpreters:
        pytest.skip("no python3.x interpreter found")
    interp = interpreters[0] if which == "oldest" else interpreters[-1]
    # Binding every symbol at load catches a call the stable ABI of that version lacks.
    r = fresh_python(
        "import qv_halvex_sdk.main_mod as m, sys; print(sys.version_info[:2], m.get_sdk_version())",
        interpreter=interp,
        env={"LD_BIND_NOW": "1"},
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().endswith("1.3.2")
