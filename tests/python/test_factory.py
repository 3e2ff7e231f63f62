"""Factory service: identity writes, the generation-1 tables, backlash and its self-check;
and the factory key and the serial number, which never show in a log record."""

import logging
import re

import pytest

import qv_halvex_sdk.main_mod as m
from secret_forms import leaks, text_forms
from system_links import assert_docstrings, HW, PY_DEVICE, REGISTER_ROADS, failure, hand_on, logged, run

NEEDS_LINK = "Operation requires Modbus or CAN FD protocol"
NEEDS_ZELTO1 = "Operation requires Zelto1 device"
F = m.ForceLevel
READ_HOLDING = 0x03


def words(text: str):
    data = text.encode().ljust(20, b"\0")
    return tuple(data[i] << 8 | data[i + 1] for i in range(0, 20, 2))


# ---- key, serial number, SKU ----


@pytest.mark.parametrize("road", REGISTER_ROADS)
@pytest.mark.parametrize("text, registers", [
    ("abc", (0x6162, 0x6300) + (0,) * 8),
    ("", (0,) * 10),
    ("QVMRR24010099", words("QVMRR24010099")),
    ("é" * 10, words("é" * 10)),  # exactly 20 bytes
])
def test_serial_number_write(road, text, registers):
    async def main():
        async with hand_on(road) as link:
            await link.ctx.factory_set_device_sn(link.slave, text)
            return link.writes(), link.model.serial_number, await link.ctx.get_device_sn(link.slave)

    writes, stored, read_back = run(main())
    assert writes == [(920, registers)]
    assert stored == text
    # The hand reports its new serial number; the register text takes each byte as a character.
    assert read_back == text.encode().decode("latin-1")


@pytest.mark.parametrize("method, text, what, failure_text", [
    ("factory_set_key", "k" * 21, "factory key", "Error setting key: "),
    ("factory_set_device_sn", "QVMRR2401009912345678", "serial number", "Error setting sn: "),
    # 21 bytes, the 20th inside a two-byte character: cut, it would be another text.
    ("factory_set_device_sn", "a" + "é" * 10, "serial number", "Error setting sn: "),
])
def test_texts_longer_than_20_bytes_are_refused_whole(method, text, what, failure_text):
    async def main():
        async with hand_on("rtu") as link:
            return await failure(getattr(link.ctx, method)(1, text)), link.requests()

    got, requests = run(main())
    assert got == f"{failure_text}{what} must be at most 20 bytes, got {len(text.encode())}"
    assert requests == []


def test_key_write_retries_and_serial_number_write_does_not():
    async def main():
        async with hand_on("rtu") as link:
            link.sim.add_fault("silence")
            await link.ctx.factory_set_key(1, "opensesame")
            # One unanswered attempt, and nobody knows whether the hand took the number.
            link.sim.add_fault("silence")
            failed = await failure(link.ctx.factory_set_device_sn(1, "QV1"))
            return [a for a, _ in link.writes(raw=True)], link.model.factory_key, failed

    addresses, key, failed = run(main())
    assert (addresses, key) == ([910, 910, 920], "opensesame")
    assert failed == "Error setting sn: slave[1] write_multiple_registers(address: 920, data: <redacted>) failed"


@pytest.mark.parametrize("sku, byte", [("MediumRight", 1), ("SmallRight", 1), ("MediumLeft", 0), ("SmallLeft", 0)])
def test_sku_on_classic_can_keeps_the_hand_side(sku, byte):
    async def main():
        async with hand_on("can", slave=1, hw=HW.Zelto2Basic) as link:
            await link.ctx.factory_set_sku_type(1, getattr(m.SkuType, sku))
            frames = [(f.can_id, f.data) for f in link.sim.frames]
            return frames, await link.ctx.get_sku_type(1)

    frames, read_back = run(main())
    assert frames == [(0xCE, bytes([1, byte, 0, 0, 0, 0, 0, 0]))]
    assert read_back == (m.SkuType.MediumRight if byte else m.SkuType.MediumLeft)


@pytest.mark.parametrize("road", REGISTER_ROADS)
def test_sku_on_the_register_road_is_the_full_code(road):
    async def main():
        async with hand_on(road) as link:
            for sku in (m.SkuType.MediumRight, m.SkuType.SmallRight, m.SkuType.SmallLeft):
                await link.ctx.factory_set_sku_type(link.slave, sku)
            return link.writes(), await link.ctx.get_sku_type(link.slave)

    writes, last = run(main())
    assert writes == [(901, 1), (901, 3), (901, 4)] and last == m.SkuType.SmallLeft


