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
