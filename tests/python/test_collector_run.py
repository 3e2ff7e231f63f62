"""The collector thread and its loop against simulated hands on real ptys: records of every
kind reach every buffer that kind uses, the start and statistics lines, error pacing, the
stop signal seen within one sleep slice, start/stop/wait with the real thread (the mends: a
wait that lets the thread finish, a start that never lets two loops run, is_running after a
failed start or run, COLLECTOR_THREADS), and a Python call on the same context keeping its
turn while the collector runs flat out."""
import asyncio
import os
import re
import time

import pytest

import qv_halvex_sdk.main_mod as m
from conftest import run_python
from sim import remote
from sim.modbus_hand import ModbusRtuSim

HW = m.HalvexHardwareType
CORE = "qv_halvex_sdk.halvex.data_collector"
PY = "qv_halvex_sdk.python.py_collector"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The 24 motor status registers: positions, speeds, currents, states.
MOTOR = [0, 50, 100, 10, 20, 30] + [0xFFF6, 1, 0, 0, 0, 0] + [5, 0xFFFB, 0, 0, 0, 0] + [0, 1, 2, 3, 0, 1]
POSITIONS = [0, 50, 100, 10, 20, 30]


def ramp(start, n):
    return [(start + k) & 0xFFFF for k in range(n)]


# Registers every touch read of these tests finds set (each a ramp of its own).
TOUCH_REGS = {4200: ramp(1, 30), 6001: [11, 12, 13, 14, 15, 16], 6010: ramp(100, 91), 7100: ramp(0x0102, 8),
              8020: [3, 1], 8100: ramp(500, 25), 30000: ramp(0, 115), 20100: ramp(7, 16)}
V3_MODULES = [(20200, 36), (20250, 22), (20290, 51), (20350, 21), (20400, 49), (20450, 21), (20500, 49), (20550, 21),
              (20600, 49), (20650, 21), (20700, 49)]


def hand():
    sim = remote.spawn(ModbusRtuSim, slaves=(1,))
    sim.set_input(1, 2000, MOTOR)
    for address, values in TOUCH_REGS.items():
        sim.set_input(1, address, values)
    for k, (address, n) in enumerate(V3_MODULES):
        sim.set_input(1, address, ramp(1000 * k, n))
    return sim


def run(coro, timeout=30):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def call(method, *args):
    """Awaits one device method in an event loop of its own."""
    async def main():
        return await method(*args)
    return run(main())


def open_ctx(sim, hw):
    async def main():
        ctx = await m.modbus_open(sim.port, m.Baudrate.Baud115200)
        await ctx.set_hardware_type(1, hw)
        return ctx
    return run(main())


