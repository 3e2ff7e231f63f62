"""Stored action sequences against simulated hands that keep them: upload, read back, run,
clear and save, with the row widths of each generation, on every road."""

import asyncio

import pytest

import qv_halvex_sdk.main_mod as m
from settings_links import can_params, padded, settings_hand
from sim import actions
from sim.actions import make_row
from system_links import HW, PY_DEVICE, assert_docstrings, failure, logged, run

A = m.ActionSequenceId
TARGET = "qv_halvex_sdk.halvex.api.action"
NEEDS_LINK = "Operation requires Modbus or CAN FD protocol"
REGISTER_ROADS = ("rtu", "canfd")
SET_START, SET_FINISH, READ_START, READ_FINISH, SAVE, RUN = 1, 2, 3, 4, 5, 6


def rows_for(width):
    """Two rows with every field distinct, negative speeds and currents included."""
    return [
        make_row(width, 0, 400, [10, 20, 30, 40, 50, 60], mode=1, durations=[100, 200, 300, 400, 500, 600],
                 speeds=[-10, 20, -30, 40, -50, 60], currents=[100, -200, 300, -400, 500, -600]),
        make_row(width, 0x0105, 300, [90, 80, 70, 60, 50, 40], mode=0x0102, durations=[0, 50, 0, 50, 0, 50],
                 speeds=[1, 2, 3, 4, 5, 6], currents=[-1, -2, -3, -4, -5, -6]),
    ]


def item_fields(item):
    return (item.index, item.duration, item.mode, list(item.positions), list(item.durations), list(item.speeds),
            list(item.currents))


def signed(v):
    return v - 0x10000 if v >= 0x8000 else v


def expected_item(row):
    """What a row reads back as, by its width."""
    if len(row) == actions.WIDE:
        return (row[0] & 0xFF, row[1], row[2] & 0xFF, row[3:9], row[9:15], [signed(v) for v in row[15:21]],
                [signed(v) for v in row[21:27]])
    return (row[0] & 0xFF, row[1], 0, row[2:8], [0] * 6, [signed(v) for v in row[8:14]],
            [signed(v) for v in row[14:20]])


HANDS = [  # cached hardware type, row width
    (HW.Zelto1Basic, actions.NARROW),
    (HW.Zelto2Basic, actions.WIDE),
    (HW.Zelto1AdvancedTouch, actions.WIDE),
    (HW.Zelto3Pro, actions.NARROW),
]


@pytest.mark.parametrize("road", REGISTER_ROADS)
@pytest.mark.parametrize("hw, width", HANDS)
def test_upload_and_read_back(road, hw, width, records):
    rows = rows_for(width)

    async def main():
        async with settings_hand(road, hw) as link:
            await link.ctx.transfer_action_sequence(link.slave, A.CustomGesture1, rows)
            upload = link.writes()
            link.clear()
            seq = await link.ctx.get_action_sequence(link.slave, A.CustomGesture1)
            return upload, link.writes(), link.reads(), seq, link.store, link.slave

    upload, read_writes, reads, seq, store, slave = run(main())
    assert upload == [(1098, 0x010A), (1099, 2), (1100, tuple(rows[0])), (1100, tuple(rows[1])), (1098, 0x020A)]
    assert store.slots[10] == rows
    assert read_writes == [(1098, 0x030A), (1098, 0x040A)]
    # The row reads are alike, so a repeated attempt cannot be told apart: only their kind is checked.
    assert set(reads) == {(0x03, 1099, 1), (0x03, 1100, width)}
    assert seq.action_id == A.CustomGesture1
    assert [item_fields(i) for i in seq.data] == [expected_item(r) for r in rows]
    assert logged(records, TARGET, "INFO") == ["transfer_action_sequence: CustomGesture1",
                                               "transfer_action_sequence len: 2, CustomGesture1"]
    assert logged(records, TARGET, "DEBUG") == [
        "Slave[{}], set_action_cmd: {}, CustomGesture1".format(slave, c)
        for c in ("SetStart", "SetFinish", "ReadStart", "ReadFinish")]


