"""The DataCollector class: its nine constructors with their checks, the live frequency cells,
and start, stop, wait and destruction around a stand-in collector thread that the test-only
module `_qv_collector_probe` attaches as a successful start would (the real collector thread
against simulated hands: test_collector_run.py)."""
import time

import pytest

import _qv_collector_probe as probe
import qv_halvex_sdk.main_mod as m
from conftest import run_python

OVERFLOW = "^out of range integral type conversion attempted$"
ZERO = "^Frequency must be greater than 0$"
ORDER = "^Motor frequency must be greater than or equal to touch frequency$"
CORE = "qv_halvex_sdk.halvex.data_collector"
PY = "qv_halvex_sdk.python.py_collector"

# Constructor: (buffer classes in parameter order, default motor and touch frequency).
CONSTRUCTORS = {
    "new_basic": (["MotorStatusBuffer"], 1000, 0),
    "new_v3_basic": (["V3MotorStatusBuffer"], 60, 0),
    "new_v3_full": (["V3MotorStatusBuffer", "V3TouchDataBuffer"], 60, 5),
    "new_capacitive": (["MotorStatusBuffer", "TouchStatusBuffer"], 1000, 100),
    "new_pressure_summary": (["MotorStatusBuffer", "PressureSummaryBuffer"], 1000, 100),
    "new_pressure_detailed": (["MotorStatusBuffer", "PressureDetailedBuffer"], 1000, 10),
    "new_pressure_hybrid": (["MotorStatusBuffer", "PressureSummaryBuffer", "PressureDetailedBuffer"], 1000, 100),
    "new_force3d": (["MotorStatusBuffer", "Force3DTouchDataBuffer"], 1000, 10),
    "new_array_pressure": (["MotorStatusBuffer", "ArrayPressureTouchDataBuffer"], 1000, 10),
}


def buffers_for(name):
    return [getattr(m, cls)(10) for cls in CONSTRUCTORS[name][0]]


def make(name, **kwargs):
    return getattr(m.DataCollector, name)(m.DeviceContext(), *buffers_for(name), **kwargs)


def basic():
    return m.DataCollector.new_basic(m.DeviceContext(), m.MotorStatusBuffer(10))


def of(records, logger):
    return [(level, msg) for name, level, msg in records if name == logger]


# ---- The class -------------------------------------------------------------------------------

def test_class_has_no_constructor_and_its_methods_in_order():
    with pytest.raises(TypeError, match="^No constructor defined for DataCollector$"):
        m.DataCollector()
    assert m.DataCollector.__doc__ == "Python data collector wrapper"
    assert m.DataCollector.__text_signature__ is None
    assert [k for k in vars(m.DataCollector) if not k.startswith("__")] == list(CONSTRUCTORS) + [
        "start", "stop", "wait", "is_running", "update_touch_frequency", "get_touch_frequency",
        "update_motor_frequency", "get_motor_frequency"]


@pytest.mark.parametrize("name", CONSTRUCTORS)
def test_defaults_give_a_stopped_collector_at_its_default_rates(name):
    _, motor, touch = CONSTRUCTORS[name]
    c = make(name)
    assert type(c) is m.DataCollector
    assert c.is_running() is False
    assert c.get_motor_frequency() == motor
    assert c.get_touch_frequency() == touch


def test_parameters_go_by_position_or_keyword():
    ctx, motor, summary, detailed = m.DeviceContext(), m.MotorStatusBuffer(1), m.PressureSummaryBuffer(1), \
        m.PressureDetailedBuffer(1)
    c = m.DataCollector.new_pressure_hybrid(ctx, motor, summary, detailed, 3, 500, 50, 5, False)
    assert (c.get_motor_frequency(), c.get_touch_frequency()) == (500, 50)
    c = m.DataCollector.new_pressure_hybrid(
        detailed_frequency=20, summary_frequency=40, motor_frequency=80, pressure_detailed_buffer=detailed,
        pressure_summary_buffer=summary, motor_buffer=motor, ctx=ctx, enable_stats=True, slave_id=247)
    assert (c.get_motor_frequency(), c.get_touch_frequency()) == (80, 40)
    # The detailed-only pressure collector carries its rate as the touch rate.
    assert make("new_pressure_detailed", touch_frequency=25).get_touch_frequency() == 25


