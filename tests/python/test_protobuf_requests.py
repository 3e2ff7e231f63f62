"""The Protobuf request layer against the simulated Protobuf hand, one case per reply fault:
the result, what reached the hand, and that the request waited its time. A query waits 50 ms
after sending, then 300 ms (main-board queries) or 500 ms (application queries) for its reply."""

import asyncio
import re

import pytest

import qv_halvex_sdk.main_mod as m
from modbus_links import pbctl
from sim import remote
from sim.protobuf_hand import ProtobufHandSim

MCU_DEADLINE_MS = 350
APP_DEADLINE_MS = 550
# Least times only: a loaded machine may take longer, and the result tells answered from not.
ANSWERED = 50
MCU_TIMEOUT = MCU_DEADLINE_MS
APP_TIMEOUT = APP_DEADLINE_MS

# The simulator's defaults (sim/protobuf_hand.py), as the request layer must hand them on.
INFO = {"board_sn": "QVMR-PB-0001", "fw_version": "1.4.2", "bat_volt": 7.5}
CFG = {"id": 10, "baudrate": 115200}
FINGERS = {"positions": "0a141e28323c", "speeds": "010203fffe00", "currents": "050000000080", "pwms": "070707070707"}
LONG_SN = "QVMR" + "7" * 3000

# The request each operation puts on the wire, as python3-protobuf decodes it.
SENT = {"info": "hand_info_req", "cfg": "rs485_cfg_req", "fingers": "finger_status_req", "handtype": "hand_type_req"}
SOURCE = {"info": 3, "cfg": 1, "fingers": 1, "handtype": 1}

DEADLINE = "deadline has elapsed"

CASES = [
    # name, faults, settings, op, expected value or error pattern, least ms
    ("answered", [], {}, "info", INFO, ANSWERED),
    ("silent hand, main-board query", [("silence", {})], {}, "fingers", DEADLINE, MCU_TIMEOUT),
    ("silent hand, application query", [("silence", {})], {}, "info", DEADLINE, APP_TIMEOUT),
    ("reply past the timeout", [("slow", {"delay": 0.45})], {}, "cfg", DEADLINE, MCU_TIMEOUT),
    ("slow reply within the timeout", [("slow", {"delay": 0.3})], {}, "info", INFO, 300),
    ("reply in three pieces", [("split", {"pieces": 3, "gap": 0.05})], {}, "fingers", FINGERS, 100),
    ("reply that never completes", [("split", {"pieces": 2, "gap": 1.0})], {}, "fingers",
     r"Incomplete message: need (\d+) bytes, have (\d+)", MCU_TIMEOUT),
    ("bad CRC", [("bad_crc", {})], {}, "fingers", "CRC32 validation failed", MCU_TIMEOUT),
    ("stray bytes before the frame", [("stray", {})], {}, "cfg", CFG, ANSWERED),
    ("reply from another slave", [("other_slave", {})], {}, "handtype", DEADLINE, MCU_TIMEOUT),
    ("another slave, then the hand", [("other_slave", {"then_real": 1})], {}, "handtype", 1, ANSWERED),
    ("own request echoed first", [("echo", {})], {}, "fingers", FINGERS, ANSWERED),
    ("garbage instead of a reply", [("garbage", {})], {}, "cfg", "Protobuf header not found", MCU_TIMEOUT),
    ("hang-up after the request", [("hangup", {})], {}, "fingers", "No response received", ANSWERED),
    ("reply longer than one read", [], {"board_sn": LONG_SN}, "info", dict(INFO, board_sn=LONG_SN), ANSWERED),
    ("feedback without finger status", [], {"entries": 0}, "fingers", "Failed to parse finger status response",
     ANSWERED),
    ("three finger status entries", [], {"entries": 3}, "fingers", FINGERS, ANSWERED),
    ("hand type that names no member", [], {"hand_type": 9}, "handtype", 9, ANSWERED),
]


