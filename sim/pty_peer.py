"""What the simulated hands on a pseudo-terminal share: the pty whose slave side is the port
under test, the log of requests, the queue of faults, late writes, hang-up and closing, and
the line console through which a test drives a simulator running as a subprocess."""

from __future__ import annotations

import collections
import json
import os
import select
import sys
import threading
import time
import tty
from dataclasses import dataclass, field
from typing import Callable, Deque, Dict, List, Optional, Tuple


@dataclass
class Fault:
    kind: str
    times: Optional[int]
    params: Dict[str, object] = field(default_factory=dict)


def take_fault(faults: Deque[Fault]) -> Optional[Fault]:
    """The fault for the next request, if any; one that has run out of times leaves the queue."""
    if not faults:
        return None
    fault = faults[0]
    if fault.times is not None:
        fault.times -= 1
        if fault.times <= 0:
            faults.popleft()
    return fault


class PtyPeer:
    """The master side of a pty, served by a thread of its own (``_serve``)."""

    FAULT_KINDS: Tuple[str, ...] = ()

    def __init__(self, name: str):
        self.requests: List[object] = []
        self._faults: Deque[Fault] = collections.deque()
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._timers: List[threading.Timer] = []
        self.master, self.slave_fd = os.openpty()
        # The slave fd stays open for the simulator's life, so the master never reads EIO.
        tty.setraw(self.slave_fd)
        self.port = os.ttyname(self.slave_fd)
        self._closed = False
        self._stop = threading.Event()
        self._deaf = threading.Event()
        # Held across each wait-and-read, so that once `deafen` returns no read is under way.
        self._read_gate = threading.Lock()
        self._thread = threading.Thread(target=self._serve_promptly, name=name, daemon=True)

    def _start(self) -> None:
        self._thread.start()

    def _serve(self) -> None:
        raise NotImplementedError

    def _serve_promptly(self) -> None:
        # A real hand answers in time whatever its host is busy with: where the system lets
        # us, the serving thread runs before ordinary work (the lowest real-time priority;
        # the kernel keeps a share of every second for everything else).
        try:
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
        except (AttributeError, OSError):
            pass
        # A thread that wants the interpreter lock waits out the holder's switch interval
        # (5 ms by default): as long as the shortest CAN reply schedule. Hand it over sooner.
        sys.setswitchinterval(min(sys.getswitchinterval(), 0.0005))
        self._serve()

    # ---- set-up and inspection -------------------------------------------------------------

    def add_fault(self, kind: str, times: Optional[int] = 1, **params) -> None:
        if kind not in self.FAULT_KINDS:
            raise ValueError(f"unknown fault kind {kind!r}")
        with self._lock:
            self._faults.append(Fault(kind, times, params))

    def clear_faults(self) -> None:
        with self._lock:
            self._faults.clear()

    def wait_for_requests(self, n: int, timeout: float = 2.0) -> List[object]:
        with self._cond:
            self._cond.wait_for(lambda: len(self.requests) >= n, timeout)
            return list(self.requests)

    def deafen(self) -> None:
        """Stops reading the port: what the user writes waits in the pty until `listen`."""
        # Deaf first, then the gate: the serving thread, which retakes the gate at once after
        # each read, sleeps outside it once it sees the flag, so this cannot be starved of it.
        self._deaf.set()
        with self._read_gate:
            pass

    def listen(self) -> None:
        self._deaf.clear()

    def hangup(self) -> None:
        with self._lock:
            self._close_master()

    def close(self) -> None:
        self._stop.set()
        self._thread.join(timeout=2)
        with self._lock:
            for t in self._timers:
                t.cancel()
            self._close_master()
        try:
            os.close(self.slave_fd)
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # ---- serving ---------------------------------------------------------------------------

    def _close_master(self) -> None:
        if not self._closed:
            self._closed = True
            os.close(self.master)

    def _read_chunk(self, timeout: float = 0.02) -> Optional[bytes]:
        """The next bytes from the port's user: b"" when none came within `timeout`, None once
        the simulator stops or the line is gone."""
        if self._stop.is_set():
            return None
        with self._read_gate:
            deaf = self._deaf.is_set()
            if not deaf:
                with self._lock:
                    if self._closed:
                        return None
                    fd = self.master
                try:
                    ready, _, _ = select.select([fd], [], [], timeout)
                    if not ready:
                        return b""
                    chunk = os.read(fd, 4096)
                except BlockingIOError:
                    return b""
                except (OSError, ValueError):
                    return None
                return chunk or None
        time.sleep(timeout)
        return b""

    def _incoming(self):
        """The chunks from the port's user (b"" when none came for a while), until the
        simulator stops or the line is gone."""
        while True:
            chunk = self._read_chunk()
            if chunk is None:
                return
            yield chunk

    def _record(self, request) -> None:
        with self._cond:
            self.requests.append(request)
            self._cond.notify_all()

    def _next_fault(self) -> Optional[Fault]:
        with self._lock:
            return take_fault(self._faults)

    def drop_late(self) -> None:
        """Drops the writes still waiting to leave (replies sent late), as a hand that restarts
        forgets them."""
        with self._lock:
            for t in self._timers:
                t.cancel()
            self._timers.clear()

    def _later(self, delay: float, fn: Callable, *args) -> None:
        """Runs `fn` after `delay` seconds, unless the simulator closes first."""
        with self._lock:
            timer = threading.Timer(delay, fn, args)
            self._timers.append(timer)
            timer.start()


class LineConsole:
    """Line commands on stdin, one answer line each on stdout. Every simulator knows

    fault KIND [TIMES|forever] [key=value ...]   ok
    requests                                      requests SUMMARY...   (see its Request.summary)
    hangup                                        ok

    and the commands of its own console."""

    def __init__(self, sim: PtyPeer):
        self.sim = sim

    def run(self) -> None:
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            try:
                answer = self.command(words)
            except Exception as e:  # noqa: BLE001 - a bad command must not kill the simulator
                answer = f"error {e}"
            print(answer, flush=True)

    def command(self, words: List[str]) -> str:
        cmd, args = words[0], words[1:]
        if cmd == "fault":
            return self.add_fault(args)
        if cmd == "requests":
            return self.requests()
        if cmd == "hangup":
            self.sim.hangup()
            return "ok"
        answer = self.handle(cmd, args)
        if answer is None:
            raise ValueError(f"unknown command {cmd!r}")
        return answer

    def handle(self, cmd: str, args: List[str]) -> Optional[str]:
        """The simulator's own commands; None for one it does not know."""
        return None

    def add_fault(self, args: List[str]) -> str:
        """``fault KIND [TIMES|forever] [key=value ...]``"""
        times: Optional[int] = 1
        rest = args[1:]
        if rest and "=" not in rest[0]:
            times = None if rest[0] == "forever" else int(rest[0])
            rest = rest[1:]
        self.sim.add_fault(args[0], times, **dict(kv.split("=", 1) for kv in rest))
        return "ok"

    def requests(self) -> str:
        with self.sim._lock:
            reqs = list(self.sim.requests)
        return " ".join(["requests"] + [r.summary() for r in reqs])


def serve_stdio(sim: PtyPeer, console: LineConsole) -> int:
    """Prints the port as ``{"port": ...}``, then serves console commands until stdin closes."""
    print(json.dumps({"port": sim.port}), flush=True)
    try:
        console.run()
    finally:
        sim.close()
    return 0
