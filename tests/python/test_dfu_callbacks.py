"""What reaches the Python callables of a firmware update: the state and progress calls,
their order under a burst, their arguments, and what happens when a callable fails. The
test-only module `_qv_dfu_probe` drives a hand's session in the real registry with the SDK's
callback adapters on the real async runtime."""

import asyncio
import itertools
import logging
import threading
import time

import pytest

import _qv_dfu_probe as probe
from dfu_support import wait_for

IDLE, STARTING, STARTED, TRANSFER, COMPLETED, ABORTED = range(6)
STATE, PROGRESS = 0, 1
DEVICE_LOGGER = "qv_halvex_sdk.python.py_device"
OTA_LOGGER = "qv_halvex_sdk.halvex.device_ota"

_ports = itertools.count()


def fresh_port():
    """A link no other test has used: its sessions start Idle."""
    return f"/tmp/qv-dfu-callbacks-{next(_ports)}"


def run(coro_factory, timeout=120):
    """Awaits a probe call in a fresh event loop; the timeout only guards against a hang."""
    async def main():
        return await asyncio.wait_for(coro_factory(), timeout)

    return asyncio.run(main())


class Watcher:
    """Both callables of one update, recording (kind, slave, value) in arrival order."""

    def __init__(self, on_call=None):
        self.lock = threading.Lock()
        self.calls = []
        self.ended = threading.Event()
        self.on_call = on_call

    def _record(self, kind, slave, value):
        if self.on_call:
            self.on_call()
        with self.lock:
            self.calls.append((kind, slave, value))
        if kind == "state" and value in (COMPLETED, ABORTED):
            self.ended.set()

    def state(self, slave, value):
        self._record("state", slave, value)

    def progress(self, slave, value):
        self._record("progress", slave, value)

    def wait_end(self):
        assert self.ended.wait(30), self.calls
        time.sleep(0.05)  # anything wrongly queued behind the end would arrive now
        with self.lock:
            return list(self.calls)


def begin(port, slave, state_cb, progress_cb):
    run(lambda: probe.begin(port, slave, state_cb, progress_cb))


def apply(port, slave, steps):
    run(lambda: probe.apply(port, slave, [list(s) for s in steps]))


def test_callables_get_the_slave_and_plain_numbers(caplog):
    caplog.set_level(logging.DEBUG, logger="qv_halvex_sdk")
    port, w = fresh_port(), Watcher()
    begin(port, 7, w.state, w.progress)
    apply(port, 7, [(STATE, TRANSFER), (PROGRESS, 0.625), (PROGRESS, 1.0), (STATE, COMPLETED)])
    calls = w.wait_end()
    assert calls == [
        ("state", 7, STARTING),
        ("state", 7, TRANSFER),
        ("progress", 7, 0.625),
        ("progress", 7, 1.0),
        ("state", 7, COMPLETED),
    ]
    assert all(type(s) is int for _, s, _ in calls)
    assert [type(v) for k, _, v in calls] == [int, int, float, float, int]

    device = [r.getMessage() for r in caplog.records if r.name == DEVICE_LOGGER]
    assert device == [
        "DFU state: Starting",
        "DFU state: Transfer",
        "DFU progress: 62.50%",
        "DFU progress: 100.00%",
        "DFU state: Completed",
    ]
    assert ("INFO", "DFU completed, closing ZQWL device for reconnection") in [
        (r.levelname, r.getMessage()) for r in caplog.records if r.name == OTA_LOGGER
    ]
    assert run(lambda: probe.state(port, 7)) == COMPLETED


