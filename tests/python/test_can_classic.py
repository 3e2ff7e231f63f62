"""Classic-CAN command operations, with Python callbacks playing a hand on a CAN 2.0 bus."""

import asyncio
import threading
import time

import pytest

import qv_halvex_sdk.main_mod as m
from can_probe import enable_debug, error_of, install, probe, records, run
from sim.can_hand import CanHand

TARGET = "qv_halvex_sdk.halvex.api.can_comm"

# CanCmd, CanChannel, CanParamAddress and CanFrameMultiRead values used here.
POSITION_READ, PARAM_CONFIG, PARAM_READ, MULTI_READ = 5, 9, 10, 11
INDEX, ALL = 2, 6
SKU_TYPE, LED_SWITCH, DEVICE_ID = 1, 8, 2
FIRMWARE_VERSION, SERIAL_NUMBER = 1, 2


@pytest.fixture
def hand():
    sim = CanHand(slave=2)
    install(sim)
    return sim


def test_send_can_cmd(hand, caplog):
    enable_debug(caplog)
    hand.command_replies[(POSITION_READ, INDEX)] = bytes([2, 0x10, 0x27])
    assert run(lambda: probe.send_can_cmd(2, POSITION_READ, INDEX, b"\x01")) == bytes([2, 0x10, 0x27])
    (frame,) = hand.frames
    assert frame.can_id == (2 << 7) | (5 << 3) | 2 == 0x12A
    assert frame.data == b"\x01"
    assert hand.rx_calls == [(2, 0x12A, 1)]
    assert ("DEBUG", "send_can_cmd, cmd: PositionRead, resp_can_id: 0x12A, data: [2, 16, 39]") in records(caplog, TARGET)


def test_send_can_cmd_with_empty_data_sends_one_zero_byte(hand):
    assert run(lambda: probe.send_can_cmd(2, POSITION_READ, ALL, b"")) == b"\x00"
    assert hand.frames[0].data == b"\x00"


def test_send_can_cmd_without_reply_data(hand):
    hand.add_fault("empty")
    # U+FF0C, a full-width comma, stands before can_id.
    assert error_of(lambda: probe.send_can_cmd(2, POSITION_READ, INDEX, b"\x01")) == (
        "send_can_cmd, no response data\uff0ccan_id: 12A, cmd: PositionRead"
    )
    hand.add_fault("silence")
    assert error_of(lambda: probe.send_can_cmd(2, POSITION_READ, INDEX, b"\x01")) == (
        "send_can_cmd, no response data\uff0ccan_id: 0, cmd: PositionRead"
    )


@pytest.mark.parametrize(
    "reply, expected",
    [
        (bytes(8), bytes(8)),
        # No classic CAN frame holds more than 8 bytes, nor any CAN FD frame more than 64.
        (bytes(9), "invalid CAN reply length, can_id: 12A, expected at most 8 bytes, received 9"),
        (bytes(64), "invalid CAN reply length, can_id: 12A, expected at most 8 bytes, received 64"),
        # An id of its own: pytest would spell out all ten million bytes in the test's name, which
        # takes hours under the sanitizers' allocator.
        pytest.param(bytes(10_000_000), "invalid CAN reply length, expected at most 64 bytes, received 10000000",
                     id="10000000-bytes"),
    ],
)
def test_one_frame_replies_longer_than_a_frame_are_no_reply(hand, reply, expected):
    hand.add_fault("reply", data=reply)
    if isinstance(expected, bytes):
        assert run(lambda: probe.send_can_cmd(2, POSITION_READ, INDEX, b"\x01")) == expected
    else:
        assert error_of(lambda: probe.send_can_cmd(2, POSITION_READ, INDEX, b"\x01")) == expected