def test_row_fields_read_back_as_the_hand_keeps_them():
    # Word 0 0x0105 is index 5, a speed word 0xFFF6 is -10; a narrow row has no mode and no durations.
    wide = make_row(27, 0x0105, 7, [1] * 6, mode=0x0203, durations=[9] * 6, speeds=[0xFFF6] * 6, currents=[3] * 6)
    narrow = make_row(20, 2, 8, [4] * 6, speeds=[-10] * 6, currents=[0x8000] * 6)

    async def main(hw, row):
        async with settings_hand("canfd", hw) as link:
            link.store.slots[30] = [row]
            return (await link.ctx.get_action_sequence(link.slave, A.CustomGesture21)).data

    (w,), (n,) = run(main(HW.Zelto2Touch, wide)), run(main(HW.Zelto1Touch, narrow))
    assert item_fields(w) == (5, 7, 3, [1] * 6, [9] * 6, [-10] * 6, [3] * 6)
    assert item_fields(n) == (2, 8, 0, [4] * 6, [0] * 6, [-10] * 6, [-32768] * 6)


def test_factory_gestures_are_there_from_the_start():
    async def main():
        async with settings_hand("rtu", HW.Zelto2Basic) as link:
            fist = await link.ctx.get_action_sequence(1, A.DefaultGestureFist)
            empty = await link.ctx.get_action_sequence(1, A.CustomGesture24)
            return fist, empty

    fist, empty = run(main())
    assert [list(i.positions) for i in fist.data] == [[0] * 6, [600, 500, 1000, 1000, 1000, 1000]]
    assert empty.action_id == A.CustomGesture24 and empty.data == []


def test_row_count_is_its_low_byte():
    # A hand that shows 0x0102 at 1099 has two rows to give.
    async def main():
        async with settings_hand("canfd", HW.Zelto2Basic) as link:
            link.store.read_count = lambda: 0x0102
            seq = await link.ctx.get_action_sequence(link.slave, A.DefaultGestureFist)
            return len(seq.data), [r for r in link.reads(raw=True) if r[1] == 1100]

    count, row_reads = run(main())
    assert count == 2 and row_reads == [(0x03, 1100, 27)] * 2


@pytest.mark.parametrize("road", REGISTER_ROADS)
def test_clear_empties_the_slot(road):
    async def main():
        async with settings_hand(road, HW.Zelto2Basic) as link:
            await link.ctx.clear_action_sequence(link.slave, A.DefaultGesturePoint)
            writes = link.writes()
            seq = await link.ctx.get_action_sequence(link.slave, A.DefaultGesturePoint)
            return writes, seq.data

    writes, data = run(main())
    assert writes == [(1098, 0x0106), (1099, 0), (1098, 0x0206)]
    assert data == []


def test_clear_of_a_custom_slot_and_an_empty_upload():
    async def main():
        async with settings_hand("canfd", HW.Zelto2Basic) as link:
            await link.ctx.clear_action_sequence(link.slave, A.CustomGesture1)
            cleared = link.writes()
            link.clear()
            await link.ctx.transfer_action_sequence(link.slave, A.DefaultGestureOpen, [])
            return cleared, link.writes(), link.store.slots[1]

    cleared, empty, slot = run(main())
    assert cleared == [(1098, 0x010A), (1099, 0), (1098, 0x020A)]
    assert empty == [(1098, 0x0101), (1099, 0), (1098, 0x0201)] and slot == []


def test_saved_sequences_survive_a_reboot_and_unsaved_ones_do_not():
    kept, lost = rows_for(27)[:1], rows_for(27)[1:]

    async def main():
        async with settings_hand("rtu", HW.Zelto2Basic) as link:
            ctx = link.ctx
            await ctx.transfer_action_sequence(1, A.CustomGesture1, kept)
            await ctx.save_action_sequence(1, A.CustomGesture1)
            await ctx.transfer_action_sequence(1, A.CustomGesture2, lost)
            await ctx.clear_action_sequence(1, A.DefaultGestureFist)
            before = [len((await ctx.get_action_sequence(1, s)).data)
                      for s in (A.CustomGesture1, A.CustomGesture2, A.DefaultGestureFist)]
            await ctx.reboot(1)
            for _ in range(500):
                if link.model.rebooted.is_set():
                    break
                await asyncio.sleep(0.01)
            after = [(await ctx.get_action_sequence(1, s)).data
                     for s in (A.CustomGesture1, A.CustomGesture2, A.DefaultGestureFist)]
            return before, after, link.store.reboots

    before, (custom1, custom2, fist), reboots = run(main())
    assert before == [1, 1, 0] and reboots == 1
    assert [item_fields(i) for i in custom1] == [expected_item(kept[0])]
    assert custom2 == []
    assert len(fist) == 2  # the factory gesture is back


