"""Modbus RTU over CAN FD, with Python callbacks playing a bank of CAN FD slaves."""

import asyncio

import crcmod.predefined
import pytest

import qv_halvex_sdk.main_mod as m

from can_probe import AUTO, CAN, CANFD, HOLDING, INPUT, enable_debug, error_of, install, probe, records, run
from sim.can_hand import CanFdBank, CanHand
from sim.modbus_hand import with_crc

crc16 = crcmod.predefined.mkCrcFun("modbus")


# Reads go through the register layer of a CAN FD context, which never consults the Modbus
# read callbacks. Writes there would go to a Modbus write callback once any test has set one
# (slots are never emptied), so the CAN FD writes are driven directly.


@pytest.fixture
def bank():
    sim = CanFdBank(slaves=(1, 2))
    install(sim)
    return sim


def test_read_request_on_the_wire(bank, caplog):
    enable_debug(caplog)
    bank.set_holding(1, 0, list(range(100, 110)))
    assert run(lambda: probe.read_registers(CANFD, HOLDING, 1, 0, 10)) == list(range(100, 110))
    (frame,) = bank.frames
    # The example of the protocol: 10 holding registers from address 0 of slave 1.
    assert frame.can_id == 0x10008
    assert frame.data == bytes.fromhex("01030000000AC5CD")
    assert frame.slave == 1
    assert ("DEBUG", "canfd send, can_id: 0x10008, data: [01, 03, 00, 00, 00, 0A, C5, CD], len: 8, dlc: 8") in records(
        caplog, "qv_halvex_sdk.modbus.canfd_ctx"
    )
    # The reply (5 + 20 bytes, padded to 32) is logged with its identifier fields.
    assert ("DEBUG", "slave_id: 0x1, resp_can_id: 0x10019, master_id: 0, device_id: 1") in records(
        caplog, "qv_halvex_sdk.modbus.canfd_ctx"
    )


def test_reads_are_split_into_frames_of_29_registers(bank):
    bank.set_input(2, 65500, list(range(1, 36)))
    assert run(lambda: probe.read_registers(CANFD, INPUT, 2, 65500, 29, master_id=9)) == list(range(1, 30))
    assert run(lambda: probe.read_registers(CANFD, INPUT, 2, 65500, 30, master_id=9)) == list(range(1, 31))
    requests = [CanFdBank.request(f) for f in bank.frames]
    assert [(r[1], int.from_bytes(r[2:4], "big"), int.from_bytes(r[4:6], "big")) for r in requests] == [
        (4, 65500, 29),
        (4, 65500, 29),
        (4, 65529, 1),
    ]
    assert all(f.can_id == 2 << 16 | 9 << 8 | 8 for f in bank.frames)


def test_writes_are_split_into_frames_of_27_values(bank):
    assert run(lambda: probe.canfd_write_multiple(1, 100, list(range(27)))) is None
    assert run(lambda: probe.canfd_write_multiple(1, 200, list(range(28)))) is None
    assert bank.get_holding(1, 100, 27) == list(range(27))
    assert bank.get_holding(1, 200, 28) == list(range(28))
    sizes = [(f.can_id & 0xFF, len(f.data)) for f in bank.frames]
    # 9 + 2 * 27 = 63 bytes in a 64-byte frame; the rest of 28 values is 11 bytes in 12.
    assert sizes == [(63, 64), (63, 64), (11, 12)]
    second = CanFdBank.request(bank.frames[2])
    assert second[:7] == bytes([1, 0x10, 0, 227, 0, 1, 2])


@pytest.mark.parametrize("count, length, padded", [(1, 11, 12), (2, 13, 16), (4, 17, 20), (7, 23, 24), (8, 25, 32), (12, 33, 48), (20, 49, 64)])
def test_frames_are_padded_with_zeros_to_a_can_fd_length(bank, count, length, padded):
    run(lambda: probe.canfd_write_multiple(1, 0, [0xFFFF] * count))
    (frame,) = bank.frames
    assert frame.can_id & 0xFF == length
    assert len(frame.data) == padded
    assert frame.data[length:] == bytes(padded - length)
    assert crc16(frame.data[:length]) == 0