@pytest.mark.parametrize("name,faults,settings,op,expected,least_ms", CASES, ids=[c[0] for c in CASES])
def test_reply_faults(name, faults, settings, op, expected, least_ms):
    with remote.spawn(ProtobufHandSim, slave=10) as sim:
        for kind, params in faults:
            sim.add_fault(kind, **params)
        for key, value in settings.items():
            setattr(sim, key, value)
        run = pbctl(sim.port, op)
        sent = sim.wait_for_requests(1)

    assert run.returncode == 0
    (result,) = run.results
    if isinstance(expected, str):
        assert not result["ok"], result
        match = re.fullmatch(expected, result["error"])
        assert match, result["error"]
        if match.groups():  # an incomplete frame: fewer bytes than its header announced
            need, have = map(int, match.groups())
            assert 0 < have < need
    else:
        assert result["ok"], result
        assert result["values"] == expected
    assert result["ms"] >= least_ms, result["ms"]

    assert [r.kind for r in sent] == [SENT[op]]
    assert (sent[0].destination, sent[0].source) == (10, SOURCE[op])


def test_leftover_of_an_earlier_exchange_is_not_taken_as_the_reply():
    with remote.spawn(ProtobufHandSim, slave=10) as sim:
        sim.add_fault("slow", delay=0.45)
        # The late configuration reply lands during the pause, before the next request.
        run = pbctl(sim.port, "cfg", "sleep:200", "fingers")
    cfg, _, fingers = run.results
    assert cfg["error"] == DEADLINE
    assert fingers["ok"] and fingers["values"] == FINGERS, fingers


def test_commands_return_once_sent_and_reach_the_hand():
    with remote.spawn(ProtobufHandSim, slave=10) as sim:
        # The hand reads nothing until both commands have returned: they wait for no reply.
        sim.deafen()
        commands = pbctl(sim.port, "setcfg:12:57600", "pos:0a0b0c0d0e0f")
        assert sim.requests == []
        sim.listen()
        queries = pbctl(sim.port, "cfg", "fingers")
        sent = [r.summary() for r in sim.wait_for_requests(4)]
    for command in commands.results:
        assert command["ok"] and "values" not in command
    cfg, fingers = queries.results
    assert sent == ["rs485_cfg:12:57600", "mtr_cmd:1:0a0b0c0d0e0f", "rs485_cfg_req", "finger_status_req"]
    assert cfg["values"] == {"id": 12, "baudrate": 57600}
    assert fingers["values"]["positions"] == "0a0b0c0d0e0f"


def test_slave_below_ten_is_addressed_as_the_motor_board():
    with remote.spawn(ProtobufHandSim, slave=5) as sim:
        run = pbctl(sim.port, "handtype", slave=5)
        sent = sim.wait_for_requests(1)
    assert run.results[0]["values"] == 1
    assert (sent[0].destination, sent[0].source) == (2, 1)


def test_protobuf_open_holds_the_port_until_the_context_closes():
    with remote.spawn(ProtobufHandSim, slave=12) as sim:

        async def main():
            ctx = await m.protobuf_open(sim.port, slave_id=12, baudrate=460800)
            refused = pbctl(sim.port, "handtype", slave=12)
            await ctx.close()
            return refused, pbctl(sim.port, "handtype", slave=12)

        refused, answered = asyncio.run(main())
    assert refused.returncode == 1
    assert refused.results[0]["error"].startswith("Unable to acquire exclusive lock")
    assert answered.results[0]["values"] == 1


# ---- finger status arrays through the device operations ----------------------------------------

FINGER_OPS = {
    # operation: (call on slave 10, the operation's failure prefix)
    "get_finger_positions": (lambda ctx: ctx.get_finger_positions(10), "Error getting finger positions"),
    "get_finger_speeds": (lambda ctx: ctx.get_finger_speeds(10), "Error getting finger speeds"),
    "get_finger_currents": (lambda ctx: ctx.get_finger_currents(10), "Error getting finger currents"),
    "get_motor_status": (lambda ctx: ctx.get_motor_status(10), "Error getting finger status"),
    "set_finger_position": (lambda ctx: ctx.set_finger_position(10, m.FingerId.Index, 500),
                            "Error setting finger position"),
}
ARRAY_ORDER = ("positions", "speeds", "currents", "pwms")
OWN_ARRAY = {"get_finger_positions": "positions", "get_finger_speeds": "speeds", "get_finger_currents": "currents",
             "get_motor_status": "currents", "set_finger_position": "positions"}
