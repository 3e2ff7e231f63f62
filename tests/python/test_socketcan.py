"""SocketCAN and the two CAN-id scans: the module functions on this kernel (which has no CAN
support), and the SocketCAN transport over a socketpair that carries the kernel's frame
structures, packed here by Python's struct module as python-can does. Also the docstrings and
text signatures of every adapter function (ZQWL ones included)."""

import json
import textwrap

import crcmod.predefined
import pytest

import qv_halvex_sdk.main_mod as m
from conftest import run_python

crc16 = crcmod.predefined.mkCrcFun("modbus")

INIT_DOC = (
    '\n\nArgs:\n    iface: Interface name (e.g. "can0"). If None, uses HALVEX_SOCKETCAN_IFACE env var or "can0"'
    "\n\nRaises:\n    RuntimeError: Initialization failed or not on Linux"
)

# Every function of the ZQWL adapter, SocketCAN and the scans.
DOCS = {
    "list_zqwl_devices": ("()", "List all ZQWL USB CAN/CANFD devices\n\nReturns:\n    List[ZqwlDeviceInfo]: List of devices"),
    "init_zqwl_can": (
        "(port_name, arb_baudrate=1000000)",
        "Initialize ZQWL CAN device (CAN 2.0 mode)\n\nFor Zelto1 devices, baudrate is typically 1Mbps\n\nArgs:\n"
        '    port_name: Serial port name, e.g. "/dev/cu.usbmodem*" (macOS) or "COM3" (Windows)\n'
        "    arb_baudrate: Arbitration baudrate (bps), default 1000000\n\nRaises:\n    RuntimeError: Initialization failed",
    ),
    "init_zqwl_canfd": (
        "(port_name, arb_baudrate=1000000, data_baudrate=5000000)",
        "Initialize ZQWL CANFD device\n\nFor Zelto2 devices, arbitration baudrate is typically 1Mbps, data baudrate "
        "is typically 5Mbps\n\nArgs:\n    port_name: Serial port name\n    arb_baudrate: Arbitration baudrate (bps), "
        "default 1000000\n    data_baudrate: Data baudrate (bps), default 5000000\n\nRaises:\n    RuntimeError: "
        "Initialization failed",
    ),
    "close_zqwl": ("()", "Close ZQWL CAN/CANFD device"),
    "init_socketcan_can": ("(iface=None)", "Initialize SocketCAN CAN 2.0 device (Linux only)" + INIT_DOC),
    "init_socketcan_canfd": ("(iface=None)", "Initialize SocketCAN CANFD device (Linux only)" + INIT_DOC),
    "close_socketcan": ("()", "Close SocketCAN device (Linux only)"),
    "is_socketcan_available": (
        "(iface)",
        'Check if SocketCAN interface is available (Linux only)\n\nArgs:\n    iface: Interface name (e.g. "can0")'
        "\n\nReturns:\n    bool: True if interface exists and is up",
    ),
    "scan_can_devices": (
        "(candidate_ids=None, timeout_ms=500)",
        "Scan CAN bus for devices\n\nUses get_can_params to read SkuType to detect devices\n\nArgs:\n"
        "    candidate_ids: Candidate device ID list, default [1, 2] (Zelto1) or [0x7E, 0x7F] (Zelto2)\n"
        "    timeout_ms: Timeout in milliseconds, default 500\n\nReturns:\n    Optional[int]: Found device ID, None if not found",
    ),
    "scan_canfd_devices": (
        "(ctx, candidate_ids=None, timeout_ms=500)",
        "Scan CANFD bus for devices\n\nUses DeviceContext to read SkuType register to detect devices\n\nArgs:\n"
        "    ctx: PyDeviceContext\n    candidate_ids: Candidate device ID list, default [0x7E, 0x7F] (Zelto2)\n"
        "    timeout_ms: Timeout in milliseconds, default 500\n\nReturns:\n    Optional[int]: Found device ID, None if not found",
    ),
}