def test_single_write(bank):
    assert run(lambda: probe.canfd_write_single(2, 7, 0xBEEF, master_id=3)) is None
    assert bank.get_holding(2, 7, 1) == [0xBEEF]
    (frame,) = bank.frames
    assert frame.can_id == 0x20308
    assert frame.data == bytes([2, 6, 0, 7, 0xBE, 0xEF]) + crc16(bytes([2, 6, 0, 7, 0xBE, 0xEF])).to_bytes(2, "little")


@pytest.mark.parametrize(
    "fault, params, expected",
    [
        ("silence", {}, "No response from slave"),
        ("empty", {}, "No response from slave"),
        ("odd_count", {}, "Invalid byte count, expected even number, got 5"),
        ("wrong_function", {"function": 0x03}, "Invalid function code"),
        ("exception", {"code": 2}, "Invalid function code"),
        ("short", {"drop": 1}, "Invalid response: byte_count=4 requires 9 bytes, but data.len=8"),
        ("short", {"drop": 6}, "Invalid data length, expected at least 5 bytes, got 3"),
        ("reply", {"data": b"\x01\x04\x02\x00"}, "Invalid data length, expected at least 5 bytes, got 4"),
        # Whole, valid replies that carry another number of registers than asked for.
        ("reply", {"data": with_crc(bytes([1, 4, 2, 0, 1]))}, "expected 2 registers, received 1"),
        ("reply", {"data": with_crc(bytes([1, 4, 0]))}, "expected 2 registers, received 0"),
        ("reply", {"data": with_crc(bytes([1, 4, 6, 0, 1, 0, 2, 0, 3]))}, "expected 2 registers, received 3"),
        ("tx_error", {"message": "bus off"}, "OSError: bus off"),
        ("rx_error", {"message": "no ack"}, "OSError: no ack"),
    ],
)
def test_read_reply_checks(bank, fault, params, expected):
    bank.set_input(1, 0, [1, 2])
    bank.add_fault(fault, **params)
    assert error_of(lambda: probe.read_registers(CANFD, INPUT, 1, 0, 2)) == expected


def test_read_reply_with_a_wrong_crc(bank):
    bank.set_input(1, 0, [1, 2])
    bank.add_fault("bad_crc")
    body = bytes([1, 4, 4, 0, 1, 0, 2])
    crc = crc16(body)
    received = (crc ^ 0xFF00) & 0xFFFF
    assert error_of(lambda: probe.read_registers(CANFD, INPUT, 1, 0, 2)) == (
        f"crc check failed, expected: 0x{received:02X}, calculated: 0x{crc:02X}"
    )


def test_chunked_read_stops_at_the_first_failure(bank):
    bank.add_fault("silence", times=None)
    assert error_of(lambda: probe.read_registers(CANFD, HOLDING, 1, 0, 60)) == "No response from slave"
    assert len(bank.frames) == 1


def test_replies_of_other_nodes_are_skipped(bank):
    bank.set_holding(1, 0, [11, 12])
    # Another slave's reply, then another master's, are on the bus before ours.
    bank.queue_reply(with_reply_id(2, 0), foreign_reply(2))
    bank.queue_reply(with_reply_id(1, 5), foreign_reply(1))
    assert run(lambda: probe.read_registers(CANFD, HOLDING, 1, 0, 2)) == [11, 12]
    assert len(bank.rx_calls) == 3
    # A bus that carries nothing but other nodes' frames gives no reply, not a wrong one.
    for _ in range(20):
        bank.queue_reply(with_reply_id(2, 0), foreign_reply(2))
    bank.add_fault("silence")
    assert error_of(lambda: probe.read_registers(CANFD, HOLDING, 1, 0, 2)) == "No response from slave"


