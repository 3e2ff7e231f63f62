"""Simulated generation-3 hands behind a DeviceContext, over Modbus RTU on a pty ("rtu") and
over CAN FD through the transport callbacks ("canfd"), with the requests each carried in one
form, so that one table of cases serves both; and the fixtures of the generation-3 tests."""

import asyncio
import threading

import pytest

import qv_halvex_sdk.main_mod as m
from sim.can_hand import CanFdBank
from sim import remote
from sim.modbus_hand import ModbusRtuSim
from sim.v3_hand import LEGACY, V3Hand

NAN, INF = float("nan"), float("inf")
DEVICE_LOGGER = "qv_halvex_sdk.python.py_device"


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 20))


def s16(v):
    """The 16-bit pattern of a signed value, as it travels."""
    return v & 0xFFFF


# ---- links ---------------------------------------------------------------------------------


class RtuLink:
    name = "rtu"

    def __init__(self, slave):
        self.slave = slave
        self.banks = remote.spawn(ModbusRtuSim, slaves=(slave,))  # served by a process of its own

    def attach(self, model, **kw):
        """`model(banks, **kw)`, made beside the simulator."""
        return remote.apply(self.banks, model, **kw)

    async def open(self):
        return await m.modbus_open(self.banks.port, m.Baudrate.Baud115200)

    def writes(self):
        """(first register, values) of every write request, in order."""
        out = []
        for r in self.banks.requests:
            if r.function == 0x06:
                out.append((r.address, [r.count]))
            elif r.function == 0x10:
                out.append((r.address, list(r.values)))
        return out

    def reads(self):
        """(function, first register, count) of every read request, in order."""
        return [(r.function, r.address, r.count) for r in self.banks.requests if r.function in (0x03, 0x04)]

    def sent_nothing(self):
        return not self.banks.requests

    def close(self):
        self.banks.close()


class CanFdLink:
    name = "canfd"
    CHUNK = 27  # values of a write that one CAN FD frame carries

    def __init__(self, slave):
        self.slave = slave
        self.banks = CanFdBank(slaves=(slave,))
        self.tx = self.banks.tx

    def attach(self, model, **kw):
        return model(self.banks, **kw)

    async def open(self):
        m.set_can_tx_callback(lambda *a: self.tx(*a))
        m.set_can_rx_callback(self.banks.rx)
        return m.init_device_handler(m.HalvexProtocolType.CanFd, master_id=1)

    def frames(self):
        """(function, first register, values) of every request frame; a read's values are its
        count alone."""
        out = []
        for f in self.banks.frames:
            req = CanFdBank.request(f)
            address, count = int.from_bytes(req[2:4], "big"), int.from_bytes(req[4:6], "big")
            if req[1] == 0x06:
                out.append((0x06, address, [count]))
            elif req[1] == 0x10:
                out.append((0x10, address, [int.from_bytes(req[7 + 2 * i : 9 + 2 * i], "big") for i in range(count)]))
            else:
                out.append((req[1], address, [count]))
        return out

    def writes(self):
        """As RtuLink.writes, with the frames of one long write joined again: a frame full to
        the brim followed by the frame that continues it."""
        out = []
        full = False
        for fc, address, values in self.frames():
            if fc not in (0x06, 0x10):
                continue
            if full and fc == 0x10 and out and address == out[-1][0] + len(out[-1][1]):
                out[-1] = (out[-1][0], out[-1][1] + values)
            else:
                out.append((address, values))
            full = fc == 0x10 and len(values) == self.CHUNK
        return out

    def reads(self):
        """(function, first register, count) of every read frame (a long read comes in several)."""
        return [(fc, address, values[0]) for fc, address, values in self.frames() if fc in (0x03, 0x04)]

    def sent_nothing(self):
        return not self.banks.frames

    def close(self):
        pass


LINKS = {"rtu": RtuLink, "canfd": CanFdLink}


def _hands(kind):
    made = []

    def make(speaks=LEGACY, strict=False, slave=1, mirror=False):
        lk = LINKS[kind](slave)
        lk.hand = lk.attach(V3Hand, slave=slave, speaks=speaks, strict=strict, mirror=mirror)
        made.append(lk)
        return lk

    return made, make


@pytest.fixture(params=sorted(LINKS))
def link(request):
    """make(speaks=..., strict=..., slave=..., mirror=...): a generation-3 hand on each link."""
    made, make = _hands(request.param)
    yield make
    for lk in made:
        lk.close()


@pytest.fixture
def rtu():
    """The same on Modbus RTU alone."""
    made, make = _hands("rtu")
    yield make
    for lk in made:
        lk.close()


@pytest.fixture
def v3_map():
    """Sets the process-wide generation-3 map for the test; Legacy again afterwards."""
    yield m.set_v3_protocol
    m.set_v3_protocol(False)


def check_method_doc(name, signature, doc):
    """A DeviceContext method's text signature and docstring: the whole docstring when `doc`
    runs over several lines, else its first line."""
    method = getattr(m.DeviceContext, name)
    assert method.__text_signature__ == signature
    assert (method.__doc__ if "\n" in doc else method.__doc__.split("\n")[0]) == doc


def drive(lk, body):
    """Opens a context on the link and runs `body(ctx)` in a fresh event loop."""

    async def main():
        ctx = await lk.open()
        return await body(ctx)

    return run(main())


def outcome(lk, body):
    """The result of `body(ctx)`, or the text of the RuntimeError it raised."""

    async def guarded(ctx):
        try:
            return await body(ctx)
        except RuntimeError as e:
            return ("error", str(e))

    return drive(lk, guarded)


def gated(lk):
    """Holds the first frame in the CAN TX callback until released, so that the test can act
    while the operation holds the context lock."""
    entered, release = threading.Event(), threading.Event()
    inner = lk.tx

    def tx(*args):
        if not entered.is_set():
            entered.set()
            release.wait(10)
        return inner(*args)

    lk.tx = tx
    return entered, release