class TestParameters:
    def test_read(self, hand, caplog):
        enable_debug(caplog)
        hand.params[SKU_TYPE] = b"\x03\x00"
        assert run(lambda: probe.get_can_params(2, SKU_TYPE)) == b"\x03\x00"
        (frame,) = hand.frames
        # Slave 2, ParamRead (10), channel All (6).
        assert frame.can_id == 0x156
        assert frame.data == bytes([SKU_TYPE, 0, 0, 0, 0, 0, 0, 0])
        assert ("DEBUG", "get_can_params, resp_can_id: 0x156, SkuType, data: [1, 3, 0]") in records(caplog, TARGET)

    def test_read_of_the_address_byte_alone_is_empty(self, hand):
        assert run(lambda: probe.get_can_params(2, DEVICE_ID)) == b""

    @pytest.mark.parametrize(
        "fault, params, expected",
        [
            ("empty", {}, "get_can_params: no response data, can_id: 156, address: SkuType"),
            ("silence", {}, "get_can_params: no response data, can_id: 0, address: SkuType"),
            ("reply", {"data": b"\x02\x05"}, "get_can_params: address mismatch, expected: 1, got: 2"),
            ("tx_error", {"message": "no adapter"}, "OSError: no adapter"),
            ("rx_error", {"message": "bus off"}, "OSError: bus off"),
        ],
    )
    def test_read_failures(self, hand, fault, params, expected):
        hand.add_fault(fault, **params)
        assert error_of(lambda: probe.get_can_params(2, SKU_TYPE)) == expected

    def test_unknown_address_in_a_reply_logs_as_unknown(self, hand, caplog):
        enable_debug(caplog)
        hand.add_fault("reply", data=b"\xc8\x01")
        error_of(lambda: probe.get_can_params(2, SKU_TYPE))
        assert ("DEBUG", "get_can_params, resp_can_id: 0x156, Unknown, data: [200, 1]") in records(caplog, TARGET)

    @pytest.mark.parametrize(
        "value, frame",
        [
            (b"", bytes([LED_SWITCH, 0, 0, 0, 0, 0, 0, 0])),
            (b"\x01", bytes([LED_SWITCH, 1, 0, 0, 0, 0, 0, 0])),
            (bytes(range(1, 8)), bytes([LED_SWITCH, 1, 2, 3, 4, 5, 6, 7])),
        ],
    )
    def test_write(self, hand, value, frame):
        assert run(lambda: probe.set_can_params(2, LED_SWITCH, value)) is None
        assert [(f.can_id, f.data) for f in hand.frames] == [((2 << 7) | 0x4E, frame)]
        assert hand.params[LED_SWITCH] == frame[1:]

    def test_write_log(self, hand, caplog):
        enable_debug(caplog)
        run(lambda: probe.set_can_params(2, LED_SWITCH, b"\x01"))
        assert records(caplog, TARGET) == [
            ("DEBUG", "set_can_params, slave_id: 2, address: LedSwitch, data: [8, 1, 0, 0, 0, 0, 0, 0]"),
            ("DEBUG", "set_can_params, resp_can_id: 0x14E, data: [8, 1]"),
        ]

    def test_write_of_eight_bytes_is_refused_before_sending(self, hand):
        assert error_of(lambda: probe.set_can_params(2, LED_SWITCH, bytes(8))) == "data length must be <= 7"
        assert hand.frames == []

    def test_write_without_acknowledgement(self, hand):
        hand.add_fault("empty")
        assert error_of(lambda: probe.set_can_params(2, LED_SWITCH, b"\x01")) == (
            "set_can_params: no response data, can_id: 14E, address: LedSwitch"
        )


