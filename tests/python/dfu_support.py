"""Images, callables and waits shared by the firmware-update tests."""

import asyncio
import fcntl
import logging
import os
import struct
import threading
import time

from sim.dfu_hand import crc32_words

IDLE, STARTING, STARTED, TRANSFER, COMPLETED, ABORTED = range(6)
OTA_LOGGER = "qv_halvex_sdk.halvex.device_ota"


def run(coro_factory, timeout=60):
    """Awaits an SDK awaitable in a fresh event loop; the timeout only guards against a hang."""

    async def main():
        return await asyncio.wait_for(coro_factory(), timeout)

    return asyncio.run(main())


def error_of(coro_factory):
    try:
        run(coro_factory)
    except RuntimeError as e:
        return str(e)
    raise AssertionError("the call succeeded")


def zelto1_image(tmp_path, size=1180, version=0x0102, name="fw1.bin"):
    """A generation-1 image file: `size` image bytes, then the 20-byte trailer."""
    body = bytes((i * 7 + 3) & 0xFF for i in range(size))
    trailer = struct.pack(">I6sH4sI", size, bytes(6), version, bytes(4), crc32_words(body))
    path = tmp_path / name
    path.write_bytes(body + trailer)
    return str(path), body


def zelto2_image(tmp_path, size=130, name="fw2.bin"):
    body = bytes((i * 13 + 1) & 0xFF for i in range(size))
    path = tmp_path / name
    path.write_bytes(body)
    return str(path), body


def port_free(path):
    """Whether nobody holds the serial port at `path` (the SDK locks the ports it opens)."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def wait_for(predicate, timeout=30):
    """Polls `predicate` until it holds; the timeout only guards against a hang."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


class LogGate:
    """Holds the SDK thread that logs `message` to `logger`, the first time it does, until
    release(): whatever that thread does next waits, and things pile up for it meanwhile. The
    hold is bounded, so that a test that fails does not hang."""

    def __init__(self, logger, message):
        self._logger = logging.getLogger(logger)
        self.message = message
        self.reached = threading.Event()
        self._open = threading.Event()
        self._lock = threading.Lock()
        self._armed = True

    def filter(self, record):
        if record.getMessage() == self.message:
            with self._lock:
                take, self._armed = self._armed, False
            if take:
                self.reached.set()
                self._open.wait(60)
        return True

    def release(self):
        self._open.set()

    def __enter__(self):
        self._logger.addFilter(self)
        return self

    def __exit__(self, *exc):
        self.release()
        self._logger.removeFilter(self)


class Watcher:
    """The two callables of one update, recording in arrival order. With `port`, the end
    also records whether that port was free when the end was reported."""

    def __init__(self, port=None):
        self.lock = threading.Lock()
        self.states = []
        self.progress = []
        self.slaves = set()
        self.ended = threading.Event()
        self.port = port
        self.port_free_at_end = None

    def state(self, slave, value):
        with self.lock:
            self.slaves.add(slave)
            self.states.append(value)
        if value in (COMPLETED, ABORTED):
            if self.port is not None:
                self.port_free_at_end = port_free(self.port)
            self.ended.set()

    def on_progress(self, slave, value):
        with self.lock:
            self.slaves.add(slave)
            self.progress.append(value)

    def wait_end(self, timeout=30):
        assert self.ended.wait(timeout), self.states
        with self.lock:
            return list(self.states)


def f32(x):
    """`x` rounded to single precision, as the SDK computes progress."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


class reply_deadline:
    """Shortens the reply deadline of the updates started inside the block."""

    def __init__(self, ms):
        self.ms = ms

    def __enter__(self):
        os.environ["QV_DFU_REPLY_TIMEOUT_MS"] = str(self.ms)

    def __exit__(self, *exc):
        os.environ.pop("QV_DFU_REPLY_TIMEOUT_MS", None)
