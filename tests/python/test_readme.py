"""The guide in README.md runs. Each ```python block there follows a marker
``<!-- snippet: NAME -->`` and is a whole program; it runs here as a user would run it (a
fresh interpreter with only the built package on its path, in a directory of its own)
against a simulated hand whose port takes the place of the one the snippet names, and what
it prints is checked against the hand. Two tests also check what the guide says in words:
an unidentified Zelto2 hand does not move, and a logger's level is kept from its first
record."""

import ast
import asyncio
import contextlib
import os
import re
import selectors
import shlex
import signal
import subprocess
import sys

import pytest

import qv_halvex_sdk.main_mod as m
from conftest import BUILD_PYTHON, ROOT
from dfu_support import zelto1_image
from sim import remote
from sim.can_hand import CanFdBank, CanHand
from sim.dfu_hand import Bootloader, OtaModel, SerialUpdateHand
from sim.hands import PROFILES, can_expected_hw, can_sku, load_can, load_modbus, load_protobuf, protobuf_sku
from sim.modbus_hand import ModbusRtuSim
from sim.motion import attach_profile
from sim.protobuf_hand import ProtobufHandSim
from sim.remote import Build
from sim.touch_data import (ARRAY_DATA, ARRAY_DATA_COUNT, MODULUS_SUMMARY, V3_SUMMARY, ArrayPressureData,
                            Force3DData, PressureData, V3TouchModules, values)
from sim.touch_hand import TouchHand
from sim.zqwl_adapter import ZqwlAdapterSim

README = os.path.join(ROOT, "README.md")
SERIAL, ADAPTER = "/dev/ttyUSB0", "/dev/ttyACM0"  # the ports the snippets name
MARKED = re.compile(r"^<!-- snippet: ([a-z0-9-]+) -->\n```python\n(.*?)^```$", re.M | re.S)

# The snippets that the tests below run; a snippet added to the guide needs its test.
RUN_HERE = {"connect-modbus", "connect-protobuf", "connect-zqwl-canfd", "connect-zqwl-can", "connect-socketcan",
            "connect-callbacks", "identify", "move", "touch", "collect", "detect", "firmware", "logging"}


def readme():
    with open(README, encoding="utf-8") as f:
        return f.read()


def snippets():
    found = {}
    for name, code in MARKED.findall(readme()):
        assert name not in found, f"two snippets named {name}"
        found[name] = code
    return found


def snippet(name):
    assert name in RUN_HERE
    return snippets()[name]


def run_snippet(tmp_path, code, ports=None, path=(), check=True):
    """Runs `code` as tmp_path/snippet.py, its named ports replaced by `ports`; gives the
    finished process."""
    for placeholder, port in (ports or {}).items():
        assert placeholder in code
        code = code.replace(placeholder, port)
    (tmp_path / "snippet.py").write_text(code)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([*path, os.path.abspath(BUILD_PYTHON)]))
    r = subprocess.run([sys.executable, "snippet.py"], cwd=tmp_path, env=env, capture_output=True, text=True,
                       timeout=180)
    if check:
        assert r.returncode == 0, r.stderr[-4000:]
    return r


def lines(r):
    return r.stdout.splitlines()


def desc(sku, hw, profile):
    return (f"DeviceInfo {{ sku_type: {sku}, hardware_type: {hw}, serial_number: {profile.serial_number}, "
            f"firmware_version: {profile.firmware_version} }}")


def modbus_hand(profile_name, *models):
    """A Modbus RTU hand at slave 1 with the identity of a profile, fingers that move, and
    the models given as (class, *args), built in a process of its own."""
    profile = PROFILES[profile_name]
    build = Build(ModbusRtuSim, slaves=(1,)).then(load_modbus, 1, profile).then(attach_profile, 1, profile)
    for model, *args in models:
        build = build.then(model, 1, *args)
    return remote.spawn(build)


# ---- the guide itself ----


def test_every_python_block_of_the_readme_is_a_snippet_that_runs_here():
    text = readme()
    assert text.count("```python") == len(MARKED.findall(text))
    assert set(snippets()) == RUN_HERE


def test_the_guide_links_to_its_own_headings():
    text = readme()
    slugs = {re.sub(r"[^a-z0-9 -]", "", h.strip().lower()).replace(" ", "-")
             for h in re.findall(r"^#+ (.*)$", text, re.M)}
    links = re.findall(r"\]\(#([^)]+)\)", text)
    assert links and [link for link in links if link not in slugs] == []