WRONG_ARRAYS = [(op, (OWN_ARRAY[op],), n) for op in FINGER_OPS for n in (5, 7, 0)] + [
    # An array the operation does not use still marks the reply as not a six-finger hand's.
    ("get_finger_positions", ("pwms",), 7),
    ("get_finger_currents", ("speeds",), 0),
    ("get_motor_status", ("pwms",), 5),
    ("set_finger_position", ("currents",), 7),
    ("get_motor_status", ARRAY_ORDER, 0),
]
# The simulator's own finger status, as the operations give it in the unified range.
GOOD_RESULTS = {
    "get_finger_positions": [100, 200, 300, 400, 500, 600],
    "get_finger_speeds": [10, 20, 30, -10, -20, 0],
    "get_finger_currents": [50, 0, 0, 0, 0, -1280],
}


@pytest.mark.parametrize("op, arrays, count", WRONG_ARRAYS,
                         ids=[f"{op}-{'+'.join(a)}-{n}" for op, a, n in WRONG_ARRAYS])
def test_finger_status_arrays_of_another_length_fail_and_give_nothing(op, arrays, count):
    call, prefix = FINGER_OPS[op]

    async def main():
        ctx = await m.protobuf_open(sim.port, 10)
        try:
            sim.answer_arrays(count, *arrays)
            with pytest.raises(RuntimeError) as failed:
                await call(ctx)
            refused_sent = [r.kind for r in sim.requests]
            # The same operation on the same link, once the hand answers six values again.
            sim.answer_arrays(None)
            sim.clear()
            result = await call(ctx)
            # A command returns once written: wait (bounded) for the hand to have read it.
            sent = sim.wait_for_requests(2 if op == "set_finger_position" else 1, timeout=10)
            return str(failed.value), refused_sent, result, [r.summary() for r in sent]
        finally:
            await ctx.close()

    with remote.spawn(ProtobufHandSim, slave=10) as sim:
        error, refused_sent, result, sent = asyncio.run(asyncio.wait_for(main(), 30))

    bad = next(name for name in ARRAY_ORDER if name in arrays)
    assert error == f"{prefix}: {op}: invalid {bad} length, expected 6 values, received {count}"
    # Only the query went out: a command built from the bad reply would move the hand.
    assert refused_sent == ["finger_status_req"]
    if op == "set_finger_position":
        # The index finger (the second byte) to 50 tenths, the others where the hand has them.
        assert result == () and sent == ["finger_status_req", "mtr_cmd:1:0a143228323c"]
    elif op == "get_motor_status":
        assert (result.positions, result.speeds, result.currents) == (
            GOOD_RESULTS["get_finger_positions"], GOOD_RESULTS["get_finger_speeds"],
            GOOD_RESULTS["get_finger_currents"])
    else:
        assert result == GOOD_RESULTS[op]
    if op != "set_finger_position":
        assert sent == ["finger_status_req"]


def test_simulator_lengthens_and_shortens_the_finger_arrays():
    with remote.spawn(ProtobufHandSim, slave=10) as sim:
        sim.answer_arrays(7, "positions")
        sim.answer_arrays(0, "currents")
        longer = pbctl(sim.port, "fingers")
        sim.answer_arrays(5)
        shorter = pbctl(sim.port, "fingers")
        sim.answer_arrays(None)
        own = pbctl(sim.port, "fingers")
    assert longer.results[0]["values"] == dict(FINGERS, positions=FINGERS["positions"] + "2a", currents="")
    assert shorter.results[0]["values"] == {name: value[:10] for name, value in FINGERS.items()}
    assert own.results[0]["values"] == FINGERS