def arrive_late(sim, arrival):
    """Makes the reply that a `late` fault held back arrive: "waiting", at once (it waits on the
    bus for whatever reads next); "listening", at the next receive call. Gives the list that gets
    the number of requests the hand had seen when it arrived (listening only)."""
    if arrival == "waiting":
        assert sim.release_late() == 1
        return []
    return sim.release_late_on_next_rx()


NEXT_REQUESTS = {
    "read": (lambda: probe.read_registers(CANFD, HOLDING, 1, 0, 2), [300, 400]),
    "write": (lambda: probe.canfd_write_multiple(1, 0, [300, 400]), None),
}


@pytest.mark.parametrize("arrival", ["waiting", "listening"])
@pytest.mark.parametrize("following", sorted(NEXT_REQUESTS))
def test_a_late_reply_never_answers_the_next_request(bank, caplog, following, arrival):
    enable_debug(caplog)
    bank.set_holding(1, 0, [100, 200])
    assert run(lambda: probe.read_registers(CANFD, HOLDING, 1, 0, 2)) == [100, 200]
    # The hand answers the next read only after the read gave up.
    bank.add_fault("late")
    assert error_of(lambda: probe.read_registers(CANFD, HOLDING, 1, 0, 2)) == "No response from slave"
    bank.set_holding(1, 0, [300, 400])
    seen = arrive_late(bank, arrival)
    call, expected = NEXT_REQUESTS[following]
    assert run(call) == expected
    assert bank.get_holding(1, 0, 2) == [300, 400]
    # The late reply was read and thrown away before the next request went out: one extra
    # receive call, after the request that was given up on and only then.
    assert len(bank.frames) == 3
    assert len(bank.rx_calls) == 4
    if arrival == "listening":
        assert seen == [2]
    late = "late reply discarded: slave_id=0x1, can_id=0x10009, data=[01, 03, 04, 00, 64, 00, C8, BA, 7A, 00, 00, 00]"
    assert ("DEBUG", late) in records(caplog, "qv_halvex_sdk.callback.callback_rs")


def text_registers(text):
    """A text as ten registers of two characters, first character in the high byte."""
    data = text.encode().ljust(20, b"\0")
    return [data[i] << 8 | data[i + 1] for i in range(0, 20, 2)]


def test_an_operation_after_a_late_reply_gets_the_hand_as_it_is_now():
    async def main():
        sim = CanFdBank(slaves=(1,))
        sim.set_input(1, 3000, text_registers("V1.0.0"))
        m.set_can_tx_callback(sim.tx)
        m.set_can_rx_callback(sim.rx)
        ctx = m.init_device_handler(m.HalvexProtocolType.CanFd)
        sim.add_fault("late")
        try:
            await ctx.get_device_fw_version(1)
        except RuntimeError as e:
            failed = str(e)
        # The hand is updated; its late answer to the first read comes in meanwhile.
        sim.set_input(1, 3000, text_registers("V2.0.0"))
        sim.release_late()
        return failed, await ctx.get_device_fw_version(1)

    assert asyncio.run(asyncio.wait_for(main(), 10)) == ("Error getting device fw version: No response from slave",
                                                         "V2.0.0")


def with_reply_id(slave, master, length=9):
    return slave << 16 | master << 8 | length


def foreign_reply(slave):
    """A well-formed reply of two holding registers, 99 and 98."""
    body = bytes([slave, 3, 4, 0, 99, 0, 98])
    return body + crc16(body).to_bytes(2, "little")


def test_wrong_register_counts_fail_chunked_reads(bank):
    # The second request of a 30-register read is answered with two registers instead of one:
    # nothing of the read is returned.
    bank.set_holding(1, 0, list(range(30)))
    bank.add_fault("reply", times=None, data=with_crc(bytes([1, 3, 58]) + bytes(58)))
    assert error_of(lambda: probe.read_registers(CANFD, HOLDING, 1, 0, 30)) == "expected 1 registers, received 29"
    assert len(bank.frames) == 2