def api_names():
    """Every function, method and parameter name of the module that the guide may mention."""
    names = set()
    owners = [m, m.DeviceContext, m.DataCollector, m.MotorStatusBuffer, m.Force3DTouchDataBuffer]
    for owner in owners:
        for name in dir(owner):
            if name.startswith("_"):
                continue
            names.add(name)
            signature = getattr(getattr(owner, name), "__text_signature__", None) or ""
            names.update(re.findall(r"([a-z_][a-z0-9_]*)=?", signature))
    return names


def dotted(node):
    """The names of an attribute chain a.b.c, or None when it does not start at a name."""
    chain = []
    while isinstance(node, ast.Attribute):
        chain.insert(0, node.attr)
        node = node.value
    return [node.id] + chain if isinstance(node, ast.Name) else None


def test_every_name_the_guide_uses_exists():
    # In the snippets: every sdk.X.Y and ctx.X (through names bound to sdk.X, such as
    # HW = sdk.HalvexHardwareType), resolved against the built module.
    for name, code in snippets().items():
        tree = ast.parse(code)
        aliases = {t.id: dotted(node.value) for node in ast.walk(tree) if isinstance(node, ast.Assign)
                   for t in node.targets if isinstance(t, ast.Name) and dotted(node.value)}
        for node in ast.walk(tree):
            chain = dotted(node) if isinstance(node, ast.Attribute) else None
            if not chain:
                continue
            if chain[0] in aliases:
                chain = aliases[chain[0]] + chain[1:]
            root, chain = chain[0], chain[1:]
            if root in ("sdk", "ctx"):
                obj = m if root == "sdk" else m.DeviceContext
                for attr in chain:
                    assert hasattr(obj, attr), f"snippet {name}: {root}.{'.'.join(chain)}"
                    obj = getattr(obj, attr)
    # In the words: every snake_case name in backticks is a function, method or parameter of
    # the module or of a snippet; one that ends in "_" is the prefix of one.
    guide = readme().split("## Guide", 1)[1].split("\n## ", 1)[0]
    prose = re.sub(r"```.*?```", "", guide, flags=re.S)
    known = api_names()
    for code in snippets().values():
        for node in ast.walk(ast.parse(code)):
            if isinstance(node, ast.FunctionDef):
                known.update([node.name] + [a.arg for a in node.args.args])
    words = set(re.findall(r"`([a-z][a-z0-9]*_[a-z0-9_]*)[(=`]", prose))
    unknown = [w for w in words if w not in known and not (w.endswith("_") and any(k.startswith(w) for k in known))]
    assert words and sorted(unknown) == []


# ---- connect and close ----


@pytest.mark.parametrize("profile", ["zelto1_basic", "zelto2_touch"])
def test_connect_over_modbus(tmp_path, profile):
    p = PROFILES[profile]
    with modbus_hand(profile) as sim:
        r = run_snippet(tmp_path, snippet("connect-modbus"), {SERIAL: sim.port})
    assert lines(r) == [desc(p.expect_sku, p.expect_hw, p)]


def test_connect_over_the_protobuf_link(tmp_path):
    p = PROFILES["zelto1_basic"]
    with remote.spawn(Build(ProtobufHandSim, slave=10).then(load_protobuf, p)) as sim:
        r = run_snippet(tmp_path, snippet("connect-protobuf"), {SERIAL: sim.port})
        kinds = [req.kind for req in sim.requests]
    assert lines(r) == [desc(protobuf_sku(p), "Zelto1Protobuf", p)]
    assert kinds == ["hand_info_req", "hand_type_req"]


def test_connect_through_a_zqwl_adapter_over_can_fd(tmp_path):
    p = PROFILES["zelto2_touch"]
    bank = Build(CanFdBank, slaves=(0x7E,)).then(load_modbus, 0x7E, p)
    with remote.spawn(ZqwlAdapterSim, bank) as sim:
        r = run_snippet(tmp_path, snippet("connect-zqwl-canfd"), {ADAPTER: sim.port})
        frames = [(req.can_id >> 16, req.canfd) for req in sim.can_requests()]
    assert lines(r) == [desc(p.expect_sku, p.expect_hw, p)]
    assert frames and set(frames) == {(0x7E, True)}