class TestMultiFrameRead:
    def test_joined_payload_after_the_pause(self, hand, caplog):
        enable_debug(caplog)
        hand.multi[SERIAL_NUMBER] = b"HX-2024-000123"
        started = time.monotonic()
        assert run(lambda: probe.get_can_multi_frames(2, SERIAL_NUMBER)) == b"HX-2024-000123"
        (frame,) = hand.frames
        assert frame.can_id == (2 << 7) | 0x5E
        assert frame.data == bytes([SERIAL_NUMBER, 0, 0, 0, 0, 0, 0, 0])
        # The whole sequence is asked for (frame count 0), 50 ms after the request.
        assert hand.rx_calls == [(2, 0x15E, 0)]
        assert time.monotonic() - started >= 0.05
        logged = [m for _, m in records(caplog, TARGET) if m.startswith("get_can_multi_frames")]
        assert logged == [
            "get_can_multi_frames, resp_can_id: 0x15E, data: [2, 6, 72, 88, 45, 50, 48, 50, 2, 6, 52, 45, 48, 48, "
            "48, 49, 2, 130, 50, 51, 0, 0, 0, 0]"
        ]

    # Every chunk carries the address asked for: the read type, here FirmwareVersion (1).
    @pytest.mark.parametrize(
        "chunks, expected",
        [
            # 6 bytes, then 2 in the last chunk.
            ([1, 0x06, 1, 2, 3, 4, 5, 6, 1, 0x82, 7, 8, 0, 0, 0, 0], bytes(range(1, 9))),
            # Chunks after the last one are not read.
            ([1, 0x81, 9, 0, 0, 0, 0, 0, 6, 0x7F, 0, 0, 0, 0, 0, 0], b"\x09"),
            ([1, 0x80, 0, 0, 0, 0, 0, 0], b""),
            ([1, 0x06, 1, 2, 3, 4, 5, 6, 6, 0x82, 7, 8, 0, 0, 0, 0], "Unexpected address in chunk: 6, expected: 1"),
            ([1, 0x07, 1, 2, 3, 4, 5, 6], "Invalid length field in chunk: 7"),
            ([1, 0x82, 1, 2, 0, 0, 0, 0, 9, 9, 9, 9], "Invalid data length for multi-frame read"),
            # Chunks of another read (the serial number's) answer no firmware-version read.
            ([2, 0x86, 1, 2, 3, 4, 5, 6], "Unexpected address in chunk: 2, expected: 1"),
            # A reply without its last chunk gives nothing of what came.
            ([1, 0x02, 1, 2, 0, 0, 0, 0, 1, 0x01, 3, 0, 0, 0, 0, 0],
             "Multi-frame reply incomplete: its last chunk is missing"),
        ],
    )
    def test_chunks(self, hand, chunks, expected):
        hand.add_fault("reply", data=bytes(chunks))
        if isinstance(expected, bytes):
            assert run(lambda: probe.get_can_multi_frames(2, FIRMWARE_VERSION)) == expected
        else:
            assert error_of(lambda: probe.get_can_multi_frames(2, FIRMWARE_VERSION)) == expected

    def test_the_value_holds_twenty_bytes_at_most(self, hand):
        # Ten registers of two characters on the register road: the same field.
        hand.multi[FIRMWARE_VERSION] = bytes(range(1, 21))
        assert run(lambda: probe.get_can_multi_frames(2, FIRMWARE_VERSION)) == bytes(range(1, 21))
        hand.multi[FIRMWARE_VERSION] = bytes(range(1, 22))
        assert error_of(lambda: probe.get_can_multi_frames(2, FIRMWARE_VERSION)) == (
            "Multi-frame reply too long: more than 20 bytes"
        )

    def test_no_reply(self, hand):
        hand.add_fault("silence")
        assert error_of(lambda: probe.get_can_multi_frames(2, FIRMWARE_VERSION)) == (
            "get_can_multi_frames: no response data, can_id: 0, read_type: FirmwareVersion"
        )

    def test_send_failure_ends_before_the_pause(self, hand):
        hand.add_fault("tx_error", message="no adapter")
        assert error_of(lambda: probe.get_can_multi_frames(2, SERIAL_NUMBER)) == "OSError: no adapter"
        assert hand.rx_calls == []


class TestAddressing:
    def test_slave_ids_above_15_are_refused_before_sending(self, hand):
        expected = "Invalid CAN slave id 18, classic CAN addresses slaves 0~15"
        assert error_of(lambda: probe.get_can_params(18, SKU_TYPE)) == expected
        assert error_of(lambda: probe.set_can_params(18, LED_SWITCH, b"\x01")) == expected
        assert error_of(lambda: probe.send_can_cmd(18, POSITION_READ, INDEX, b"")) == expected
        assert error_of(lambda: probe.get_can_multi_frames(18, SERIAL_NUMBER)) == expected
        assert hand.frames == []

    def test_replies_of_another_identifier_are_skipped(self, hand):
        hand.params[SKU_TYPE] = b"\x07"
        # Another slave's reply to the same command is on the bus first.
        hand.queue_reply((3 << 7) | 0x56, b"\x01\x09")
        assert run(lambda: probe.get_can_params(2, SKU_TYPE)) == b"\x07"
        assert len(hand.rx_calls) == 2

    def test_a_bus_of_other_identifiers_gives_no_reply(self, hand):
        for _ in range(20):
            hand.queue_reply(0x7FF, b"\x01")
        hand.add_fault("silence")
        assert error_of(lambda: probe.get_can_params(2, SKU_TYPE)) == (
            "get_can_params: no response data, can_id: 0, address: SkuType"
        )