# ---- generation-1 tables ----

TABLES = [
    # (method, arguments after slave id, first register)
    ("factory_get_stall_durations", (), 936),
    ("factory_get_finger_pwms", (F.Small,), 942),
    ("factory_get_finger_pwms", (F.Normal,), 948),
    ("factory_get_finger_pwms", (F.Full,), 954),
    ("factory_get_stall_currents", (F.Small,), 960),
    ("factory_get_stall_currents", (F.Normal,), 966),
    ("factory_get_stall_currents", (F.Full,), 972),
]


@pytest.mark.parametrize("road", REGISTER_ROADS)
@pytest.mark.parametrize("method, args, first", TABLES)
def test_table_write_and_read_back(road, method, args, first):
    values = [first + i for i in range(6)]

    async def main():
        async with hand_on(road) as link:
            setter = method.replace("get", "set")
            await getattr(link.ctx, setter)(link.slave, *args, values)
            got = await getattr(link.ctx, method)(link.slave, *args)
            return link.writes(), link.reads(), got

    writes, reads, got = run(main())
    assert writes == [(first, tuple(values))]
    assert reads == [(READ_HOLDING, first, 6)]
    assert got == values


@pytest.mark.parametrize("method, args, failure_text", [
    ("factory_set_stall_durations", ([1] * 6,), "Error setting stall durations: "),
    ("factory_set_stall_currents", (F.Small, [1] * 6), "Error setting finger currents: "),
    ("factory_set_finger_pwms", (F.Full, [1] * 6), "Error setting finger pwms: "),
    ("factory_get_stall_durations", (), "Error getting stall durations: "),
    ("factory_get_stall_currents", (F.Normal,), "Error getting stall currents: "),
    ("factory_get_finger_pwms", (F.Small,), "Error getting finger pwms: "),
])
def test_tables_refuse_other_generations(method, args, failure_text, records):
    async def main():
        async with hand_on("rtu", generation=2, hw=HW.Zelto2Basic) as link:
            return await failure(getattr(link.ctx, method)(1, *args)), link.requests()

    text, requests = run(main())
    assert text == failure_text + NEEDS_ZELTO1 and requests == []
    assert text in logged(records, PY_DEVICE, "INFO")


def test_identity_and_backlash_ignore_the_generation():
    async def main():
        async with hand_on("rtu", generation=2, hw=HW.Zelto2Basic) as link:
            await link.ctx.factory_set_key(1, "k")
            await link.ctx.factory_set_device_sn(1, "s")
            await link.ctx.factory_set_sku_type(1, m.SkuType.MediumLeft)
            await link.ctx.factory_set_backlash(1, [1, 2, 3, 4, 5, 6])
            await link.ctx.factory_get_backlash(1)
            await link.ctx.factory_backlash_self_check(1, 0)
            return [a for a, _ in link.writes()], link.reads()

    assert run(main()) == ([910, 920, 901, 980, 986], [(READ_HOLDING, 980, 6)])


@pytest.mark.parametrize("method, args, what", [
    ("factory_set_stall_durations", ([1] * 5,), "stall durations"),
    ("factory_set_finger_pwms", (F.Normal, [1] * 7), "finger pwms"),
    ("factory_set_stall_currents", (F.Full, []), "stall currents"),
])
def test_tables_take_exactly_six_values(method, args, what):
    # A table is six registers and the next one follows at once: no write may reach it.
    async def main():
        async with hand_on("rtu") as link:
            return await failure(getattr(link.ctx, method)(1, *args)), link.requests()

    text, requests = run(main())
    assert text.endswith(f": {what} must have 6 elements") and requests == []