def test_connect_through_a_zqwl_adapter_over_can(tmp_path):
    p = PROFILES["zelto1_basic"]
    with remote.spawn(ZqwlAdapterSim, Build(CanHand, slave=1).then(load_can, p)) as sim:
        r = run_snippet(tmp_path, snippet("connect-zqwl-can"), {ADAPTER: sim.port})
        frames = [(req.can_id >> 7, req.canfd) for req in sim.can_requests()]
    assert lines(r) == [desc(can_sku(p), can_expected_hw(p), p)]
    assert frames and set(frames) == {(1, False)}


def test_connect_over_socketcan_reaches_the_interface(tmp_path):
    # No machine of the suite has a CAN interface with a hand on it: the snippet runs up to
    # opening can0, which fails with the SDK's own error; its other calls are checked by name
    # (test_every_name_the_guide_uses_exists).
    if m.is_socketcan_available("can0"):
        pytest.skip("can0 is up here; which hand is on it is unknown")
    r = run_snippet(tmp_path, snippet("connect-socketcan"), check=False)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.splitlines()[-1].startswith("RuntimeError: Failed to initialize SocketCAN CANFD device on can0: ")


CAN_LINK = """
from sim.can_hand import CanFdBank
from sim.hands import PROFILES, load_modbus

bank = CanFdBank(slaves=(0x7E,))
load_modbus(bank, 0x7E, PROFILES["zelto2_touch_pressure"])


def send(can_id, data):
    bank.tx(can_id >> 16 & 0xFF, can_id, data)


def receive(timeout):
    frame = bank.rx(0, 0, 1)
    return frame if frame[1] else None
"""


def test_connect_through_python_callbacks(tmp_path):
    p = PROFILES["zelto2_touch_pressure"]
    (tmp_path / "my_can_link.py").write_text(CAN_LINK)
    r = run_snippet(tmp_path, snippet("connect-callbacks"), path=(str(tmp_path), ROOT))
    assert lines(r) == [desc(p.expect_sku, p.expect_hw, p)]


# ---- identify, move ----


def test_identify(tmp_path):
    with modbus_hand("zelto2_touch") as sim:
        r = run_snippet(tmp_path, snippet("identify"), {SERIAL: sim.port})
    assert lines(r) == ["False", "HalvexHardwareType.Zelto2Touch True"]


def position_writes(sim):
    return [(req.address, list(req.values)) for req in sim.requests if req.function in (0x06, 0x10)]


@pytest.mark.parametrize("profile", ["zelto1_basic", "zelto1_advanced_touch", "zelto2_touch"])
def test_move_closes_and_opens_the_fingers(tmp_path, profile):
    with modbus_hand(profile) as sim:
        r = run_snippet(tmp_path, snippet("move"), {SERIAL: sim.port})
    assert lines(r) == ["closed: [500, 500, 1000, 1000, 1000, 1000]", "opened: [0, 0, 0, 0, 0, 0]"]


IDENTIFY = "        await ctx.get_device_info(1)  # identify first (see above)\n"


def test_an_unidentified_zelto2_hand_gets_generation1_registers_and_stays(tmp_path):
    code = snippet("move")
    assert code.count(IDENTIFY) == 1
    with modbus_hand("zelto2_touch") as sim:
        r = run_snippet(tmp_path, code.replace(IDENTIFY, ""), {SERIAL: sim.port})
        writes = position_writes(sim)
    assert lines(r) == ["closed: [0, 0, 0, 0, 0, 0]", "opened: [0, 0, 0, 0, 0, 0]"]
    # The generation-1 position registers, in tenths.
    assert writes == [(1010, [50, 50, 100, 100, 100, 100]), (1010, [0] * 6)]


# ---- touch ----


def capacitive_forces(port):
    """The first normal force of each finger, as the SDK reads it from a capacitive hand."""
    async def main():
        ctx = await m.modbus_open(port, m.Baudrate.Baud115200)
        await ctx.get_device_info(1)
        fingers = await ctx.get_touch_sensor_status(1)
        await m.modbus_close(ctx)
        return [f.normal_force1 for f in fingers]

    return asyncio.run(asyncio.wait_for(main(), 60))


def force3d_summary():
    return {finger: {k: point[k] for k in ("fx", "fy", "fz")} for finger, point in Force3DData.summary().items()}