# Operations on a CAN FD context whose hand answers one read with another number of registers
# than asked: (call, the register count asked, the failure text before the error).
WRONG_COUNT_OPERATIONS = [
    ("get_finger_positions(1)", 6, "Error getting finger positions: "),
    ("get_device_fw_version(1)", 10, "Error getting device fw version: "),
    ("get_motor_state(1)", 6, "Error getting motor state: "),
    ("get_motor_status(1)", 24, "Error getting finger status: "),
    ("v3_get_all_motor_positions(1)", 23, ""),
    ("v3_get_all_motor_errors(1)", 23, ""),
]


@pytest.mark.parametrize("call, asked, failure", WRONG_COUNT_OPERATIONS)
@pytest.mark.parametrize("given", ["none", "fewer", "more"])
def test_operations_take_nothing_from_a_reply_of_another_register_count(call, asked, failure, given):
    count = {"none": 0, "fewer": asked - 3, "more": asked + 2}[given]

    async def main():
        sim = CanFdBank(slaves=(1,))
        sim.set_input(1, 0, [0x4142] * 100)
        sim.set_input(1, 2000, [0x4142] * 100)
        sim.set_input(1, 3000, [0x4142] * 20)
        m.set_can_tx_callback(sim.tx)
        m.set_can_rx_callback(sim.rx)
        ctx = m.init_device_handler(m.HalvexProtocolType.CanFd)
        sim.add_fault("registers", count=count)
        try:
            return await eval("ctx." + call)
        except RuntimeError as e:
            return str(e)

    assert asyncio.run(asyncio.wait_for(main(), 10)) == f"{failure}expected {asked} registers, received {count}"


def write_call(single, slave=1, master_id=0):
    if single:
        return lambda: probe.canfd_write_single(slave, 5, 1, master_id=master_id)
    return lambda: probe.canfd_write_multiple(slave, 5, [1, 2], master_id=master_id)


# A write is done only when the slave confirms it: anything else fails it, with the text
# that says why (request 06 or 10 at address 5, value 1 or quantity 2).
@pytest.mark.parametrize(
    "fault, params, expected",
    [
        ("silence", {}, "No response from slave"),
        ("empty", {}, "No response from slave"),
        ("rx_error", {"message": "no ack"}, "OSError: no ack"),
        ("short", {"drop": 3}, "Invalid data length, expected at least 8 bytes, got 5"),
        ("short", {"drop": 7}, "Invalid data length, expected at least 8 bytes, got 1"),
        ("wrong_function", {"function": 0x03}, "Invalid function code"),
        ("exception", {"code": 2}, "Illegal data address"),
        ("exception", {"code": 12}, "Custom"),
        ("tx_error", {"message": "bus off"}, "OSError: bus off"),
    ],
)
@pytest.mark.parametrize("single", [True, False])
def test_write_outcomes(bank, fault, params, expected, single):
    bank.add_fault(fault, **params)
    assert error_of(write_call(single)) == expected
    assert len(bank.frames) == (0 if fault == "tx_error" else 1)


@pytest.mark.parametrize("single", [True, False])
def test_write_reply_with_a_wrong_crc(bank, single):
    bank.add_fault("bad_crc")
    assert error_of(write_call(single)).startswith("crc check failed, expected: 0x")


@pytest.mark.parametrize(
    "single, reply, expected",
    [
        (True, [1, 6, 0, 6, 0, 1], "Invalid write response: address 6 and value 1, expected 5 and 1"),
        (True, [1, 6, 0, 5, 0, 2], "Invalid write response: address 5 and value 2, expected 5 and 1"),
        (False, [1, 0x10, 0, 5, 0, 3], "Invalid write response: address 5 and quantity 3, expected 5 and 2"),
    ],
)
def test_write_reply_that_confirms_another_write(bank, single, reply, expected):
    bank.add_fault("reply", data=with_crc(bytes(reply)))
    assert error_of(write_call(single)) == expected


@pytest.mark.parametrize("single", [True, False])
def test_confirmed_writes_succeed_padding_and_all(bank, single):
    assert run(write_call(single, master_id=7)) is None
    assert bank.get_holding(1, 5, 1 if single else 2) == ([1] if single else [1, 2])