# Reads whose reply the hand gives only after the read gave up: (the read, its failure, where
# the hand keeps the value, the value before and after the hand changed).
LATE_READS = {
    "parameter": (
        lambda: probe.get_can_params(2, SKU_TYPE),
        "get_can_params: no response data, can_id: 0, address: SkuType",
        "params", SKU_TYPE, b"\x03", b"\x04",
    ),
    "multi-frame": (
        lambda: probe.get_can_multi_frames(2, SERIAL_NUMBER),
        "get_can_multi_frames: no response data, can_id: 0, read_type: SerialNumber",
        "multi", SERIAL_NUMBER, b"QVXR24050004", b"QVXR24060005",
    ),
}


@pytest.mark.parametrize("arrival", ["waiting", "listening"])
@pytest.mark.parametrize("kind", sorted(LATE_READS))
def test_a_late_reply_never_answers_the_next_read(hand, caplog, kind, arrival):
    enable_debug(caplog)
    read, failure, where, key, before, after = LATE_READS[kind]
    getattr(hand, where)[key] = before
    hand.add_fault("late")
    assert error_of(read) == failure
    getattr(hand, where)[key] = after
    # "waiting": the late reply is on the bus when the next read starts; "listening": it comes
    # while the SDK listens.
    if arrival == "listening":
        seen = hand.release_late_on_next_rx()
    else:
        assert hand.release_late() == 1
    assert run(read) == after
    if arrival == "listening":
        assert seen == [1]  # it came before the next request went out
    # Thrown away before the next request went out: one extra receive call, and only one.
    assert len(hand.frames) == 2 and len(hand.rx_calls) == 3
    discarded = [m for _, m in records(caplog, "qv_halvex_sdk.callback.callback_rs") if "late reply discarded" in m]
    assert len(discarded) == 1 and discarded[0].startswith("late reply discarded: slave_id=0x2, can_id=0x1")


def after_a_read_cancelled_in_its_pause(hand, slave, then):
    """get_device_sn(slave) on a Can context, cancelled as soon as the hand has its request: in the
    pause before the read. Then awaits `then(ctx)` and gives what it gave."""

    async def main():
        loop = asyncio.get_running_loop()
        cancelled = threading.Event()

        def cancel():
            first.cancel()
            # After the future's own callbacks, which pass the cancellation on.
            loop.call_soon(cancelled.set)

        def tx(*args):
            hand.tx(*args)
            if len(hand.frames) == 1:
                # The request is out; the read is cancelled before it looks for the reply.
                loop.call_soon_threadsafe(cancel)
                assert cancelled.wait(10)

        m.set_can_tx_callback(tx)
        m.set_can_rx_callback(hand.rx)
        ctx = m.init_device_handler(m.HalvexProtocolType.Can)
        first = asyncio.ensure_future(ctx.get_device_sn(slave))
        with pytest.raises(asyncio.CancelledError):
            await first
        return await then(ctx)

    return asyncio.run(asyncio.wait_for(main(), 30))


def test_a_multi_frame_read_cancelled_before_it_read_its_reply():
    hand = CanHand(slave=2)
    hand.multi[SERIAL_NUMBER] = b"QVXR24050004"

    async def next_read(ctx):
        unread = list(hand.rx_calls)
        hand.multi[SERIAL_NUMBER] = b"QVXR24060005"
        return unread, await ctx.get_device_sn(2)

    unread, value = after_a_read_cancelled_in_its_pause(hand, 2, next_read)
    assert unread == []
    # The reply the cancelled read left on the bus was thrown away.
    assert value == "QVXR24060005"
    assert len(hand.rx_calls) == 2