def test_protobuf_context_for_the_factory_methods():
    async def main():
        async with hand_on("protobuf") as link:
            texts = [
                await failure(link.ctx.factory_set_key(10, "k")),
                await failure(link.ctx.factory_set_device_sn(10, "s")),
                await failure(link.ctx.factory_set_sku_type(10, m.SkuType.MediumLeft)),
                await failure(link.ctx.factory_get_backlash(10)),
                # The tables make no link test: the register layer refuses.
                await failure(link.ctx.factory_get_stall_durations(10)),
                await failure(link.ctx.factory_set_finger_pwms(10, F.Small, [1] * 6)),
            ]
            return texts, link.sim.requests

    texts, requests = run(main())
    assert texts[:4] == ["Error setting key: " + NEEDS_LINK, "Error setting sn: " + NEEDS_LINK,
                         "Error setting sku type: " + NEEDS_LINK, "Error getting backlash: " + NEEDS_LINK]
    assert texts[4:] == ["Error getting stall durations: Modbus RTU context is not initialized",
                         "Error setting finger pwms: Modbus RTU context is not initialized"]
    assert requests == []


def test_python_register_callbacks_serve_the_tables_of_a_protobuf_context(fresh_python):
    # In a fresh process: a registered Modbus callback takes over register access for good.
    r = fresh_python(
        """
        import asyncio
        import qv_halvex_sdk.main_mod as m
        from sim import remote
        from sim.protobuf_hand import ProtobufHandSim
        calls = []
        m.set_modbus_read_holding_callback(lambda s, a, n: calls.append(("read", s, a, n)) or list(range(a, a + n)))
        m.set_modbus_write_callback(lambda s, a, v: calls.append(("write", s, a, list(v))))
        async def main():
            with remote.spawn(ProtobufHandSim, slave=10) as sim:
                ctx = await m.protobuf_open(sim.port)
                print(await ctx.factory_get_finger_pwms(10, m.ForceLevel.Full))
                await ctx.factory_set_stall_durations(10, [9] * 6)
                try:
                    await ctx.factory_get_backlash(10)
                except RuntimeError as e:
                    print(e)
                await ctx.close()
        asyncio.run(main())
        print(calls)
        """,
        timeout=60,
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "[954, 955, 956, 957, 958, 959]",
        "Error getting backlash: " + NEEDS_LINK,
        "[('read', 10, 954, 6), ('write', 10, 936, [9, 9, 9, 9, 9, 9])]",
    ]


# ---- backlash ----


@pytest.mark.parametrize("road", REGISTER_ROADS)
def test_backlash_values_and_self_check(road):
    async def main():
        async with hand_on(road, generation=2, hw=HW.Zelto2Basic) as link:
            await link.ctx.factory_set_backlash(link.slave, [0, 1, 32768, 40000, 65535, 7])
            first = await link.ctx.factory_get_backlash(link.slave)
            await link.ctx.factory_backlash_self_check(link.slave, 5)
            after = await link.ctx.factory_get_backlash(link.slave)
            return first, after, link.writes(), link.model.self_checks

    first, after, writes, checks = run(main())
    assert first == [0, 1, 32768, 40000, 65535, 7]
    # The hand measured the pinky (its model finds 40 there).
    assert after == [0, 1, 32768, 40000, 65535, 40] and checks == [5]
    assert writes == [(980, (0, 1, 32768, 40000, 65535, 7)), (986, 5)]


def test_backlash_failures_raise_without_a_log_record(records):
    async def main():
        async with hand_on("rtu") as link:
            texts = [await failure(link.ctx.factory_set_backlash(1, [1, 2, 3, 4, 5])),
                     await failure(link.ctx.factory_backlash_self_check(1, 6))]
            sent = link.requests()
        async with hand_on("protobuf") as link:
            texts.append(await failure(link.ctx.factory_set_backlash(10, [1, 2, 3, 4, 5])))
            texts.append(await failure(link.ctx.factory_backlash_self_check(10, 9)))
        return texts, sent

    texts, sent = run(main())
    assert texts == [
        "Error setting backlash: backlash values must have 6 elements",
        "Error backlash self-check: finger_id must be 0-5, got 6",
        "Error setting backlash: " + NEEDS_LINK,  # the link test comes before the argument's
        "Error backlash self-check: " + NEEDS_LINK,
    ]
    assert sent == []
    assert not [r for r in records if r[0] == PY_DEVICE]