@pytest.mark.parametrize("name,kwargs,pattern", [
    ("new_basic", {"motor_frequency": 0}, ZERO),
    ("new_v3_basic", {"motor_frequency": 0}, ZERO),
    ("new_v3_full", {"motor_frequency": 0}, ZERO),
    ("new_capacitive", {"motor_frequency": 100, "touch_frequency": 200}, ORDER),
    ("new_capacitive", {"touch_frequency": 0}, ZERO),
    ("new_capacitive", {"motor_frequency": 0, "touch_frequency": 200}, ZERO),
    ("new_pressure_summary", {"motor_frequency": 100, "touch_frequency": 101}, ORDER),
    ("new_pressure_summary", {"touch_frequency": 0}, ZERO),
    ("new_pressure_detailed", {"motor_frequency": 5}, ORDER),  # default touch 10
    ("new_pressure_detailed", {"touch_frequency": 0}, ZERO),
    ("new_pressure_hybrid", {"motor_frequency": 100, "summary_frequency": 50, "detailed_frequency": 200}, ORDER),
    ("new_pressure_hybrid", {"motor_frequency": 100, "summary_frequency": 200, "detailed_frequency": 50}, ORDER),
    ("new_pressure_hybrid", {"detailed_frequency": 0}, ZERO),
    ("new_pressure_hybrid", {"summary_frequency": 0, "detailed_frequency": 2000}, ZERO),
    ("new_force3d", {"touch_frequency": 0}, ZERO),
    ("new_array_pressure", {"motor_frequency": 0}, ZERO),
])
def test_frequency_checks_refuse(name, kwargs, pattern, records):
    with pytest.raises(ValueError, match=pattern):
        make(name, **kwargs)
    assert of(records, CORE) == [] and of(records, PY) == []


@pytest.mark.parametrize("name,kwargs", [
    ("new_v3_full", {"touch_frequency": 0}),
    ("new_v3_full", {"motor_frequency": 10, "touch_frequency": 50}),
    ("new_force3d", {"motor_frequency": 100, "touch_frequency": 200}),
    ("new_array_pressure", {"motor_frequency": 100, "touch_frequency": 200}),
    ("new_pressure_hybrid", {"motor_frequency": 100, "summary_frequency": 10, "detailed_frequency": 50}),
    ("new_capacitive", {"motor_frequency": 100, "touch_frequency": 100}),
    ("new_basic", {"motor_frequency": 2 ** 32 - 1}),
])
def test_frequency_checks_accept(name, kwargs):
    assert make(name, **kwargs).is_running() is False