# What the touch snippet prints for each kind of hand; None: the capacitive forces, read
# from the hand (touch_line).
TOUCH_LINES = {
    "zelto1_touch": None,
    "zelto1_advanced_touch": None,
    "zelto2_touch": None,
    "zelto2_touch_pressure": f"pressure: {values(MODULUS_SUMMARY, 6)}",
    "zelto2_touch_force3d": f"force3d: {force3d_summary()}",
    "zelto2_touch_array": "array pressure: " + str({"status": {"sensor_status": 0x12, "warmup_complete": True},
                                                    "data": values(ARRAY_DATA, ARRAY_DATA_COUNT)}),
    "zelto3_pro": f"zelto3 summary: {values(V3_SUMMARY, 16)}",
    "zelto3_apex_left": f"zelto3 summary: {values(V3_SUMMARY, 16)}",
    "zelto2_basic": "HalvexHardwareType.Zelto2Basic has no touch sensors",
}


def touch_line(profile, port):
    expected = TOUCH_LINES[profile]
    if expected is None:
        forces = capacitive_forces(port)
        assert len(forces) == 5 and any(forces)
        expected = f"normal forces: {forces}"
    return expected


@pytest.mark.parametrize(
    "profile, models",
    [
        ("zelto1_touch", [(TouchHand, "capacitive1")]),
        ("zelto1_advanced_touch", [(TouchHand, "capacitive1")]),
        ("zelto2_touch", [(TouchHand, "capacitive2")]),
        ("zelto2_touch_pressure", [(PressureData,)]),
        ("zelto2_touch_force3d", [(Force3DData,)]),
        ("zelto2_touch_array", [(ArrayPressureData,)]),
        ("zelto3_pro", [(V3TouchModules,)]),
        ("zelto2_basic", []),
    ],
)
def test_touch_reads_the_sensor_of_each_kind(tmp_path, profile, models):
    with modbus_hand(profile, *models) as sim:
        r = run_snippet(tmp_path, snippet("touch"), {SERIAL: sim.port})
        expected = touch_line(profile, sim.port)
    assert lines(r) == [expected]


# ---- collect ----


def check_collected(r):
    """The collect snippet's output from a Zelto2TouchForce3D hand at rest."""
    first, second = lines(r)
    count, rest = first.split(" ", 1)
    assert int(count) >= 50 and rest == "motor records, the last: [0, 0, 0, 0, 0, 0]"
    index = Force3DData.summary()["index"]
    assert second == f"index finger force: {index['fx']} {index['fy']} {index['fz']}"


def test_collect_fills_the_buffers(tmp_path):
    with modbus_hand("zelto2_touch_force3d", (Force3DData,)) as sim:
        r = run_snippet(tmp_path, snippet("collect"), {SERIAL: sim.port})
    check_collected(r)


# ---- the simulated hand that the guide starts ----


def guide_hand_command():
    """The command line with which the guide starts a simulated hand."""
    found = re.findall(r"`([^`]*python3 -m sim\.hand)`", readme())
    assert len(found) == 1, found
    return shlex.split(found[0])