@pytest.mark.parametrize("name", sorted(DOCS))
def test_docstrings_and_signatures(name):
    signature, doc = DOCS[name]
    fn = getattr(m, name)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc


def test_availability_of_interfaces():
    assert m.is_socketcan_available("can0") is False
    # Up, but no CAN interface.
    assert m.is_socketcan_available("lo") is False
    assert m.is_socketcan_available("../../etc") is False
    with pytest.raises(TypeError, match="argument 'iface'"):
        m.is_socketcan_available(5)
    with pytest.raises(TypeError):
        m.is_socketcan_available()


def test_init_names_the_cause_of_a_failure(monkeypatch, records):
    monkeypatch.delenv("HALVEX_SOCKETCAN_IFACE", raising=False)
    with pytest.raises(RuntimeError) as e:
        m.init_socketcan_can()
    text = str(e.value)
    assert text.startswith("Failed to initialize SocketCAN CAN device on can0: ")
    # This kernel has no CAN sockets; one that has them has no can0 here.
    assert "the kernel does not support CAN sockets" in text or text.endswith("no such interface: can0")
    assert "only available on Linux" not in text

    monkeypatch.setenv("HALVEX_SOCKETCAN_IFACE", "vcan9")
    with pytest.raises(RuntimeError, match="^Failed to initialize SocketCAN CANFD device on vcan9: "):
        m.init_socketcan_canfd(None)
    with pytest.raises(RuntimeError, match="^Failed to initialize SocketCAN CAN device on can3: "):
        m.init_socketcan_can(iface="can3")
    with pytest.raises(RuntimeError, match='^Failed to initialize SocketCAN CAN device on a/b: invalid interface name "a/b"$'):
        m.init_socketcan_can("a/b")
    with pytest.raises(TypeError, match="argument 'iface'"):
        m.init_socketcan_canfd(5)

    assert m.close_socketcan() is None
    assert ("qv_halvex_sdk.can.socketcan", "INFO", "SocketCAN device closed") in records
    assert not any("only available on Linux" in msg for _, _, msg in records)


def test_scan_arguments_are_checked_before_an_awaitable_exists():
    with pytest.raises(TypeError, match="^argument 'candidate_ids': Can't extract `str` to `Vec`$"):
        m.scan_can_devices("12")
    with pytest.raises(OverflowError):
        m.scan_can_devices([1, 256])
    with pytest.raises(TypeError, match="argument 'timeout_ms'"):
        m.scan_can_devices(None, None)
    with pytest.raises(OverflowError):
        m.scan_can_devices(timeout_ms=-1)
    with pytest.raises(TypeError, match="argument 'ctx'"):
        m.scan_canfd_devices(object())
    ctx = m.init_device_handler(m.HalvexProtocolType.CanFd)
    with pytest.raises(TypeError, match="argument 'candidate_ids'"):
        m.scan_canfd_devices(ctx, "7e")