def until(predicate, what, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail("timed out waiting for " + what)
        time.sleep(0.005)


_started = []


def start(c):
    """Starts `c`; the fixture below stops it after the test whatever happened."""
    _started.append(c)
    c.start()


@pytest.fixture(autouse=True)
def stop_started_collectors():
    yield
    while _started:
        c = _started.pop()
        if c.is_running():  # a test that failed before its own stop
            c.stop()
            c.wait()


def running_basic(sim, motor_frequency, records=1):
    """A basic collector on a new context of `sim`, started, once `records` records are in."""
    ctx = open_ctx(sim, HW.Zelto2Basic)
    buffer = m.MotorStatusBuffer(1000)
    c = m.DataCollector.new_basic(ctx, buffer, motor_frequency=motor_frequency)
    start(c)
    until(lambda: buffer.len() >= records, "%d records" % records)
    return ctx, buffer, c


def filled(buffer):
    """Records in the buffer: for a per-part buffer, the fewest any part holds."""
    return min(buffer.len_all()) if hasattr(buffer, "len_all") else buffer.len()


def of(records, logger):
    return [(level, msg) for name, level, msg in records if name == logger]


def finish(c):
    c.stop()
    c.wait()
    assert c.is_running() is False


# name -> constructor, hand type, buffer classes, rates
KINDS = {
    "basic": ("new_basic", HW.Zelto2Basic, ["MotorStatusBuffer"], {"motor_frequency": 200}),
    "v3_basic": ("new_v3_basic", HW.Zelto3Pro, ["V3MotorStatusBuffer"], {"motor_frequency": 200}),
    "v3_full": ("new_v3_full", HW.Zelto3Pro, ["V3MotorStatusBuffer", "V3TouchDataBuffer"],
                {"motor_frequency": 200, "touch_frequency": 50}),
    "capacitive": ("new_capacitive", HW.Zelto2Touch, ["MotorStatusBuffer", "TouchStatusBuffer"],
                   {"motor_frequency": 200, "touch_frequency": 50}),
    "pressure_summary": ("new_pressure_summary", HW.Zelto2TouchPressure,
                         ["MotorStatusBuffer", "PressureSummaryBuffer"], {"motor_frequency": 200, "touch_frequency": 50}),
    "pressure_detailed": ("new_pressure_detailed", HW.Zelto2TouchPressure,
                          ["MotorStatusBuffer", "PressureDetailedBuffer"], {"motor_frequency": 200, "touch_frequency": 50}),
    "pressure_hybrid": ("new_pressure_hybrid", HW.Zelto2TouchPressure,
                        ["MotorStatusBuffer", "PressureSummaryBuffer", "PressureDetailedBuffer"],
                        {"motor_frequency": 200, "summary_frequency": 50, "detailed_frequency": 20}),
    "force3d": ("new_force3d", HW.Zelto2TouchForce3D, ["MotorStatusBuffer", "Force3DTouchDataBuffer"],
                {"motor_frequency": 200, "touch_frequency": 50}),
    "array_pressure": ("new_array_pressure", HW.Zelto2TouchArrayPressure,
                       ["MotorStatusBuffer", "ArrayPressureTouchDataBuffer"], {"motor_frequency": 200, "touch_frequency": 50}),
}


@pytest.mark.parametrize("kind", list(KINDS))
def test_records_arrive_in_every_buffer_the_kind_uses(kind, records):
    ctor, hw, classes, rates = KINDS[kind]
    with hand() as sim:
        ctx = open_ctx(sim, hw)
        buffers = [getattr(m, cls)(100) for cls in classes]
        c = getattr(m.DataCollector, ctor)(ctx, *buffers, **rates)
        start(c)
        assert c.is_running() is True
        until(lambda: all(filled(b) >= 2 for b in buffers), "records in every buffer", timeout=15)
        finish(c)
        # What the hand holds, as the device methods read it.
        direct_motor = call(ctx.get_motor_status, 1) if not kind.startswith("v3") else None
    motor = buffers[0].pop_all()
    assert len(motor) >= 2
    if direct_motor is not None:
        assert motor[-1].positions == direct_motor.positions == POSITIONS
        assert motor[-1].states == direct_motor.states
    else:
        assert len(motor[-1].statuses) == 23
    rest = dict(zip(classes[1:], buffers[1:]))
    if "PressureSummaryBuffer" in rest:
        assert [part[-1] for part in rest["PressureSummaryBuffer"].pop_all()] == [11, 12, 13, 14, 15, 16]
    if "TouchStatusBuffer" in rest:
        assert all(len(part) >= 2 for part in rest["TouchStatusBuffer"].pop_all())
    if "ArrayPressureTouchDataBuffer" in rest:
        latest = rest["ArrayPressureTouchDataBuffer"].pop_all()[-1]
        assert latest.data == ramp(500, 25) and latest.status.warmup_complete is True
    if "V3TouchDataBuffer" in rest:
        latest = rest["V3TouchDataBuffer"].pop_all()[-1]
        assert latest.summary == ramp(7, 16)
        assert [len(module) for module in latest.modules] == [n for _, n in V3_MODULES]
    if "Force3DTouchDataBuffer" in rest:
        latest = rest["Force3DTouchDataBuffer"].pop_all()[-1]
        assert latest.index.points == [] and latest.index.summary.fz == 0x0103
    # One start line and one interval line, then the three closing records.
    core = [msg for _, msg in of(records, CORE)]
    assert core[0].startswith("Data collector started: { slave_id: 1, motor_frequency: 200")
    assert core[1].startswith("Collection intervals: Motor=5ms")
    assert core[-3] == "Data collector stopped" and core[-2].startswith("Collection Stats [Loop: ")
    assert core[-1] == "Data collector thread exiting"
    assert not [r for r in of(records, CORE) if r[0] in ("WARNING", "ERROR")]


def test_start_lines_of_the_default_capacitive_collector(records):
    with hand() as sim:
        ctx = open_ctx(sim, HW.Zelto2Touch)
        c = m.DataCollector.new_capacitive(ctx, m.MotorStatusBuffer(10), m.TouchStatusBuffer(10), enable_stats=False)
        start(c)
        until(lambda: len(of(records, CORE)) >= 2, "the start lines")
        finish(c)
    core = of(records, CORE)
    assert core[:2] == [
        ("INFO", "Data collector started: { slave_id: 1, motor_frequency: 1000, touch_frequency: 100, "
                 "touch_sensor_type: Capacitive }"),
        ("INFO", "Collection intervals: Motor=1ms, Touch every 10 motor collections")]
    # Statistics off: only the one line at stop.
    assert len([msg for _, msg in core if msg.startswith("Collection Stats")]) == 1
    assert of(records, PY) == [("INFO", "Data collector started"), ("INFO", "Data collector thread finished")]


def test_motor_errors_are_counted_every_tick_and_logged_once_per_hundred(records):
    with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
        sim.set_strict(1)  # nothing set: every read is refused with an exception reply
        ctx = open_ctx(sim, HW.Zelto2Basic)
        c = m.DataCollector.new_basic(ctx, m.MotorStatusBuffer(10), motor_frequency=500)
        start(c)
        until(lambda: len(sim.requests) >= 120, "120 refused reads")
        finish(c)
        reads = len([r for r in sim.requests if (r.function, r.address, r.count) == (4, 2000, 24)])
    warns = [msg for level, msg in of(records, CORE) if level == "WARNING"]
    assert len(warns) == (reads + 99) // 100 and warns[0].startswith("Motor data collection error: ")
    stats = [msg for _, msg in of(records, CORE) if msg.startswith("Collection Stats")]
    assert len(stats) == 1
    loops, errors = re.fullmatch(r"Collection Stats \[Loop: (\d+)\] - Motor: success=0, errors=(\d+), avg=0ms \| "
                                 r"Touch: success=0, errors=0, avg=0ms", stats[0]).groups()
    # A stop seen by the last step before it read anything is not an error, but a tick.
    assert int(errors) == reads and int(loops) in (reads, reads + 1)


def test_a_failed_touch_read_keeps_the_motor_record_and_logs_every_tenth_error(records):
    with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
        sim.set_strict(1)
        sim.set_input(1, 2000, MOTOR)  # the touch registers stay unset: refused
        ctx = open_ctx(sim, HW.Zelto2Touch)
        motor, touch = m.MotorStatusBuffer(1000), m.TouchStatusBuffer(1000)
        c = m.DataCollector.new_capacitive(ctx, motor, touch, motor_frequency=400, touch_frequency=400)
        start(c)
        until(lambda: len(sim.requests) >= 50, "25 combined steps")
        finish(c)
        touch_reads = len([r for r in sim.requests if r.address == 4200])
    assert motor.len() == touch_reads and touch.len_all() == [0] * 5
    errors = [msg for level, msg in of(records, CORE) if level == "ERROR"]
    assert len(errors) == (touch_reads + 9) // 10
    assert errors[0].startswith("Combined motor+touch data collection error: ")


def test_a_one_hertz_collector_sees_the_stop_within_a_sleep_slice(records):
    """At 1 Hz the loop pauses a second between ticks; stop is seen between slices, so the wait
    (500 ms) finds the thread finished and the hand got one read only."""
    with hand() as sim:
        c = running_basic(sim, 1)[2]
        c.stop()
        c.wait()
        assert len(sim.requests) == 1
    assert of(records, PY)[-1] == ("INFO", "Data collector thread finished")


# ---- The mends, each in a fresh interpreter with a time limit --------------------------------

def run_script(code, env=None):
    try:
        r = run_python("import sys; sys.path.insert(0, %r)\n" % os.path.join(ROOT, "tests", "python") + code,
                       env=env, record_level="logging.DEBUG", timeout=120)
    except Exception as e:  # subprocess.TimeoutExpired: something waited on a lock forever
        pytest.fail("the script did not finish: %r" % e)
    assert r.returncode == 0, r.stderr
    return r.stdout


SCRIPT_HEAD = """
import time
import qv_halvex_sdk.main_mod as m
from test_collector_run import hand, open_ctx, running_basic, until, HW
def mine(prefix):
    return [msg for name, _, msg in records if name.startswith(prefix)]
"""


def test_stop_then_wait_with_info_logging_finds_the_thread_finished():
    out = run_script(SCRIPT_HEAD + """
import logging
logging.getLogger().setLevel(logging.INFO)
with hand() as sim:
    ctx, buffer, c = running_basic(sim, 100, records=3)
    c.stop()
    c.wait()
    print(mine("qv_halvex_sdk.python")[-1], c.is_running())
""")
    assert out.strip().splitlines()[-1] == "Data collector thread finished False"


def test_start_after_a_detaching_wait_lets_the_old_loop_end_first():
    """A deaf hand keeps each step in its 100 ms read; wait gives up and detaches, stop, start:
    the old loop's last record comes before the new loop's first."""
    out = run_script(SCRIPT_HEAD + """
with hand() as sim:
    ctx = open_ctx(sim, HW.Zelto2Basic)
    c = m.DataCollector.new_basic(ctx, m.MotorStatusBuffer(10), motor_frequency=100)
    sim.deafen()
    c.start()
    c.wait()    # the step waits for a reply that never comes: detached
    c.stop()
    c.start()
    c.stop()
    c.wait()
    sim.listen()
    until(lambda: mine("qv_halvex_sdk.halvex.data_collector").count("Data collector thread exiting") == 2,
          "both loops to end")
core = mine("qv_halvex_sdk.halvex.data_collector")
starts = [i for i, msg in enumerate(core) if msg.startswith("Data collector started: {")]
exits = [i for i, msg in enumerate(core) if msg == "Data collector thread exiting"]
print(len(starts), len(exits), exits[0] < starts[1])
print(mine("qv_halvex_sdk.python"))
""")
    lines = out.strip().splitlines()
    assert lines[-2] == "2 2 True"
    assert "Data collector thread still running, detaching (will finish in background)" in lines[-1]


@pytest.mark.parametrize("value", ["0", "+0", "000"])
def test_collector_threads_of_zero_fail_the_start(value):
    out = run_script(SCRIPT_HEAD + """
c = m.DataCollector.new_basic(m.DeviceContext(), m.MotorStatusBuffer(10))
for _ in range(2):
    try:
        c.start()
    except RuntimeError as e:
        print("RuntimeError:", e)
print(c.is_running(), mine("qv_halvex_sdk.halvex"), mine("qv_halvex_sdk.python.py_collector"))
""", env={"COLLECTOR_THREADS": value})
    assert out.strip().splitlines() == ["RuntimeError: Worker threads cannot be set to 0"] * 2 + [
        "False [] []"]


THREAD_NAMES = SCRIPT_HEAD + """
import os
def workers():
    names = []
    for t in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/comm" % t) as f:
                names.append(f.read().strip())
        except FileNotFoundError:  # a thread that ended meanwhile
            pass
    return names.count("collector-worke")
with hand() as sim:
    ctx = open_ctx(sim, HW.Zelto2Basic)
    for setting in (None, "8"):
        if setting is not None:
            os.environ["COLLECTOR_THREADS"] = setting
        buffer = m.MotorStatusBuffer(10)
        c = m.DataCollector.new_basic(ctx, buffer, motor_frequency=100)
        c.start()
        until(lambda: buffer.len() >= 1, "a record")
        c.stop()
        c.wait()
        print(workers())
"""


@pytest.mark.parametrize("value,count", [(None, 4), ("abc", 4), ("-2", 4), ("+", 4), ("", 4), ("8", 8), ("+3", 3)])
def test_collector_threads_sizes_the_runtime_once(value, count):
    env = {"COLLECTOR_THREADS": value} if value is not None else {}
    out = run_script(THREAD_NAMES, env=env)
    # The second collector finds the runtime built: a later setting changes nothing.
    assert out.strip().splitlines()[-2:] == [str(count), str(count)]


# ---- A Python call on the same context ---------------------------------------------------------

def test_a_python_call_keeps_its_turn_while_the_collector_runs_flat_out():
    """The collector asks for the context lock again as soon as a step ends; a Python call
    queued meanwhile still goes first, so at most the step under way comes before it."""
    with hand() as sim:
        ctx, buffer, c = running_basic(sim, 100000, records=20)

        async def calls():
            between = []
            for _ in range(30):
                fut = ctx.get_finger_positions(1)  # queued on the lock before this returns
                t0 = time.monotonic()
                assert await fut == POSITIONS
                log = list(sim.requests)
                mine = max(i for i, r in enumerate(log) if r.count == 6)
                between.append(len([r for r in log[:mine] if r.count == 24 and r.time > t0]))
            return between

        between = run(calls(), timeout=60)
        finish(c)
    assert max(between) <= 1, between
