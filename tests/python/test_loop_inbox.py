"""Operations whose event loop closed before it took their outcome."""

import pytest

from conftest import run_python

# A read from a hand that never answers is started on a loop that then stops. The read fails
# on its worker once its attempts have timed out and lands in the loop's inbox, whose
# descriptor the stopped loop's selector then reports ready. Only then is the loop closed, and
# a call on a new loop retires the closed loop's inbox.
SCRIPT = """
import asyncio, json, os, sys
import qv_halvex_sdk.main_mod as m

reports = []
sys.unraisablehook = lambda u: reports.append(f"{{type(u.exc_value).__name__}}: {{u.exc_value}}")
master, slave = os.openpty()  # nobody answers on the master side
loop = asyncio.new_event_loop()
ctx = None

async def start():
    global ctx
    ctx = await m.modbus_open(os.ttyname(slave), m.Baudrate.Baud115200)
    return ctx.get_sku_type(1)

fut = loop.run_until_complete(start())
if {cancel}:
    fut.cancel()  # its done callbacks wait on the stopped loop and never run
ready = loop._selector.select(60)
loop.close()

async def call_on_a_new_loop():
    return await ctx.set_hardware_type(3, m.HalvexHardwareType.Zelto3Basic)

after = asyncio.run(call_on_a_new_loop())
print(json.dumps({{"ready": len(ready), "reports": reports, "after": list(after),
                  "cancelled": fut.cancelled(), "done": fut.done()}}))
"""


@pytest.mark.parametrize(
    "cancel, reports",
    [
        # A cancelled future already has its outcome: nothing is lost, nothing is reported.
        (True, []),
        # A pending future never gets one: that is reported.
        (False, ["RuntimeError: Event loop is closed"]),
    ],
)
def test_outcome_left_in_a_closed_loop(cancel, reports):
    import json

    r = run_python(SCRIPT.format(cancel=cancel))
    assert r.returncode == 0, r.stderr[-4000:]
    out = json.loads(r.stdout.strip().splitlines()[-1])
    assert out["ready"] >= 1
    assert out["reports"] == reports
    assert out["after"] == []
    assert (out["cancelled"], out["done"]) == (cancel, cancel)