# The transport over a socketpair, through the test-only probe module. Attaching installs the
# SocketCAN handlers in that module for good: it runs in a fresh interpreter.
# The hand on the far side of the socketpair runs in a process of its own, at real-time
# priority where the system allows it, so that its replies meet the adapter's short receive
# window however busy the machine and this interpreter are. It says "ready" once it listens,
# then prints each frame it saw as a JSON line before it answers.
HAND = """
import json, os, socket, struct, sys

CAN_EFF_FLAG = 0x80000000
CAN_FRAME = struct.Struct("=IB3x8s")     # struct can_frame
CANFD_FRAME = struct.Struct("=IBB2x64s")  # struct canfd_frame

def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])

try:
    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
except OSError:
    pass
theirs = socket.socket(fileno=int(sys.argv[1]))

def saw(*frame):
    print(json.dumps(frame), flush=True)

if sys.argv[2] == "stale":
    # A late reply of an earlier exchange, unread in the socket when the request goes out.
    theirs.send(CAN_FRAME.pack(0x356, 2, bytes([1, 9]).ljust(8, b"\\0")))
print("ready", flush=True)

while True:
    try:
        raw = theirs.recv(128)
    except OSError:
        break
    if not raw:
        break
    if len(raw) == CAN_FRAME.size:
        can_id, n, data = CAN_FRAME.unpack(raw)
        saw("can", can_id, data[:n].hex())
        if can_id == 0x356 and data[0] == 1:  # SkuType of slave 6
            theirs.send(CAN_FRAME.pack(0x356, 2, bytes([1, 4]).ljust(8, b"\\0")))
    else:
        can_id, n, flags, data = CANFD_FRAME.unpack(raw)
        saw("canfd", can_id, data[:n].hex(), flags)
        request = data[: can_id & 0xFF]
        reply = bytes([request[0], 3, 4, 0x12, 0x34, 0x56, 0x78])
        reply += crc16(reply)
        reply_id = (can_id & 0xFFFF00 | len(reply)) | CAN_EFF_FLAG
        # Another node's frame first: it must not be taken for the reply.
        other = CAN_EFF_FLAG | 0x550009
        theirs.send(CANFD_FRAME.pack(other, 9, 0, bytes(9).ljust(64, b"\\0")))
        theirs.send(CANFD_FRAME.pack(reply_id, 12, 0, reply.ljust(64, b"\\0")))
"""

TRANSPORT = """
import asyncio, json, socket, subprocess, sys
import _qv_can_probe as probe

mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
hand = subprocess.Popen([sys.executable, "-c", HAND, str(theirs.fileno()), MODE], pass_fds=[theirs.fileno()],
                        stdout=subprocess.PIPE, text=True)
theirs.close()
assert hand.stdout.readline() == "ready\\n"  # the hand listens before the first request

async def main():
    probe.attach_socketcan(mine.fileno(), MODE == "canfd")
    if MODE in ("can", "stale"):
        return list(await probe.get_can_params(6, 1))
    if MODE == "scan":
        return await probe.scan_can([5, 6, 7], 300)
    return await probe.read_registers(3, 0x03, 1, 901, 2, master_id=9)

try:
    result = asyncio.run(asyncio.wait_for(main(), 20))
finally:
    # The handlers keep the socket for good: the hand is stopped, not told the line closed.
    hand.terminate()
    out, _ = hand.communicate(timeout=20)
seen = [json.loads(line) for line in out.splitlines()]
print(json.dumps({"result": result, "seen": seen}))
"""


@pytest.mark.parametrize("mode", ["can", "stale", "canfd", "scan"])
def test_transport_over_a_socketpair(mode):
    r = run_python(f"MODE = {mode!r}\nHAND = {HAND!r}\n" + textwrap.dedent(TRANSPORT), timeout=60)
    assert r.returncode == 0, r.stderr[-4000:]
    out = json.loads(r.stdout.strip().splitlines()[-1])
    if mode in ("can", "stale"):
        # A stale reply waiting in the socket is dropped, not taken for the reply.
        assert out["result"] == [4]
        assert out["seen"] == [["can", 0x356, "0100000000000000"]]
    elif mode == "scan":
        # The CAN-id scan over SocketCAN: slave 5 is silent, slave 6 answers, 7 is never asked.
        assert out["result"] == 6
        assert [(kind, can_id) for kind, can_id, _ in out["seen"]] == [("can", 0x2D6), ("can", 0x356)]
    else:
        assert out["result"] == [0x1234, 0x5678]
        (kind, can_id, data, flags), = out["seen"]
        # Slave 1, master 9, the 8-byte request; an extended CAN FD frame with bit rate switch.
        assert (kind, can_id, flags) == ("canfd", 0x80010908, 0x05)
        request = bytes.fromhex("010303850002")  # read 2 holding registers from 901
        assert bytes.fromhex(data) == request + crc16(request).to_bytes(2, "little")