@contextlib.contextmanager
def guide_hand(*options):
    """A simulated hand started as the guide says, in the source tree with nothing of this
    suite on the path, with `options`; gives its port. Stopped as a user stops it (Ctrl-C)."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD")}
    hand = subprocess.Popen(guide_hand_command() + list(options), cwd=ROOT, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        with selectors.DefaultSelector() as sel:
            sel.register(hand.stdout, selectors.EVENT_READ)
            assert sel.select(60), "the simulated hand printed no port"
        port = hand.stdout.readline().strip()
        assert port.startswith("/dev/pts/"), (port, hand.poll(), hand.stderr.read() if hand.poll() else "")
        yield port
    finally:
        hand.send_signal(signal.SIGINT)
        try:
            hand.wait(30)
        except subprocess.TimeoutExpired:
            hand.kill()
            hand.wait(30)
    assert hand.returncode == 0, hand.stderr.read()


# The hand the guide starts without options, and each touch hand it can be.
GUIDE_TOUCH_HANDS = ["zelto2_touch_force3d"] + sorted(name for name, p in PROFILES.items()
                                                      if p.touch and name != "zelto2_touch_force3d")


@pytest.mark.parametrize("profile", GUIDE_TOUCH_HANDS)
def test_touch_runs_against_the_hand_the_guide_starts(tmp_path, profile):
    options = () if profile == GUIDE_TOUCH_HANDS[0] else ("--profile", profile)
    with guide_hand(*options) as port:
        r = run_snippet(tmp_path, snippet("touch"), {SERIAL: port})
        expected = touch_line(profile, port)
    assert lines(r) == [expected]


def test_collect_runs_against_the_hand_the_guide_starts(tmp_path):
    with guide_hand() as port:
        r = run_snippet(tmp_path, snippet("collect"), {SERIAL: port})
    check_collected(r)


# ---- detect ----


@pytest.mark.parametrize("profile, zelto2", [("zelto2_touch_pressure", True), ("zelto1_basic", False)])
def test_detect_and_connect_from_the_result(tmp_path, profile, zelto2):
    with modbus_hand(profile) as sim:
        r = run_snippet(tmp_path, snippet("detect"), {SERIAL: sim.port})
        port = sim.port
    assert lines(r) == [f"HalvexProtocolType.Modbus {port} 1 HalvexHardwareType.{PROFILES[profile].expect_hw}",
                        f"Zelto2 motor API: {zelto2}"]


# ---- firmware ----


def firmware_version(port):
    async def main():
        ctx = await m.modbus_open(port, m.Baudrate.Baud115200)
        try:
            return await ctx.get_device_fw_version(1)
        finally:
            await m.modbus_close(ctx)

    return asyncio.run(asyncio.wait_for(main(), 60))


@pytest.mark.parametrize("generation", [1, 2])
def test_firmware_update_reports_and_the_hand_comes_back_updated(tmp_path, generation):
    if generation == 1:
        path, image = zelto1_image(tmp_path, name="firmware.bin")
        model, profile = Build(OtaModel, new_version="V1.9.0"), "zelto1_basic"
    else:
        image = bytes((i * 13 + 1) & 0xFF for i in range(3000))
        (tmp_path / "firmware.bin").write_bytes(image)
        model, profile = Build(Bootloader, new_version="V2.9.0"), "zelto2_basic"
    with remote.spawn(Build(SerialUpdateHand, model).then(load_modbus, 1, PROFILES[profile])) as hand:
        r = run_snippet(tmp_path, snippet("firmware"), {SERIAL: hand.port})
        received = bytes(hand.model.image)
        version = firmware_version(hand.port)
    out = lines(r)
    assert [x for x in out if x.startswith("state: ")] == [
        "state: DfuState.Starting", "state: DfuState.Started", "state: DfuState.Transfer", "state: DfuState.Completed"]
    sent = [int(x[len("sent: "):-1]) for x in out if x.startswith("sent: ")]
    assert sent and sent == sorted(sent) and sent[-1] == 100
    assert received == image
    # A new context finds the hand updated.
    assert version == f"V{generation}.9.0"


# ---- logging ----


def test_logging_as_configured_before_the_first_call(tmp_path):
    p = PROFILES["zelto2_touch"]
    with modbus_hand("zelto2_touch") as sim:
        r = run_snippet(tmp_path, snippet("logging"), {SERIAL: sim.port})
    records = r.stderr.splitlines()
    assert "INFO qv_halvex_sdk.python.py_mod: qv_halvex_sdk version: 1.3.2" in records
    assert f'DEBUG qv_halvex_sdk.halvex.api.device_info: SN: "{p.serial_number}"' in records
    # The rest of the SDK at Info: none of its Debug records.
    debug = [x for x in records if x.startswith("DEBUG ")]
    assert debug and all(x.startswith("DEBUG qv_halvex_sdk.halvex.api.device_info: ") for x in debug)


LATE_LEVEL = """
import asyncio, logging, sys
logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")
import qv_halvex_sdk.main_mod as sdk

async def main():
    ctx = await sdk.modbus_open(sys.argv[1], sdk.Baudrate.Baud115200)
    await ctx.get_device_info(1)
    logging.getLogger("qv_halvex_sdk.halvex.api.device_info").setLevel(logging.DEBUG)  # too late
    print("second", file=sys.stderr, flush=True)
    await ctx.get_device_info(1)
    await sdk.modbus_close(ctx)

asyncio.run(main())
"""


def test_a_level_set_after_a_loggers_first_record_is_not_seen(tmp_path):
    (tmp_path / "late.py").write_text(LATE_LEVEL)
    with modbus_hand("zelto2_touch") as sim:
        env = dict(os.environ, PYTHONPATH=os.path.abspath(BUILD_PYTHON))
        r = subprocess.run([sys.executable, "late.py", sim.port], cwd=tmp_path, env=env, capture_output=True,
                           text=True, timeout=180)
    assert r.returncode == 0, r.stderr
    before, after = r.stderr.split("second\n")
    info = "INFO qv_halvex_sdk.halvex.api.device_info: slave[1] get_device_info..."
    assert info in before.splitlines() and info in after.splitlines()
    assert "DEBUG" not in r.stderr