def test_argument_conversion_names_the_parameter():
    ctx, motor = m.DeviceContext(), m.MotorStatusBuffer(1)
    new_basic = m.DataCollector.new_basic
    with pytest.raises(TypeError, match="^argument 'motor_buffer': "):
        new_basic(ctx, m.V3MotorStatusBuffer(1))
    with pytest.raises(TypeError, match="^argument 'ctx': "):
        new_basic(object(), motor)
    with pytest.raises(TypeError, match="^argument 'touch_buffer': "):
        m.DataCollector.new_capacitive(ctx, motor, m.PressureSummaryBuffer(1))
    with pytest.raises(TypeError, match="^argument 'enable_stats': "):
        new_basic(ctx, motor, enable_stats=1)
    with pytest.raises(TypeError, match="^argument 'motor_frequency': "):
        new_basic(ctx, motor, motor_frequency="1000")
    with pytest.raises(OverflowError, match=OVERFLOW):
        new_basic(ctx, motor, slave_id=256)
    with pytest.raises(OverflowError, match=OVERFLOW):
        new_basic(ctx, motor, motor_frequency=2 ** 32)
    with pytest.raises(OverflowError, match=OVERFLOW):
        new_basic(ctx, motor, motor_frequency=-1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'motor_buffer'"):
        new_basic(ctx)
    # Conversion comes first: a wrong type is reported even beside a zero frequency.
    with pytest.raises(TypeError, match="^argument 'slave_id': "):
        new_basic(ctx, motor, slave_id="1", motor_frequency=0)


@pytest.mark.parametrize("slave_id", [248, 255])
def test_slave_ids_outside_the_per_slave_table_are_refused(slave_id):
    # The one rule of every slave id: no entry in the per-slave table, no operation.
    with pytest.raises(RuntimeError, match=r"^Slave id %d is outside the per-slave table \(0~247\)$" % slave_id):
        make("new_capacitive", slave_id=slave_id)


def test_one_buffer_may_serve_several_collectors_and_outlives_them():
    motor = m.MotorStatusBuffer(5)
    collectors = [m.DataCollector.new_basic(m.DeviceContext(), motor) for _ in range(3)]
    del collectors
    probe.push(motor, [1, 2])
    assert [r.positions[0] for r in motor.pop_all()] == [1, 2]


# ---- Docstrings ------------------------------------------------------------------------------

def constructor_doc(name, title, buffers, motor, touch, example):
    params = ["ctx", *buffers]
    args = ["ctx: DeviceContext (from PyDeviceContext)"] + ["%s: %s" % b for b in buffers.items()]
    args.append("slave_id: Slave ID (default 1)")
    args.append("motor_frequency: Motor collection frequency in Hz (default %d)" % motor)
    defaults = ["slave_id=1", "motor_frequency=%d" % motor]
    if name == "new_pressure_hybrid":
        args += ["summary_frequency: Summary collection frequency in Hz (default 100)",
                 "detailed_frequency: Detailed collection frequency in Hz (default 10)"]
        defaults += ["summary_frequency=100", "detailed_frequency=10"]
    elif touch is not None:
        args.append("touch_frequency: Touch collection frequency in Hz (default %d)" % touch)
        defaults.append("touch_frequency=%d" % touch)
    args.append("enable_stats: Whether to print statistics (default True)")
    defaults.append("enable_stats=True")
    signature = "(%s)" % ", ".join(params + defaults)
    body = "%s\n\nArgs:\n%s\n\nExamples:\n%s" % (
        title, "\n".join("    " + a for a in args), "\n".join("    " + e for e in example))
    return signature, body


DOCS = [
    ("new_basic", "Create a new data collector - Basic version (motor data only)",
     {"motor_buffer": "MotorStatusBuffer"}, 1000, None,
     ["# Basic version (no touch sensor)", "collector = PyDataCollector.new_basic(ctx, motor_buffer)"]),
    ("new_v3_basic", "Create a new data collector - V3 Basic version (Zelto3: 23 motors, float values)",
     {"motor_buffer": "V3MotorStatusBuffer"}, 60, None,
     ["collector = DataCollector.new_v3_basic(ctx, v3_motor_buffer)"]),
    ("new_v3_full", "Create a new data collector - V3 Full version (Zelto3: 23 motors + 11 touch modules)",
     {"motor_buffer": "V3MotorStatusBuffer", "touch_buffer": "V3TouchDataBuffer"}, 60, 5,
     ["collector = DataCollector.new_v3_full(ctx, v3_motor_buffer, v3_touch_buffer)"]),
    ("new_capacitive", "Create a new data collector - Capacitive touch version\n\nTouch sensor type is "
     "automatically detected from device info",
     {"motor_buffer": "MotorStatusBuffer", "touch_buffer": "TouchStatusBuffer"}, 1000, 100,
     ["# Capacitive touch version", "collector = PyDataCollector.new_capacitive(ctx, motor_buffer, touch_buffer)"]),
    ("new_pressure_summary", "Create a new data collector - Pressure touch version (Summary mode)",
     {"motor_buffer": "MotorStatusBuffer", "pressure_summary_buffer": "PressureSummaryBuffer"}, 1000, 100,
     ["# Pressure touch Summary mode",
      "collector = PyDataCollector.new_pressure_summary(ctx, motor_buffer, pressure_summary_buffer)"]),
    ("new_pressure_detailed", "Create a new data collector - Pressure touch version (Detailed mode)",
     {"motor_buffer": "MotorStatusBuffer", "pressure_detailed_buffer": "PressureDetailedBuffer"}, 1000, 10,
     ["# Pressure touch Detailed mode", "collector = PyDataCollector.new_pressure_detailed(ctx, motor_buffer, "
      "pressure_detailed_buffer, touch_frequency=10)"]),
    ("new_pressure_hybrid", "Create a new data collector - Pressure touch version (Hybrid mode: Summary + Detailed)",
     {"motor_buffer": "MotorStatusBuffer", "pressure_summary_buffer": "PressureSummaryBuffer",
      "pressure_detailed_buffer": "PressureDetailedBuffer"}, 1000, None,
     ["# Pressure touch Hybrid mode: Summary 100Hz + Detailed 10Hz",
      "collector = PyDataCollector.new_pressure_hybrid(",
      "    ctx, motor_buffer, pressure_summary_buffer, pressure_detailed_buffer,",
      "    summary_frequency=100, detailed_frequency=10", ")"]),
    ("new_force3d", "Create a new data collector - Force3D touch version (4 fingers × FxFyFz)",
     {"motor_buffer": "MotorStatusBuffer", "touch_buffer": "Force3DTouchDataBuffer"}, 1000, 10,
     ["collector = DataCollector.new_force3d(ctx, motor_buffer, touch_buffer)"]),
    ("new_array_pressure", "Create a new data collector - ArrayPressure touch version (5 fingers × "
     "Fx/Fy/Fz/Mx/My)",
     {"motor_buffer": "MotorStatusBuffer", "touch_buffer": "ArrayPressureTouchDataBuffer"}, 1000, 10,
     ["collector = DataCollector.new_array_pressure(ctx, motor_buffer, touch_buffer)"]),
]


@pytest.mark.parametrize("name,title,buffers,motor,touch,example", DOCS, ids=[d[0] for d in DOCS])
def test_constructor_text_signatures_and_docstrings(name, title, buffers, motor, touch, example):
    signature, doc = constructor_doc(name, title, buffers, motor, touch, example)
    fn = getattr(m.DataCollector, name)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc


@pytest.mark.parametrize("method,signature,doc", [
    ("start", "($self)", "Start data collection\n\nRuns in a separate SDK thread, does not block Python"),
    ("stop", "($self)", "Stop data collection (non-blocking)\n\nSends stop signal to the collection thread but "
     "returns immediately.\nThe thread will finish its current operation and exit gracefully.\nUse wait() if you "
     "need to ensure the thread has finished."),
    ("wait", "($self)", "Wait for data collection thread to finish\n\nBlocks until the collection thread exits "
     "(with 500ms timeout).\nShould be called after stop() if you need to ensure cleanup is complete."),
    ("is_running", "($self)", "Check if data collection is running"),
    ("update_touch_frequency", "($self, frequency)", "Update touch frequency at runtime (thread-safe)\n\nArgs:\n    "
     "frequency: New touch frequency in Hz (0 to disable)"),
    ("get_touch_frequency", "($self)", "Get current touch frequency\n\nReturns:\n    int: Current touch frequency "
     "in Hz"),
    ("update_motor_frequency", "($self, frequency)", "Update motor frequency at runtime (thread-safe)\n\nArgs:\n    "
     "frequency: New motor frequency in Hz (0 to disable)"),
    ("get_motor_frequency", "($self)", "Get current motor frequency\n\nReturns:\n    int: Current motor frequency "
     "in Hz"),
])
def test_instance_method_docstrings(method, signature, doc):
    fn = getattr(m.DataCollector, method)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc


# ---- Live frequencies ------------------------------------------------------------------------

@pytest.mark.parametrize("which,initial", [("touch", 0), ("motor", 1000)])
def test_frequency_updates_take_any_u32_and_log_only_on_change(which, initial, records):
    c = basic()
    update = getattr(c, "update_%s_frequency" % which)
    get = getattr(c, "get_%s_frequency" % which)
    label = which.capitalize()
    assert update(100) is None
    update(100)
    update(0)
    update(2 ** 32 - 1)
    assert get() == 2 ** 32 - 1
    assert of(records, CORE) == [
        ("INFO", "%s frequency updated: %dHz -> 100Hz" % (label, initial)),
        ("INFO", "%s frequency updated: 100Hz -> 0Hz" % label),
        ("INFO", "%s frequency updated: 0Hz -> 4294967295Hz" % label)]
    for wrong, error in ((-1, OverflowError), (2 ** 32, OverflowError), ("5", TypeError), (2.0, TypeError)):
        with pytest.raises(error):
            update(wrong)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'frequency'"):
        update()
    assert get() == 2 ** 32 - 1
    assert len(of(records, CORE)) == 3


def test_touch_frequency_above_the_motor_frequency_is_stored_unchanged():
    c = make("new_capacitive", motor_frequency=100, touch_frequency=50)
    c.update_touch_frequency(500)
    c.update_motor_frequency(0)
    assert (c.get_motor_frequency(), c.get_touch_frequency()) == (0, 500)


# ---- Start, stop, wait -----------------------------------------------------------------------

def test_wait_and_stop_on_a_collector_never_started(records):
    c = basic()
    c.wait()
    c.wait()
    c.stop()
    assert of(records, PY) == [("WARNING", "Data collector thread is not running")] * 2
    assert of(records, CORE) == []


def test_stop_then_wait_joins_a_thread_that_logs_its_last_records(records):
    c = basic()
    probe.attach_thread(c, "collect")
    assert c.is_running() is True
    c.start()  # a thread is stored: only a warning
    c.stop()
    c.stop()
    assert c.is_running() is False
    c.wait()
    c.wait()
    assert of(records, PY) == [
        ("WARNING", "Data collector is already running"),
        ("INFO", "Data collector thread finished"),
        ("WARNING", "Data collector thread is not running")]
    # The thread could log while wait held no interpreter lock, so its records come first.
    assert [msg for _, msg in of(records, CORE)] == [
        "Data collector stop signal sent", "Data collector stopped", "Data collector thread exiting"]
    messages = [msg for _, _, msg in records]
    assert messages.index("Data collector thread exiting") < messages.index("Data collector thread finished")


def test_wait_reports_a_thread_that_ended_abnormally_which_no_longer_counts_as_running(records):
    c = basic()
    probe.attach_thread(c, "fail")
    c.wait()
    assert of(records, PY) == [("WARNING", "Data collector thread ended abnormally")]
    # The run is over: the flag went down with it, so stop has nothing to signal.
    assert c.is_running() is False
    c.stop()
    assert of(records, CORE) == []


def test_wait_gives_up_after_500_ms_and_the_thread_finishes_in_the_background(records):
    c = basic()
    probe.attach_thread(c, "collect")
    began = time.monotonic()
    c.wait()
    assert time.monotonic() - began >= 0.5
    assert of(records, PY) == [
        ("DEBUG", "Data collector thread still running, detaching (will finish in background)")]
    assert c.is_running() is True
    c.wait()  # the handle went to the joiner
    assert of(records, PY)[-1] == ("WARNING", "Data collector thread is not running")
    c.stop()
    deadline = time.monotonic() + 30
    while ("INFO", "Data collector thread exiting") not in of(records, CORE) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert ("INFO", "Data collector thread exiting") in of(records, CORE)


# ---- Destruction (each in a fresh interpreter: a deadlock would hang the test run) ----------

DESTROY = """
import qv_halvex_sdk.main_mod as m, _qv_collector_probe as probe
c = m.DataCollector.new_basic(m.DeviceContext(), m.MotorStatusBuffer(10))
probe.attach_thread(c, "collect")
{action}
print([msg for name, _, msg in records if name.startswith("qv_halvex_sdk.halvex")])
"""


def run_destroy(action):
    try:
        return run_python(DESTROY.format(action=action), record_level="logging.INFO", timeout=60)
    except Exception as e:  # subprocess.TimeoutExpired: the join waited on the interpreter lock
        pytest.fail("destroying a running collector did not finish: %r" % e)


@pytest.mark.parametrize("action", ["del c", "c = None", "c.stop(); del c"])
def test_destroying_a_running_collector_stops_and_joins_its_thread(action):
    r = run_destroy(action)
    assert r.returncode == 0, r.stderr
    # Its last records need the interpreter lock, which the join gave up.
    assert r.stdout.strip() == str(
        ["Data collector stop signal sent", "Data collector stopped", "Data collector thread exiting"])


def test_a_collector_still_running_at_exit_does_not_keep_the_process_alive():
    r = run_destroy("")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "[]"