@pytest.mark.parametrize("road", REGISTER_ROADS + ("can",))
def test_run_plays_the_rows_into_the_fingers(road, records):
    # A three-row gesture: each row starts when the one before has had its time.
    rows = [make_row(20, k, 1000, [100 * (k + 1)] * 6) for k in range(3)]

    async def main():
        async with settings_hand(road, HW.Zelto3Pro) as link:
            link.store.slots[7] = rows
            await link.ctx.run_action_sequence(link.slave, A.CustomGesture22)
            seen = []
            for _ in range(4):
                seen.append(link.motion.positions())
                link.clock.advance(1.0)
            if road == "can":
                sent = can_params(link)
            else:
                sent = link.writes()
            return seen, sent, link.store.runs

    seen, sent, runs = run(main())
    assert seen == [[0] * 6, [100] * 6, [200] * 6, [300] * 6]
    assert runs == [7]
    if road == "can":
        assert sent == [(9, 22, padded(7))]
    else:
        assert sent == [(1098, 0x0607)]
    assert logged(records, TARGET, "INFO") == ["run_action_sequence: CustomGesture22"]


def test_run_on_a_generation1_hand_plays_tenths_and_its_command_word():
    async def main():
        async with settings_hand("rtu", HW.Zelto1Basic) as link:
            await link.ctx.run_action_sequence(1, A.DefaultGesturePoint)
            link.clock.advance(5)
            return link.writes(), link.motion.positions()

    writes, positions = run(main())
    assert writes == [(1098, 0x0606)]
    assert positions == [600, 500, 0, 1000, 1000, 1000]


def test_run_on_the_protobuf_link_fails_and_sends_nothing(records):
    async def main():
        async with settings_hand("protobuf") as link:
            text = await failure(link.ctx.run_action_sequence(10, A.DefaultGestureFist))
            await asyncio.sleep(0.1)
            return text, link.sent_nothing()

    text, nothing = run(main())
    reason = "run_action_sequence: Protobuf protocol does not support action sequences"
    assert text == "Error running action sequence: " + reason
    assert nothing
    assert text in logged(records, PY_DEVICE, "INFO")


@pytest.mark.parametrize("road", ["can", "protobuf", "none"])
@pytest.mark.parametrize("method, error", [
    ("get_action_sequence", "Error getting action sequence item: "),
    ("save_action_sequence", "Error saving action sequence: "),
    ("clear_action_sequence", "Error clearing action sequence: "),
])
def test_operations_without_a_register_road_are_refused(road, method, error, records):
    async def main():
        async with settings_hand(road) as link:
            text = await failure(getattr(link.ctx, method)(link.slave, A.DefaultGestureOpen))
            return text, link.sent_nothing()

    text, nothing = run(main())
    assert text == error + NEEDS_LINK and nothing
    assert text in logged(records, PY_DEVICE, "INFO")
    assert logged(records, TARGET) == []


@pytest.mark.parametrize("road", ["protobuf", "none"])
def test_upload_without_a_register_road_fails_at_its_first_write(road):
    async def main():
        async with settings_hand(road) as link:
            return await failure(link.ctx.transfer_action_sequence(link.slave, A.DefaultGestureOpen, []))

    assert run(main()) == "Error transferring action sequence: Modbus RTU context is not initialized"


def test_run_without_any_road_fails_after_its_line(records):
    async def main():
        async with settings_hand("none") as link:
            return await failure(link.ctx.run_action_sequence(1, A.DefaultGestureOpen))

    assert run(main()) == "Error running action sequence: " + NEEDS_LINK
    assert logged(records, TARGET, "INFO") == ["run_action_sequence: DefaultGestureOpen"]


@pytest.mark.parametrize("hw, rows, width", [
    (HW.Zelto1Basic, [[0] * 27], 20),
    (HW.Zelto2Basic, [[0] * 27, [0] * 20], 27),
    (HW.Zelto3Apex, [[0] * 21], 20),
    (HW.Zelto2Touch, [[]], 27),
])
def test_rows_of_the_wrong_width_are_refused_before_anything_is_sent(hw, rows, width, records):
    async def main():
        async with settings_hand("rtu", hw) as link:
            text = await failure(link.ctx.transfer_action_sequence(1, A.CustomGesture3, rows))
            return text, link.sent_nothing()

    text, nothing = run(main())
    reason = "Each sequence must have exactly {} elements".format(width)
    assert text == "Error transferring action sequence: " + reason and nothing
    assert logged(records, TARGET, "ERROR") == [reason]
    assert logged(records, TARGET, "INFO") == []


