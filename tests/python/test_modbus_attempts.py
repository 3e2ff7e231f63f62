"""Attempts of the register layer on the Modbus RTU client, one case per fault and primitive:
the result, the Warn and Debug records between attempts, how many requests reached the
slave, and how long the operation took (one silent attempt ends after about 100 ms)."""

import re

import pytest

from modbus_links import linkctl
from sim import remote
from sim.modbus_hand import ModbusRtuSim

RH = "slave[1] read_holding_registers(address: 0, count: 3)"
RI = "slave[1] read_input_registers(address: 0, count: 3)"
WS = "slave[1] write_single_register(address: 5, value: 7)"
WM = "slave[1] write_multiple_registers(address: 5, data: [1, 2])"
WB = "slave[0] write_multiple_registers(address: 5, data: [1, 2])"
WSB = "slave[0] write_single_register(address: 5, value: 7)"

OPS = {
    "rh": ("rh:1:0:3", RH),
    "ri": ("ri:1:0:3", RI),
    "ri once": ("ri:1:0:3:once", RI),
    "ws": ("ws:1:5:7", WS),
    "ws once": ("ws:1:5:7:once", WS),
    "wm": ("wm:1:5:1,2", WM),
    "wm once": ("wm:1:5:1,2:once", WM),
    # Slave 0 is the broadcast address: every slave takes the write, none answers it.
    "wm broadcast": ("wm:0:5:1,2", WB),
    "wm once broadcast": ("wm:0:5:1,2:once", WB),
    "ws broadcast": ("ws:0:5:7", WSB),
    "ws once broadcast": ("ws:0:5:7:once", WSB),
}

W, D = "WARN", "DEBUG"
CRC = r"protocol error: invalid CRC: received 0x[0-9A-F]{4}, calculated 0x[0-9A-F]{4}"

# (fault, op, error or None for success, [(level, record pattern)], requests, silent attempts)
# A fault without times applies to every request. In patterns, {} is the request description.
CASES = [
    (None, "rh", None, [], 1, 0),
    (None, "wm once", None, [], 1, 0),
    # silence: the attempt times out
    ("silence", "rh", "{} failed after 2 attempts", [(W, "{} timeout, retry 0/2"), (W, "{} timeout, retry 1/2")], 2, 2),
    ("silence", "ri", "{} failed after 2 attempts", [(W, "{} timeout, retry 0/2"), (W, "{} timeout, retry 1/2")], 2, 2),
    ("silence", "ri once", "{} failed", [(D, "{} timeout")], 1, 1),
    ("silence", "ws", "{} failed after 2 attempts", [(W, "{} timeout, retry 0/2"), (W, "{} timeout, retry 1/2")], 2, 2),
    ("silence", "ws once", "{} failed", [(D, "{} timeout")], 1, 1),
    # A write nobody confirmed did not happen as far as anybody knows, however many attempts.
    ("silence", "wm once", "{} failed", [(W, "{} timeout")], 1, 1),
    # A broadcast is done once it is out: no reply is awaited, no attempt repeated.
    (None, "wm once broadcast", None, [], 1, 0),
    (None, "wm broadcast", None, [], 1, 0),
    (None, "ws once broadcast", None, [], 1, 0),
    (None, "ws broadcast", None, [], 1, 0),
    ("silence", "wm", "{} failed after 2 attempts", [(W, "{} timeout, retry 0/2"), (W, "{} timeout, retry 1/2")], 2, 2),
    ("silence times=1", "rh", None, [(W, "{} timeout, retry 0/2")], 2, 1),
    # The late reply comes a second after the bound, so that however late the retry's reply is,
    # the late one cannot stand in for it.
    ("late times=1 delay=1.1", "rh", None, [(W, "{} timeout, retry 0/2")], 2, 1),
    ("short", "ri once", "{} failed", [(D, "{} timeout")], 1, 1),
    # A reply cut short, down to its first byte, never completes: the attempt times out.
    ("short", "wm once", "{} failed", [(W, "{} timeout")], 1, 1),
    ("short drop=7", "wm once", "{} failed", [(W, "{} timeout")], 1, 1),
    # exception replies
    (
        "exception code=2",
        "rh",
        "{} failed after 2 attempts",
        [(W, "{} failed with exception: IllegalDataAddress, retry 0/2"), (W, "{} failed with exception: IllegalDataAddress, retry 1/2")],
        2,
        0,
    ),
    ("exception code=2", "ri once", "{} failed", [(W, "{} failed with exception: IllegalDataAddress")], 1, 0),
    ("exception code=6", "ws once", "{} failed", [(W, "{} failed with exception: ServerDeviceBusy")], 1, 0),
    ("exception code=2", "wm once", "Illegal data address", [(W, "{} failed with exception: IllegalDataAddress")], 1, 0),
    ("exception code=2", "wm", "Illegal data address", [(W, "{} failed with exception: IllegalDataAddress, retry 0/2")], 1, 0),
    ("exception code=12", "wm once", "Custom", [(W, "{} failed with exception: Custom\\(12\\)")], 1, 0),
    ("exception times=1 code=12", "ws", None, [(W, "{} failed with exception: Custom\\(12\\), retry 0/2")], 2, 0),
    # malformed replies and a lost port: transport or protocol failures
    ("bad_crc", "rh", "{} failed after 2 attempts", [(W, "{} failed: " + CRC + ", retry 0/2"), (W, "{} failed: " + CRC + ", retry 1/2")], 2, 0),
    ("bad_crc", "ws once", "{} failed", [(W, "{} failed: " + CRC)], 1, 0),
    ("bad_crc", "wm once", "{} failed", [(W, "{} failed: " + CRC)], 1, 0),
    ("bad_crc times=1", "wm", None, [(W, "{} failed: " + CRC + ", retry 0/2")], 2, 0),
    (
        "garbage",
        "ri",
        "{} failed after 2 attempts",
        [(W, "{} failed: protocol error: reply from slave 222, expected slave 1, retry 0/2"), (W, "{} failed: protocol error: reply from slave 222, expected slave 1, retry 1/2")],
        2,
        0,
    ),
    ("wrong_slave", "ri once", "{} failed", [(W, "{} failed: protocol error: reply from slave 2, expected slave 1")], 1, 0),
    (
        "fewer_values",
        "rh",
        "{} failed after 2 attempts",
        [(W, "{} failed: protocol error: expected 3 registers, received 2, retry 0/2"), (W, "{} failed: protocol error: expected 3 registers, received 2, retry 1/2")],
        2,
        0,
    ),
    ("hangup", "wm once", "{} failed", [(W, "{} failed: transport error: .+")], 1, 0),
    ("hangup", "rh", "{} failed after 2 attempts", [(W, "{} failed: transport error: .+, retry 0/2"), (W, "{} failed: transport error: .+, retry 1/2")], 1, 0),
]


