"""No secret in any log record, on any transport: the factory key, a serial number being
written and the StartUpgrade command (it carries the upgrade password) show as "<redacted>"
in every line that prints outgoing bytes, while the rest of the line (id, length) stays; a
frame without a secret is shown as it is.

Adapters install their handlers in a process for good, so each case runs in a fresh
interpreter that records every record the module hands to Python."""

import json
import os

import pytest

from conftest import run_python
from secret_forms import REDACTED, byte_forms, leaks, password_forms, text_forms

TESTS = os.path.dirname(os.path.abspath(__file__))
KEY = "Kx#9qLz!Vw"
SN = "QV-SNxZqW-0K7"
MASTER = 1
IMAGE_SIZE = 61


def isolated(script, **values):
    """Runs `script` with `values` defined before it; gives the JSON it printed last."""
    head = "".join(f"{name} = {value!r}\n" for name, value in values.items())
    r = run_python(f"import sys; sys.path.insert(0, {TESTS!r})\n" + head + script, record_level=1, timeout=180)
    assert r.returncode == 0, r.stderr[-4000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


def canfd_id(slave, length):
    return slave << 16 | MASTER << 8 | length


def canfd_length(n):
    """The CAN FD data length that a frame of `n` bytes is padded to."""
    return n if n <= 8 else next(size for size in (12, 16, 20, 24, 32, 48, 64) if size >= n)


def tx_lines(transport, fd, slave, length, shown):
    """The lines that each show one outgoing frame of `length` bytes as `shown`."""
    can_id = canfd_id(slave, length) if fd else slave * 128
    lines = [f"CAN write: slave_id=0x{slave:X}, can_id=0x{can_id:X}, data={shown}"]
    if fd:
        lines.append(f"canfd send, can_id: 0x{can_id:X}, data: {shown}, len: {length}, dlc: {canfd_length(length)}")
    if transport == "socketcan":
        lines.append(f"SocketCAN TX: can_id=0x{can_id:X}, data={shown}")
    elif transport == "nermont":
        if fd:
            lines.append(f"Nermont CANFD TX: slave_id=0x{slave:02X}, can_id=0x{can_id:08X}, data={shown}")
        lines.append(f"Nermont TX: can_id=0x{can_id:08X}, channel=0, data={shown}")
    elif transport == "zqwl":
        if fd:
            lines.append(f"ZQWL CANFD TX: slave_id=0x{slave:02X}, can_id=0x{can_id:08X}, data={shown}")
        lines.append(f"Sending CAN frame - ID: 0x{can_id:X}, Data: {shown}")
    return lines


def assert_shown(messages, lines):
    missing = [line for line in lines if line not in messages]
    assert missing == [], "\n".join(missing)


# ---- StartUpgrade, key and serial number written by the test probe ----------------------------

PROBE = """
import asyncio, json, socket
import _qv_can_probe as probe
from sim.can_hand import CanFdBank, CanHand
from sim.nermont_adapter import NermontUsbSim

def attempt(factory):
    async def main():
        return await asyncio.wait_for(factory(), 60)
    try:
        asyncio.run(main())
    except RuntimeError as e:
        return str(e)
    return None

hand = CanFdBank(slaves=(SLAVE,)) if FD else CanHand(slave=SLAVE)
if TRANSPORT == "callbacks":
    probe.set_can_tx_callback(hand.tx)
    probe.set_can_rx_callback(hand.rx)
elif TRANSPORT == "nermont":
    probe.attach_nermont(NermontUsbSim(hand), 0, FD, 1000000, 5000000 if FD else 1000000)
else:  # a socketpair whose far end never answers: the frames only go out
    mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    probe.attach_socketcan(mine.fileno(), FD)
protocol = 3 if FD else 2
errors = []
if FD:
    errors.append(attempt(lambda: probe.factory_set_key(3, SLAVE, KEY, MASTER)))
    errors.append(attempt(lambda: probe.factory_set_device_sn(3, SLAVE, SN, MASTER)))
for command in COMMANDS:
    errors.append(attempt(lambda: probe.can_dfu_exchange(protocol, SLAVE, bytes.fromhex(command), MASTER)))
print(json.dumps({"errors": errors, "records": records}))
"""

PASSWORDS = (0x0000, 0xC3A5)  # the build's default, and one that cannot hide among zeros


def start_upgrade(password, fd):
    """The StartUpgrade body: image size (24 bits), password, largest body (64, or 8 on CAN)."""
    return bytes([0xF1]) + IMAGE_SIZE.to_bytes(3, "big") + password.to_bytes(2, "big") + bytes([64 if fd else 8])


@pytest.mark.parametrize("fd", [True, False], ids=["canfd", "can"])
@pytest.mark.parametrize("transport", ["callbacks", "socketcan", "nermont"])
def test_probe_writes_show_no_secret(transport, fd):
    slave = 0x7E if fd else 3
    starts = [start_upgrade(p, fd) for p in PASSWORDS]
    info = bytes([0xF0])  # RequestDeviceInfo: no secret
    out = isolated(PROBE, TRANSPORT=transport, FD=fd, SLAVE=slave, MASTER=MASTER, KEY=KEY, SN=SN,
                   COMMANDS=[c.hex() for c in starts + [info]])
    messages = [msg for _, _, msg in out["records"]] + [e for e in out["errors"] if e]
    forms = [f for s in starts for f in byte_forms(s)] + [f for p in PASSWORDS for f in password_forms(p)]
    if fd:
        forms += text_forms(KEY) + text_forms(SN)
    assert leaks(messages, forms) == []
    # Each secret frame: the key and the serial number (ten registers, 29 bytes), StartUpgrade.
    assert_shown(messages, tx_lines(transport, fd, slave, 7, REDACTED))
    if fd:
        assert_shown(messages, tx_lines(transport, fd, slave, 29, REDACTED))
    assert_shown(messages, tx_lines(transport, fd, slave, 1, "[F0]"))


# ---- a whole firmware update, and the factory writes, through the SDK's own calls -------------

UPDATE = """
import json, pathlib
import qv_halvex_sdk.main_mod as m
from dfu_support import Watcher, run, zelto2_image
from sim import remote
from sim.dfu_hand import Bootloader, BootloaderCanBus, SerialUpdateHand
from sim.zqwl_adapter import ZqwlAdapterSim
P, HW, B = m.HalvexProtocolType, m.HalvexHardwareType, m.Baudrate
FD = LINK == "canfd"
path, _ = zelto2_image(pathlib.Path(TMP), IMAGE_SIZE)

def update(ctx):
    if FD:  # the factory writes go first, while the hand still serves registers
        run(lambda: ctx.factory_set_key(SLAVE, KEY))
        run(lambda: ctx.factory_set_device_sn(SLAVE, SN))
    w = Watcher()
    run(lambda: ctx.start_dfu(SLAVE, path, 0, w.state, w.on_progress))
    return w.wait_end()

def can_context():
    if FD:
        return m.init_device_handler(P.CanFd, master_id=MASTER, slave_id=SLAVE, hw_type=HW.Zelto2Basic)
    return m.init_device_handler(P.Can, slave_id=SLAVE, hw_type=HW.Zelto2Basic)

if LINK == "rs485":
    with remote.spawn(SerialUpdateHand, remote.Build(Bootloader)) as hand:
        hand.set_holding(SLAVE, 1001, [3])
        async def open_port():
            ctx = await m.modbus_open(hand.port, B.Baud115200)
            await ctx.set_hardware_type(SLAVE, HW.Zelto2Basic)
            return ctx
        states = update(run(open_port))
        frames = [bytes(f)[3:-1] for f in remote.copy(hand.frames)]  # the bodies
elif TRANSPORT == "callbacks":
    bus = BootloaderCanBus(Bootloader(), slave=SLAVE, canfd=FD)
    m.set_can_tx_callback(bus.tx)
    m.set_can_rx_callback(bus.rx)
    states = update(can_context())
    frames = [bytes(b) for b in bus.model.log]
else:
    bus = remote.Build(BootloaderCanBus, remote.Build(Bootloader), slave=SLAVE, canfd=FD)
    with remote.spawn(ZqwlAdapterSim, bus) as sim:
        (m.init_zqwl_canfd if FD else m.init_zqwl_can)(sim.port)
        states = update(can_context())
        frames = [bytes(b) for b in remote.copy(sim.hand.model.log)]
print(json.dumps({"states": states, "frames": [f.hex() for f in frames], "records": records}))
"""

COMPLETED = 4


@pytest.mark.parametrize(
    "transport, link",
    [("serial", "rs485"), ("callbacks", "can"), ("callbacks", "canfd"), ("zqwl", "can"), ("zqwl", "canfd")],
)
def test_update_and_factory_writes_show_no_secret(tmp_path, transport, link):
    fd = link == "canfd"
    slave = {"rs485": 1, "can": 3, "canfd": 4}[link]
    out = isolated(UPDATE, TRANSPORT=transport, LINK=link, SLAVE=slave, MASTER=MASTER, KEY=KEY, SN=SN,
                   TMP=str(tmp_path), IMAGE_SIZE=IMAGE_SIZE)
    assert out["states"][-1] == COMPLETED
    # The StartUpgrade the hand got, with the password of this build, whatever its value.
    start = next(bytes.fromhex(f) for f in out["frames"] if f.startswith("f1"))
    assert len(start) == 7
    messages = [msg for _, _, msg in out["records"]]
    forms = byte_forms(start) + (text_forms(KEY) + text_forms(SN) if fd else [])
    if link == "rs485":
        framed = bytes([0xA5, slave, len(start)]) + start
        framed += bytes([sum(framed) & 0xFF])
        forms += byte_forms(framed)
    assert leaks(messages, forms) == []
    if link == "rs485":
        assert_shown(messages, [f"serial_write_spawn called with 11 bytes: {REDACTED}",
                                f"serial_write 11 bytes: {REDACTED}"])
    else:
        assert_shown(messages, tx_lines(transport, fd, slave, 7, REDACTED))
        assert_shown(messages, tx_lines(transport, fd, slave, 1, "[F0]"))
    if fd:
        assert_shown(messages, tx_lines(transport, fd, slave, 29, REDACTED))
