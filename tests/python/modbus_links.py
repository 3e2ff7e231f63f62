"""Helpers of the link tests: the qv_linkctl driver of our register layer, the qv_pbctl driver
of our Protobuf request layer, and a linked pair of pseudo-terminals for peers that open a
path themselves."""

import json
import os
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from typing import List

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("QV_BUILD_DIR", os.path.join(ROOT, "build"))
LINKCTL = os.path.join(BUILD_DIR, "qv_linkctl")
PBCTL = os.path.join(BUILD_DIR, "qv_pbctl")
DEVICE_CTX = "qv_halvex_sdk::modbus::device_ctx"


@dataclass
class LinkRun:
    returncode: int
    results: List[dict] = field(default_factory=list)
    logs: List[dict] = field(default_factory=list)

    def device_logs(self):
        """(level, message) of the register layer's records above Trace."""
        return [(r["log"], r["msg"]) for r in self.logs if r["target"] == DEVICE_CTX and r["log"] != "TRACE"]


def run_driver(argv: List[str], timeout: float) -> LinkRun:
    """Runs one of our command-line drivers and sorts its JSON lines into results and logs."""
    proc = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    run = LinkRun(proc.returncode)
    for line in proc.stdout.splitlines():
        record = json.loads(line)
        (run.logs if "log" in record else run.results).append(record)
    return run


def linkctl(port: str, *ops: str, baud: int = 115200, timeout: float = 20) -> LinkRun:
    return run_driver([LINKCTL, "--baud", str(baud), port, *ops], timeout)


def pbctl(port: str, *ops: str, slave: int = 10, baud: int = 115200, timeout: float = 20) -> LinkRun:
    """The Protobuf request layer on `port` (opened as protobuf_open does), see qv_pbctl."""
    return run_driver([PBCTL, "--baud", str(baud), "--slave", str(slave), port, *ops], timeout)


class LinkedPtys:
    """Two pseudo-terminals joined by socat, each reachable by a path."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qv-ptys-")
        self.a = os.path.join(self.dir, "a")
        self.b = os.path.join(self.dir, "b")
        self.proc = subprocess.Popen(
            ["socat", f"pty,raw,echo=0,link={self.a}", f"pty,raw,echo=0,link={self.b}"],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + 5
        while not (os.path.exists(self.a) and os.path.exists(self.b)):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.close()
                raise RuntimeError("socat did not create the pty pair")
            time.sleep(0.01)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