@pytest.mark.parametrize("count", [256, 65_536, 65_537])
def test_more_rows_than_the_hand_counts_are_refused_before_anything_is_sent(count, records):
    # The hand gives the row count back as a byte; a 16-bit count would also wrap.
    rows = [[0] * actions.WIDE] * count

    async def main():
        async with settings_hand("canfd", HW.Zelto2Basic) as link:
            text = await failure(link.ctx.transfer_action_sequence(link.slave, A.CustomGesture3, rows))
            return text, link.sent_nothing()

    text, nothing = run(main())
    reason = f"An action sequence holds at most 255 rows, got {count}"
    assert text == "Error transferring action sequence: " + reason and nothing
    assert logged(records, TARGET, "ERROR") == [reason]


def test_the_longest_sequence_is_uploaded_and_read_back_whole():
    rows = [make_row(actions.WIDE, i, 10, [i] * 6) for i in range(255)]

    async def main():
        async with settings_hand("canfd", HW.Zelto2Basic) as link:
            await link.ctx.transfer_action_sequence(link.slave, A.CustomGesture3, rows)
            seq = await link.ctx.get_action_sequence(link.slave, A.CustomGesture3)
            return [w for w in link.writes() if w[0] == 1099], [list(i.positions) for i in seq.data]

    counts, positions = run(main(), timeout=120)
    assert counts == [(1099, 255)]
    assert positions == [[i] * 6 for i in range(255)]


@pytest.mark.parametrize("call", [
    lambda ctx: ctx.transfer_action_sequence(250, A.DefaultGestureOpen, []),
    lambda ctx: ctx.get_action_sequence(250, A.DefaultGestureOpen),
])
def test_a_slave_outside_the_table_is_refused_before_anything_is_sent(call):
    async def main():
        async with settings_hand("rtu") as link:
            return await failure(call(link.ctx)), link.sent_nothing()

    text, nothing = run(main())
    assert text.endswith("Slave id 250 is outside the per-slave table (0~247)") and nothing


@pytest.mark.parametrize("sequences, error", [
    ("abc", TypeError),
    (["abc"], TypeError),
    ([[0] * 19 + ["x"]], TypeError),
    (5, TypeError),
    ([[70000] + [0] * 26], OverflowError),
    ([[-1] + [0] * 26], OverflowError),
])
def test_sequences_argument_is_checked_before_the_operation(sequences, error):
    async def main():
        async with settings_hand("canfd") as link:
            with pytest.raises(error) as raised:
                link.ctx.transfer_action_sequence(link.slave, A.DefaultGestureOpen, sequences)
            return raised.value, link.sent_nothing()

    exc, nothing = run(main())
    assert nothing
    if error is TypeError:
        assert str(exc).startswith("argument 'sequences': ")


def test_tuples_are_taken_as_rows():
    rows = tuple(tuple(r) for r in rows_for(27))

    async def main():
        async with settings_hand("canfd") as link:
            await link.ctx.transfer_action_sequence(link.slave, A.CustomGesture5, rows)
            return link.store.slots[14]

    assert run(main()) == [list(r) for r in rows]


def test_action_id_must_be_a_member():
    async def main():
        async with settings_hand("canfd") as link:
            with pytest.raises(TypeError, match="^argument 'action_id': "):
                link.ctx.run_action_sequence(link.slave, 1)

    run(main())


def test_docstrings():
    sig = "($self, slave_id, action_id)"
    args = "Args:\n    slave_id: The slave ID of the device\n    action_id: ActionSequenceId (Action1-Action6)"
    assert_docstrings([
        ("get_action_sequence", sig,
         "Get action sequence by ID.\n\n" + args + "\n\nReturns:\n    ActionSequence: The stored action sequence"),
        ("save_action_sequence", sig,
         "Save action sequence to device flash (Zelto2 only).\n\nNote: Not supported on Zelto1 devices.\n\n" + args),
        ("run_action_sequence", sig, "Run a stored action sequence.\n\n" + args),
        ("clear_action_sequence", sig, "Clear a stored action sequence.\n\n" + args),
        ("transfer_action_sequence", "($self, slave_id, action_id, sequences)",
         "Transfer action sequence data to device.\n\n" + args
         + "\n    sequences: List of position arrays, each array has 6 values (0-1000)"),
    ])