def test_arguments_are_checked_at_the_call():
    ctx = m.DeviceContext()
    with pytest.raises(OverflowError):
        ctx.factory_backlash_self_check(1, 300)
    with pytest.raises(TypeError, match="^argument 'level': "):
        ctx.factory_get_finger_pwms(1, 2)
    with pytest.raises(TypeError, match="^argument 'sku_type': "):
        ctx.factory_set_sku_type(1, 1)
    with pytest.raises(TypeError, match="^argument 'durations': "):
        ctx.factory_set_stall_durations(1, "123456")
    with pytest.raises(TypeError, match="^argument 'key': "):
        ctx.factory_set_key(1, b"key")
    for bad in (-1, 65536):
        with pytest.raises(OverflowError):
            ctx.factory_set_backlash(1, [0, 0, 0, 0, 0, bad])


DOCS = [
    ("factory_get_backlash", "($self, slave_id)",
     "[Factory] Get finger backlash compensation values.\n\nReturns:\n    list: 6 values in unit °×10 "
     "[thumb_tip, thumb_root, index, middle, ring, pinky]"),
    ("factory_set_backlash", "($self, slave_id, values)",
     "[Factory] Set finger backlash compensation values.\nRequires factory key to be set first.\n\nArgs:\n"
     "    slave_id: Device slave ID\n    values: list of 6 values in unit °×10"),
    ("factory_get_stall_currents", "($self, slave_id, level)",
     "[Factory] Get stall detection currents for a force level.\n\nArgs:\n    slave_id: Device slave ID\n"
     "    level: ForceLevel enum value\n\nReturns:\n    list: Current array (length 6)"),
]


def test_docstrings():
    assert_docstrings(DOCS)


# ---- the factory key and the serial number never show ----

KEY = "Kx#9qLz!Vw"
SN = "QV-SNxZqW-0K7"

# How each road fails a write: RTU retries a silent hand, CAN FD takes an exception reply.
FAULTS = {"rtu": ("silence", 2), "canfd": ("exception", 1)}


async def outcome(awaitable):
    """None, or the RuntimeError text: whether a failed write is reported depends on the road."""
    try:
        await awaitable
    except RuntimeError as e:
        return str(e)
    return None


# Lines that must show on each road: the secret writes redacted, the rest of the line kept,
# and a write that carries no secret (backlash, 980 = 0x03D4) with its values.
SHOWN = {
    "rtu": [
        r"^slave\[1\] write_multiple_registers\(address: 910, data: <redacted>\) timeout, retry 0/2$",
        r"^slave\[1\] write_multiple_registers\(address: 920, data: <redacted>\) timeout$",
        r"^slave\[1\] write_multiple_registers\(address: 980, data: \[4242(, 4242){5}\]\) timeout, retry 0/2$",
    ],
    "canfd": [
        r"^canfd send, can_id: 0x[0-9A-F]+1D, data: <redacted>, len: 29, dlc: 32$",
        r"^CAN write: slave_id=0x[0-9A-F]+, can_id=0x[0-9A-F]+1D, data=<redacted>$",
        r"^canfd send, can_id: 0x[0-9A-F]+15, data: \[[0-9A-F]{2}, 10, 03, D4, 00, 06, 0C, 10, 92, 10, 92, ",
    ],
}


@pytest.mark.parametrize("road", REGISTER_ROADS)
def test_factory_key_and_serial_number_never_show_in_a_log_record(road, records):
    kind, times = FAULTS[road]

    async def main():
        async with hand_on(road) as link:
            await link.ctx.factory_set_key(link.slave, KEY)
            await link.ctx.factory_set_device_sn(link.slave, SN)
            stored = link.model.factory_key, link.model.serial_number
            # Failing writes: retries, warnings and the failure lines.
            failed = []
            for call in (lambda: link.ctx.factory_set_key(link.slave, KEY),
                         lambda: link.ctx.factory_set_device_sn(link.slave, SN),
                         lambda: link.ctx.factory_set_backlash(link.slave, [4242] * 6)):
                link.sim.add_fault(kind, times)
                failed.append(await outcome(call()))
            return failed, stored

    failed, stored = run(main())
    assert stored == (KEY, SN)  # the hand got them
    texts = [msg for _, _, msg in records] + [f for f in failed if f]
    assert leaks(texts, text_forms(KEY) + text_forms(SN)) == []
    for pattern in SHOWN[road]:
        assert any(re.search(pattern, t) for t in texts), pattern
    if road == "canfd":  # both secret writes went through the CAN FD lines, redacted
        assert sum(bool(re.search(SHOWN["canfd"][0], t)) for t in texts) >= 4