# The hand answers 30 ms after each request, inside the 50 ms pause of the read; the receiver
# waits up to 20 ms for a frame, as an adapter's receive timeout does, or answers at once.
@pytest.mark.parametrize("rx_wait", [0.020, 0.0], ids=["receiver-waits", "receiver-answers-at-once"])
@pytest.mark.parametrize("answered", [True, False], ids=["answered-in-the-pause", "never-answered"])
def test_a_read_cancelled_in_its_pause_shifts_no_later_read(caplog, rx_wait, answered):
    enable_debug(caplog)
    hand = CanHand(slave=1)
    hand.reply_delay, hand.rx_wait = 0.030, rx_wait

    def serial_number(can_id, data):
        # Each request gets a serial number of its own: its number.
        n = len(hand.frames)
        if n == 1 and not answered:
            return None
        return (can_id, CanHand.chunks(data[0], b"QVXR%08d" % n))

    hand.handlers[MULTI_READ] = serial_number

    async def five_reads(ctx):
        return [await ctx.get_device_sn(1) for _ in range(5)]

    assert after_a_read_cancelled_in_its_pause(hand, 1, five_reads) == ["QVXR%08d" % n for n in range(2, 7)]
    logged = [m for _, m in records(caplog, "qv_halvex_sdk.callback.callback_rs")]
    discarded = [m for m in logged if m.startswith("late reply discarded")]
    # The cancelled read's own reply, serial number 1, thrown away before the next request.
    assert discarded == (["late reply discarded: slave_id=0x1, can_id=0xDE, data=[02, 06, 51, 56, 58, 52, 30, 30, "
                          "02, 86, 30, 30, 30, 30, 30, 31]"] if answered else [])


def serial_number_of(hand, reply):
    """get_device_sn of a Can context whose hand answers the first read with `reply`: the failure
    text, and what the next read gives."""

    async def main():
        m.set_can_tx_callback(hand.tx)
        m.set_can_rx_callback(hand.rx)
        ctx = m.init_device_handler(m.HalvexProtocolType.Can)
        hand.add_fault("reply", data=reply)
        try:
            first = await ctx.get_device_sn(1)
        except RuntimeError as e:
            first = str(e)
        return first, await ctx.get_device_sn(1)

    return asyncio.run(asyncio.wait_for(main(), 30))


@pytest.mark.parametrize(
    "reply, failure",
    [
        pytest.param((bytes([2, 6]) + b"QVXR24") * 1_666_667 + bytes([2, 0x80]) + bytes(6),
                     "Multi-frame reply too long: more than 20 bytes", id="ten-megabytes"),
        pytest.param(CanHand.chunks(FIRMWARE_VERSION, b"V9.9.9"), "Unexpected address in chunk: 1, expected: 2",
                     id="firmware-version-chunks"),
        pytest.param(bytes([SERIAL_NUMBER, 6]) + b"QVXR24",
                     "Multi-frame reply incomplete: its last chunk is missing", id="no-last-chunk"),
    ],
)
def test_serial_number_replies_that_do_not_fit_give_nothing(reply, failure):
    hand = CanHand(slave=1)
    hand.multi[SERIAL_NUMBER] = b"QVXR24050004"
    assert serial_number_of(hand, reply) == (f"Error getting device sn: {failure}", "QVXR24050004")


def test_a_late_serial_number_never_answers_the_next_read():
    hand = CanHand(slave=1)
    hand.multi[SERIAL_NUMBER] = b"QVXR24050004"

    async def main():
        m.set_can_tx_callback(hand.tx)
        m.set_can_rx_callback(hand.rx)
        ctx = m.init_device_handler(m.HalvexProtocolType.Can)
        hand.add_fault("late")
        try:
            await ctx.get_device_sn(1)
        except RuntimeError as e:
            failed = str(e)
        hand.multi[SERIAL_NUMBER] = b"QVXR24060005"
        hand.release_late()
        return failed, await ctx.get_device_sn(1)

    assert asyncio.run(asyncio.wait_for(main(), 30)) == (
        "Error getting device sn: get_can_multi_frames: no response data, can_id: 0, read_type: SerialNumber",
        "QVXR24060005",
    )