@pytest.mark.parametrize("single", [True, False])
def test_broadcast_write_completes_without_a_reply(bank, single):
    # Slave 0 is the broadcast address: no slave answers it, the write is done once sent and
    # the receiver is never asked for a reply.
    bank.add_fault("rx_error", message="no ack")
    assert run(write_call(single, slave=0)) is None
    (frame,) = bank.frames
    assert frame.slave == 0 and frame.can_id >> 16 == 0
    assert bank.rx_calls == []
    # A broadcast that could not be sent still fails.
    bank.add_fault("tx_error", message="bus off")
    assert error_of(write_call(single, slave=0)) == "OSError: bus off"


def test_chunked_write_stops_at_the_chunk_that_failed(bank):
    # The slave refuses the second chunk (at address 27); the third is never sent.
    bank.guards.append(lambda slave, function, address, count: 3 if address == 27 else None)
    assert error_of(lambda: probe.canfd_write_multiple(1, 0, list(range(80)))) == "Illegal data value"
    assert len(bank.frames) == 2
    bank.guards.clear()
    bank.add_fault("silence")
    assert error_of(lambda: probe.canfd_write_multiple(1, 0, list(range(80)))) == "No response from slave"
    assert len(bank.frames) == 3


def test_write_callback_takes_writes_but_reads_stay_on_can_fd(bank):
    writes = []
    probe.set_modbus_write_callback(lambda *a: writes.append(a))
    probe.set_modbus_read_holding_callback(lambda *a: [666])
    bank.set_holding(1, 3, [33])
    run(lambda: probe.write_single_register(CANFD, 1, 3, 4))
    assert writes == [(1, 3, [4])]
    assert run(lambda: probe.read_registers(CANFD, HOLDING, 1, 3, 1)) == [33]
    assert len(bank.frames) == 1


class TestDfuExchange:
    def test_can_fd_gives_the_raw_reply(self, bank):
        bank.add_fault("reply", data=b"\xf0\x01\x02")
        command = bytes([1, 0xF0, 0, 0, 0, 0])
        command += crc16(command).to_bytes(2, "little")
        # The raw reply is the whole payload as it came, padding included.
        reply = run(lambda: probe.can_dfu_exchange(CANFD, 1, command, master_id=4))
        assert reply == b"\xf0\x01\x02"
        assert bank.frames[0].can_id == 0x10408

    def test_can_fd_command_longer_than_a_frame(self, bank):
        assert error_of(lambda: probe.can_dfu_exchange(CANFD, 1, bytes(65))) == "Data length exceeds 64 bytes"
        assert error_of(lambda: probe.can_dfu_exchange(CANFD, 1, b"")) == (
            "Invalid can_dlc length, expected 0~64 bytes, got 0"
        )
        assert bank.frames == []

    def test_classic_can(self, caplog):
        enable_debug(caplog)
        hand = CanHand(slave=3)
        install(hand)
        hand.dfu_reply = (0x183, b"\xf0\x00\xab")
        command = bytes(range(10))  # sent as it is: not padded, not cut
        assert run(lambda: probe.can_dfu_exchange(CAN, 3, command)) == b"\xf0\x00\xab"
        assert [(f.can_id, f.data) for f in hand.frames] == [(0x180, command)]
        assert hand.rx_calls == [(3, 0, 1)]
        assert ("DEBUG", "CAN DFU response from slave 3: ID=0x183, data=0xf0, 0x00, 0xab") in records(
            caplog, "qv_halvex_sdk.modbus.device_ctx"
        )
        hand.dfu_reply = None
        assert error_of(lambda: probe.can_dfu_exchange(CAN, 3, command)) == "No response from slave"

    def test_refusals(self):
        hand = CanHand(slave=0)
        install(hand)
        assert error_of(lambda: probe.can_dfu_exchange(AUTO, 1, b"\x01")) == "CAN interface not available"
        with pytest.raises(BaseException, match="Invalid slave ID"):
            run(lambda: probe.can_dfu_exchange(CAN, 16, b"\x01"))
        assert hand.frames == []
