"""Helpers of the touch tests: a Modbus or classic-CAN context on a simulated touch hand."""

import asyncio

import qv_halvex_sdk.main_mod as m
from sim.can_hand import CanHand
from sim.touch_can import CanTouchHand

HW = m.HalvexHardwareType
DEVICE_LOGGER = "qv_halvex_sdk.python.py_device"
TOUCH_LOGGER = "qv_halvex_sdk.halvex.api.touch_sensor"

# The hardware type that each simulated sensor kind stands for.
KIND_HW = {
    "capacitive1": HW.Zelto1Touch,
    "capacitive2": HW.Zelto2Touch,
    "pressure": HW.Zelto2TouchPressure,
    "force3d": HW.Zelto2TouchForce3D,
    "array": HW.Zelto2TouchArrayPressure,
}


def run(coro, timeout=20):
    return asyncio.run(asyncio.wait_for(coro, timeout))


async def modbus_ctx(sim, slave=1, hw=None):
    """A Modbus context on `sim` whose slave has hardware type `hw` (when given)."""
    ctx = await m.modbus_open(sim.port, m.Baudrate.Baud115200)
    if hw is not None:
        await ctx.set_hardware_type(slave, hw)
    return ctx


def can_touch_hand(slave=1, hw=HW.Zelto1AdvancedTouch):
    """A classic-CAN hand with touch sensors behind the CAN callbacks, and its context."""
    hand = CanHand(slave=slave)
    touch = CanTouchHand(hand)
    m.set_can_tx_callback(hand.tx)
    m.set_can_rx_callback(hand.rx)
    ctx = m.init_device_handler(m.HalvexProtocolType.Can, slave_id=slave, hw_type=hw)
    return hand, touch, ctx


async def error_text(awaitable):
    try:
        result = await awaitable
    except RuntimeError as e:
        return str(e)
    raise AssertionError(f"expected a failure, got {result!r}")


def writes(sim):
    """(address, values) of every multiple-register write the simulator received."""
    return [(r.address, r.values) for r in sim.requests if r.function == 0x10]


def logged(records, logger, level=None):
    return [msg for name, lvl, msg in records if name == logger and (level is None or lvl == level)]


def device_lines(records, level=None):
    """The records of the DeviceContext methods, without set_hardware_type's own Info line."""
    return [msg for msg in logged(records, DEVICE_LOGGER, level) if not msg.startswith("Set hardware type for slave")]


def once_each(requests):
    """`requests` with immediate repeats folded into one: an operation that may retry sends a
    request again when a loaded machine made the first reply late, which changes nothing else."""
    out = []
    for r in requests:
        if not out or out[-1] != r:
            out.append(r)
    return out