def parse_fault(text):
    words = text.split()
    params = dict(w.split("=", 1) for w in words[1:])
    times = int(params.pop("times")) if "times" in params else None
    return words[0], times, params


@pytest.mark.parametrize(
    "fault,op,error,records,requests,silent",
    CASES,
    ids=[f"{c[0] or 'ok'}-{c[1]}" for c in CASES],
)
def test_attempts(fault, op, error, records, requests, silent):
    command, desc = OPS[op]
    with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
        sim.set_holding(1, 0, [10, 11, 12])
        sim.set_input(1, 0, [20, 21, 22])
        if fault:
            kind, times, params = parse_fault(fault)
            sim.add_fault(kind, times, **params)
        # After a broadcast, which nobody confirms, a read of what it wrote: its reply also
        # shows that the hand took the broadcast before it.
        broadcast = op.endswith("broadcast")
        run = linkctl(sim.port, command, *(["rh:1:5:2"] if broadcast else []))
        assert run.returncode == 0
        result = run.results[0]
        assert len(run.results) == 1 + broadcast
        if error is None:
            assert result["ok"], result
            if op in ("rh", "ri", "ri once"):
                assert result["values"] == ([10, 11, 12] if op == "rh" else [20, 21, 22])
            if broadcast:
                assert run.results[1]["values"] == ([1, 2] if op.startswith("wm") else [7, 0])
                requests += 1
        else:
            assert not result["ok"]
            assert result["error"] == error.format(desc)

        got = run.device_logs()
        assert len(got) == len(records), got
        for (level, message), (want_level, pattern) in zip(got, records):
            assert level == want_level
            assert re.fullmatch(pattern.replace("{}", re.escape(desc)), message), message

        # Late replies are not requests; a hang-up stops the slave from hearing more.
        assert len(sim.wait_for_requests(requests, timeout=0.5)) == requests

        # Timers never fire early; the request count above shows that none waited an extra turn.
        assert result["ms"] >= silent * 100 - 2, result["ms"]