def test_burst_arrives_in_order_and_nothing_after_the_end():
    port, w = fresh_port(), Watcher()
    begin(port, 3, w.state, w.progress)
    n = 5000
    steps = [(STATE, TRANSFER)] + [(PROGRESS, i / n) for i in range(1, n + 1)]
    steps += [(STATE, COMPLETED), (PROGRESS, 0.5), (STATE, TRANSFER)]
    apply(port, 3, steps)
    calls = w.wait_end()
    assert calls[0] == ("state", 3, STARTING)
    assert calls[1] == ("state", 3, TRANSFER)
    assert calls[-1] == ("state", 3, COMPLETED)
    progress = [v for k, _, v in calls[2:-1]]
    assert all(k == "progress" for k, _, _ in calls[2:-1])
    assert progress and progress[-1] == 1.0
    assert all(a < b for a, b in zip(progress, progress[1:]))


def test_calls_never_overlap():
    active, peak = [0], [0]
    guard = threading.Lock()

    def slow():
        with guard:
            active[0] += 1
            peak[0] = max(peak[0], active[0])
        time.sleep(0.002)  # gives up the interpreter lock, so an overlapping call could run
        with guard:
            active[0] -= 1

    port, w = fresh_port(), Watcher(on_call=slow)
    begin(port, 4, w.state, w.progress)
    apply(port, 4, [(STATE, TRANSFER)] + [(PROGRESS, i / 50) for i in range(1, 51)] + [(STATE, ABORTED)])
    calls = w.wait_end()
    assert len(calls) == 53
    assert peak[0] == 1


@pytest.mark.parametrize(
    "state_cb, error",
    [
        (None, "Failed to call Python callback: TypeError: 'NoneType' object is not callable"),
        ("raise", "Failed to call Python callback: ValueError: state refused"),
    ],
)
def test_failing_state_callable_is_logged_once_per_change(caplog, state_cb, error):
    caplog.set_level(logging.DEBUG, logger="qv_halvex_sdk")

    def refuse(slave, state):
        raise ValueError("state refused")

    port = fresh_port()
    seen = []
    done = threading.Event()

    def progress(slave, value):
        seen.append(value)
        if value == 1.0:
            done.set()

    begin(port, 5, refuse if state_cb == "raise" else None, progress)
    apply(port, 5, [(STATE, TRANSFER), (PROGRESS, 0.5), (STATE, TRANSFER), (PROGRESS, 1.0), (STATE, ABORTED)])
    assert done.wait(30)

    def errors():
        return [r.getMessage() for r in caplog.records if r.name == DEVICE_LOGGER and r.levelname == "ERROR"]

    # Starting, Transfer, Aborted: one line per change, and progress went on being delivered.
    assert wait_for(lambda: len(errors()) >= 3)
    time.sleep(0.05)
    assert errors() == [error] * 3
    assert seen == [0.5, 1.0]


def test_running_update_refuses_another_until_it_ends():
    port, first, second = fresh_port(), Watcher(), Watcher()
    begin(port, 6, first.state, first.progress)
    with pytest.raises(RuntimeError, match="^dfu is not available$"):
        begin(port, 6, second.state, second.progress)
    # The same slave id on another link is another hand.
    other = Watcher()
    begin(fresh_port(), 6, other.state, other.progress)
    apply(port, 6, [(STATE, ABORTED)])
    assert first.wait_end() == [("state", 6, STARTING), ("state", 6, ABORTED)]
    begin(port, 6, second.state, second.progress)
    apply(port, 6, [(STATE, COMPLETED)])
    assert second.wait_end() == [("state", 6, STARTING), ("state", 6, COMPLETED)]
    assert first.calls == [("state", 6, STARTING), ("state", 6, ABORTED)]


def test_interpreter_exit_with_deliveries_pending(fresh_python):
    r = fresh_python(
        """
        import asyncio, time
        import _qv_dfu_probe as probe
        def slow(slave, value):
            time.sleep(0.001)
        async def main():
            await probe.begin("/tmp/qv-dfu-exit", 1, slow, slow)
            await probe.apply("/tmp/qv-dfu-exit", 1, [[1, i / 5000] for i in range(1, 5001)])
        asyncio.run(main())
        print("leaving")
        """,
        timeout=60,
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "leaving"
