"""Helpers of the detection tests: running an awaitable, the rate codes by bit rate, and the
descriptors a process holds on a port."""

import asyncio
import os

import pytest

import _qv_detect_probe as probe
import qv_halvex_sdk.main_mod as m

SCANNER = "qv_halvex_sdk.halvex.device_scanner"
DEVICE_CTX = "qv_halvex_sdk.modbus.device_ctx"
DEVICE_INFO = "qv_halvex_sdk.halvex.api.device_info"

P = m.HalvexProtocolType
B = m.Baudrate
HW = m.HalvexHardwareType
SKU = m.SkuType

RATE_NAMES = {
    115200: "Baud115200",
    57600: "Baud57600",
    19200: "Baud19200",
    460800: "Baud460800",
    1000000: "Baud1Mbps",
    2000000: "Baud2Mbps",
    5000000: "Baud5Mbps",
}

# Bit rates of the Modbus scan plan's entries, in order.
PLAN_RATES = [460800, 5000000, 115200, 460800, 1000000, 2000000]


def run(fn, *args, timeout=120, **kwargs):
    """Awaits fn(*args, **kwargs) in a fresh event loop (the awaitable is made inside it)."""

    async def main():
        return await asyncio.wait_for(fn(*args, **kwargs), timeout)

    return asyncio.run(main())


def code(rate):
    return getattr(B, RATE_NAMES[rate])


def descriptors_on(path):
    """How many descriptors of this process are open on `path` (also after its pty was hung up)."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") in (path, path + " (deleted)"):
                count += 1
        except OSError:
            pass
    return count


def messages(records, logger, level=None):
    return [msg for name, lvl, msg in records if name == logger and (level is None or lvl == level)]


@pytest.fixture
def listed():
    """Lists links to the given ptys, in order, for the test module's detection calls (its
    port list keeps only names that start with /dev/tty, so the links live in /dev)."""
    made = []

    def use(*ptys):
        names = []
        for target in ptys:
            name = f"/dev/ttyQVDETECT{os.getpid()}_{len(made)}"
            try:
                os.symlink(target, name)
            except OSError as e:
                pytest.skip(f"cannot create {name}: {e}")
            made.append(name)
            names.append(name)
        probe.use_ports(names)
        return names

    yield use
    probe.use_ports(None)
    for name in made:
        os.unlink(name)
