"""`DeviceContext`'s method table walked as a whole, so that no method drifts from the rules
every method shares: an operation without a value completes with an empty tuple, and a slave
id without an entry in the per-slave table (248-255, reserved by Modbus) is refused before
anything is sent."""

import json

import pytest

import qv_halvex_sdk.main_mod as m
from answering_hand import HERE, NOT_WALKED, ROOT, SYNCHRONOUS, arguments, method_names, parameters
from system_links import hand_on, run

RESERVED = (248, 255)
GETTERS = ("get_", "factory_get_", "v3_get_", "v3_new_get_")


def reserved_text(slave_id):
    return f"Slave id {slave_id} is outside the per-slave table (0~247)"


def test_every_operation_completes_with_a_value_or_an_empty_tuple(fresh_python):
    r = fresh_python(f"import sys; sys.path[:0] = [{HERE!r}, {ROOT!r}]; import answering_hand; answering_hand.main()",
                     timeout=600)
    assert r.returncode == 0, r.stderr[-4000:]
    outcome = json.loads(r.stdout.strip().splitlines()[-1])
    assert set(outcome) == set(method_names(m)) - set(NOT_WALKED) - SYNCHRONOUS | {"modbus_close",
                                                                                    "close_device_handler"}
    assert {name: o["failed"] for name, o in outcome.items() if "failed" in o} == {}
    # Reads give their value; every other operation, and the two closing module functions, an
    # empty tuple and never None.
    wrong = {name: o["result"] for name, o in outcome.items()
             if (o["result"] == "()") == name.startswith(GETTERS) or o["result"] == "None"}
    assert wrong == {}


@pytest.mark.parametrize("road", ["rtu", "canfd"])
def test_every_method_refuses_a_reserved_slave_id_before_anything_is_sent(road):
    async def main():
        async with hand_on(road) as link:
            wrong = {}
            for name in method_names(m):
                if "slave_id" not in parameters(getattr(m.DeviceContext, name)):
                    continue
                for slave_id in RESERVED:
                    args = arguments(m, name, slave_id)
                    try:
                        outcome = getattr(link.ctx, name)(*args)
                        if name not in SYNCHRONOUS:
                            outcome = await outcome
                        text = f"completed with {outcome!r}"
                    except RuntimeError as e:
                        text = str(e)
                    except BaseException as e:  # the panic exception is no Exception
                        text = f"{type(e).__name__}: {e}"
                    if text != reserved_text(slave_id):
                        wrong[(name, slave_id)] = text
            sent_nothing = link.sent_nothing()
            # Nothing of the context was touched: slave 247 is there as before.
            await link.ctx.set_hardware_type(247, m.HalvexHardwareType.Zelto2Touch)
            return wrong, sent_nothing, link.ctx.is_touch_hand(247)

    assert run(main(), timeout=120) == ({}, True, True)


def test_a_scan_over_reserved_ids_finds_nothing_and_sends_nothing():
    async def main():
        async with hand_on("canfd") as link:
            found = await m.scan_canfd_devices(link.ctx, [248, 255], 100)
            return found, link.sent_nothing(), await m.scan_canfd_devices(link.ctx, [link.slave], 2000)

    found, sent_nothing, hand = run(main())
    assert (found, sent_nothing) == (None, True)
    assert hand == 0x7E  # the hand itself is found as before
