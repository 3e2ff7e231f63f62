"""A simulator in a process of its own, driven through a proxy with the simulator's own API.

A simulator served by a thread of the test process needs that process's interpreter lock for
every reply; on a loaded machine, a thread of the test (the event loop, a runtime worker
handing a record to logging) can be preempted while it holds the lock, and the reply misses
the SDK's deadline. Here the simulator lives in a process of its own, forked by a fresh
interpreter that has the simulators imported (never a fork of the test process, which has SDK
threads); every thread of it runs at real-time priority where the system allows it:

    sim = remote.spawn(ZqwlAdapterSim, remote.Build(CanHand, slave=1).then(load_can, profile))
    sim.port, sim.add_fault("silence"), sim.hand.params[1] = b"\\x03", sim.can_requests()
    sim.close()                                  (or use it as a context manager)

The factory and its arguments cross by pickling (module-level callables by reference); a
``Build`` among them is built in the child. On the proxy, plain values (numbers, text, bytes,
tuples, dataclass records) come back as copies; objects and containers (lists, dicts, sets,
deques) come back as proxies of their own, so ``sim.hand.params[1] = b"..."`` and
``sim.requests[-1]`` act on the child's objects; ``copy(proxy)`` fetches a whole value.
Callables (hooks) do not cross: a test that hooks Python code into a simulator keeps it in
its own process.

Closing the proxy closes the simulator; its process stays, for a look at what it recorded,
until no proxy of it is left or the test process ends (its end of the pipe closes). Every wait
on it is bounded: a child that died or stopped answering raises RemoteError."""

from __future__ import annotations

import atexit
import collections
import dataclasses
import enum
import gc
import io
import os
import pickle
import signal
import socket
import subprocess
import sys
import threading
import traceback
import weakref
from multiprocessing import reduction
from multiprocessing.connection import Connection
from typing import Callable, List, Optional, Tuple

# Modules the zygote imports once for all the hosts it forks.
PRELOAD = [
    "sim.pty_peer",
    "sim.modbus_hand",
    "sim.can_hand",
    "sim.zqwl_adapter",
    "sim.protobuf_hand",
    "sim.detect_hand",
    "sim.hands",
]

# Bounds of the waits on a host: any one call, and its start (the zygote's start included).
CALL_TIMEOUT = 60.0
START_TIMEOUT = 60.0

_PLAIN = (int, float, complex, str, bytes, bool, type(None), enum.Enum, range)
_CONTAINERS = (list, dict, set, bytearray, collections.deque)


# Modules made at run time (not importable by name) and the functions that make them.
GENERATED_MODULES = {"halvex_test_pb2": ("sim.protobuf_hand", "schema")}


class _Unpickler(pickle.Unpickler):
    def find_class(self, module, name):
        if module in GENERATED_MODULES and module not in sys.modules:
            maker, fn = GENERATED_MODULES[module]
            return getattr(getattr(__import__(maker, fromlist=[fn]), fn)(), name)
        return super().find_class(module, name)


def _loads(data: bytes):
    return _Unpickler(io.BytesIO(data)).load()


def _recv(conn):
    return _loads(conn.recv_bytes())


class RemoteError(RuntimeError):
    """The simulator's process died, stopped answering, or could not run a call."""


class Build:
    """A call made in the child: ``factory(*args, **kwargs)``, then each ``fn(obj, *args)``
    added with ``then``; a Build among the arguments is built first."""

    def __init__(self, factory: Callable, *args, **kwargs):
        self.factory, self.args, self.kwargs = factory, args, kwargs
        self.steps: List[Tuple[Callable, tuple, dict]] = []

    def then(self, fn: Callable, *args, **kwargs) -> "Build":
        self.steps.append((fn, args, kwargs))
        return self

    def make(self):
        obj = self.factory(*_built(self.args), **_built(self.kwargs))
        for fn, args, kwargs in self.steps:
            fn(obj, *_built(args), **_built(kwargs))
        return obj


def _built(value):
    if isinstance(value, Build):
        return value.make()
    if isinstance(value, tuple):
        return tuple(_built(v) for v in value)
    if isinstance(value, dict):
        return {k: _built(v) for k, v in value.items()}
    return value


# ---- the child -------------------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class _Ref:
    path: tuple  # (("attr", name) | ("item", key), ...) from the root object
    callable: bool
    container: bool


def _is_plain(value) -> bool:
    if isinstance(value, _PLAIN):
        return True
    if isinstance(value, (tuple, frozenset)):
        return all(_is_plain(v) for v in value)
    return dataclasses.is_dataclass(value) and not isinstance(value, type)


def _resolve(root, handles, path):
    obj = root
    for kind, key in path:
        if kind == "handle":
            obj = handles[key]
        else:
            obj = getattr(obj, key) if kind == "attr" else obj[key]
    return obj


def _answer(value, path):
    """A plain value as a copy, anything else as a reference to where it lives."""
    if _is_plain(value):
        return ("val", value)
    return ("ref", _Ref(path, callable(value), isinstance(value, _CONTAINERS) or hasattr(value, "__getitem__")))


def _result(value):
    """A call's result: a copy, but an object (a model, say) stays here, and the caller gets a
    handle to it (see _host)."""
    if _is_plain(value) or isinstance(value, _CONTAINERS):
        return ("val", value)
    return ("obj", value)


def _unwrap(root, handles, value):
    if isinstance(value, _Ref):
        return _resolve(root, handles, value.path)
    if isinstance(value, tuple):
        return tuple(_unwrap(root, handles, v) for v in value)
    if isinstance(value, list):
        return [_unwrap(root, handles, v) for v in value]
    if isinstance(value, dict):
        return {k: _unwrap(root, handles, v) for k, v in value.items()}
    return value


def _realtime() -> None:
    # Threads inherit their creator's policy: set before the simulator starts its threads, so
    # that no thread of this process that holds the interpreter lock is preempted by ordinary
    # work while the serving thread waits for it.
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
    except (AttributeError, OSError):
        pass


def _host(conn) -> None:
    """A host process: waits for the Build of its simulator, then serves calls on it."""
    _realtime()
    try:
        build = _recv(conn)
    except (EOFError, OSError):
        return
    try:
        root = build.make()
    except BaseException as e:  # noqa: BLE001 - reported to the parent
        conn.send(("err", f"building the simulator failed: {e!r}\n{traceback.format_exc()}"))
        return
    conn.send(("ok", None))
    handles = {}
    try:
        while True:
            try:
                op, path, args = _recv(conn)
            except (EOFError, OSError):
                return
            try:
                answer = _run(root, handles, op, path, args)
                payload = None
                if answer[0] != "obj":
                    try:
                        payload = pickle.dumps(("ok", answer))
                    except Exception:  # noqa: BLE001 - an unpicklable result stays here too
                        pass
                if payload is None:
                    handle = len(handles)
                    handles[handle] = answer[1]
                    payload = pickle.dumps(("ok", ("ref", _Ref((("handle", handle),), callable(answer[1]), False))))
            except BaseException as e:  # noqa: BLE001 - the caller gets it
                try:
                    payload = pickle.dumps(("raise", e))
                except Exception:  # noqa: BLE001
                    payload = pickle.dumps(("raise", RemoteError(repr(e))))
            conn.send_bytes(payload)
    finally:
        _close_root(root)


def _close_root(root) -> None:
    """Closes the simulator once; its process goes on answering until the parent lets go."""
    if getattr(root, "_remote_closed", False):
        return
    close = getattr(root, "close", None)
    if callable(close):
        close()
    try:
        root._remote_closed = True
    except AttributeError:
        pass


def _run(root, handles, op, path, args):
    target = _resolve(root, handles, path)

    def unwrap(value):
        return _unwrap(root, handles, value)

    if op == "get":
        return _answer(target, path)
    if op == "copy":
        return ("val", target)
    if op == "call":
        fn_args, kwargs = args
        return _result(target(*unwrap(fn_args), **unwrap(kwargs)))
    if op == "apply":
        fn, fn_args, kwargs = args
        return _result(fn(target, *unwrap(fn_args), **unwrap(kwargs)))
    if op == "setattr":
        name, value = args
        setattr(target, name, unwrap(value))
        return ("val", None)
    if op == "setitem":
        key, value = args
        target[key] = unwrap(value)
        return ("val", None)
    if op == "delitem":
        del target[args]
        return ("val", None)
    if op == "close":
        _close_root(root)
        return ("val", None)
    if op == "method":
        name, fn_args = args
        return _result(getattr(target, name)(*unwrap(fn_args)))
    raise RemoteError(f"unknown operation {op!r}")


# ---- the parent ------------------------------------------------------------------------------

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class _Zygote:
    """A fresh interpreter (not a fork of this process, which runs SDK threads) that has
    imported the simulators and forks a host for each one, so that a simulator starts in
    milliseconds. It has one thread, so its forks are sound."""

    def __init__(self):
        parent, child = socket.socketpair()
        env = dict(os.environ)
        # The simulators are plain Python: they need no sanitizer runtime.
        env.pop("LD_PRELOAD", None)
        env["PYTHONPATH"] = os.pathsep.join([_ROOT] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
        self.proc = subprocess.Popen(
            [sys.executable, "-c", "import sys, sim.remote as r; r._zygote(int(sys.argv[1]))", str(child.fileno())],
            pass_fds=[child.fileno()],
            stdin=subprocess.DEVNULL,
            env=env,
        )
        child.close()
        self.conn = Connection(parent.detach())

    def fork(self) -> "Tuple[Connection, int]":
        """A new host: the pipe to it and its process id."""
        ours, theirs = socket.socketpair()
        try:
            self.conn.send("fork")
            reduction.send_handle(self.conn, theirs.fileno(), self.proc.pid)
            if not self.conn.poll(START_TIMEOUT):
                raise RemoteError(f"the simulators' zygote did not fork within {START_TIMEOUT} s")
            pid = self.conn.recv()
        except (OSError, EOFError) as e:
            ours.close()
            raise RemoteError(f"the simulators' zygote is gone: {e}") from None
        finally:
            theirs.close()
        return Connection(ours.detach()), pid

    def end(self) -> None:
        self.conn.close()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


_zygote_lock = threading.Lock()
_zygote_proc: "Optional[_Zygote]" = None


def _fork_host() -> "Tuple[Connection, int]":
    global _zygote_proc
    with _zygote_lock:
        if _zygote_proc is None or _zygote_proc.proc.poll() is not None:
            _zygote_proc = _Zygote()
        return _zygote_proc.fork()


@atexit.register
def _end_zygote() -> None:
    with _zygote_lock:
        if _zygote_proc is not None:
            _zygote_proc.end()


def _zygote(fd: int) -> None:
    for name in PRELOAD:
        __import__(name)
    # The Protobuf hand's schema is compiled once, here, not in every host.
    __import__("sim.protobuf_hand", fromlist=["schema"]).schema()
    gc.freeze()  # what the forks share stays shared: the collector leaves it alone
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)  # hosts are reaped as they end
    conn = Connection(fd)
    while True:
        try:
            conn.recv()
            host_fd = reduction.recv_handle(conn)
        except (EOFError, OSError):
            return
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                conn.close()
                signal.signal(signal.SIGCHLD, signal.SIG_DFL)
                _host(Connection(host_fd))
                status = 0
            finally:
                os._exit(status)
        os.close(host_fd)
        conn.send(pid)


class _Link:
    """The pipe to one host and its process; one call at a time. The host lives until no
    proxy of it is left (or this process exits), so that a test can still look at a
    simulator it closed."""

    def __init__(self, build: Build, name: str):
        self.name = name
        self.conn, self.pid = _fork_host()
        self.lock = threading.Lock()
        # Closing the pipe ends the host: it closes its simulator and exits.
        self.end = weakref.finalize(self, self.conn.close)
        try:
            self.conn.send(build)
        except (OSError, ValueError) as e:
            self.end()
            raise RemoteError(f"simulator {name} could not start: {e}") from None
        status, detail = self._receive(START_TIMEOUT, "start")
        if status != "ok":
            self.end()
            raise RemoteError(detail)

    def _receive(self, timeout: float, what: str):
        # Waits for the host's answer, but never longer than `timeout`, nor past its end.
        if not self.conn.poll(timeout):
            self._kill()
            raise RemoteError(f"simulator {self.name} did not answer {what} within {timeout} s")
        try:
            return _recv(self.conn)
        except (EOFError, OSError):
            self.end()
            raise RemoteError(f"simulator {self.name} died during {what} (its process ended)") from None

    def _kill(self) -> None:
        try:
            os.kill(self.pid, signal.SIGKILL)
        except OSError:
            pass
        self.end()

    def request(self, op: str, path: tuple, args=None):
        with self.lock:
            if not self.end.alive:
                raise RemoteError(f"simulator {self.name} has ended")
            try:
                message = pickle.dumps((op, path, args))
            except Exception as e:  # noqa: BLE001 - a hook written in the test, say
                raise RemoteError(f"{op} on simulator {self.name}: its arguments cannot cross to the "
                                  f"simulator's process ({e}); pass module-level callables") from None
            try:
                self.conn.send_bytes(message)
            except (OSError, ValueError) as e:
                raise RemoteError(f"simulator {self.name} is gone: {e}") from None
            status, value = self._receive(CALL_TIMEOUT, op)
        if status == "raise":
            raise value
        if status != "ok":
            raise RemoteError(f"simulator {self.name}: unexpected answer {status!r}")
        return value


def _wrap(link: _Link, answer):
    kind, value = answer
    if kind == "val":
        return value
    return Remote(link, value.path, value.callable, value.container)


def _plain_arg(value):
    if isinstance(value, Remote):
        return _Ref(object.__getattribute__(value, "_path"), False, False)
    if isinstance(value, tuple):
        return tuple(_plain_arg(v) for v in value)
    if isinstance(value, list):
        return [_plain_arg(v) for v in value]
    if isinstance(value, dict):
        return {k: _plain_arg(v) for k, v in value.items()}
    return value


class Remote:
    """A proxy of an object in a simulator's process (see the module's docstring)."""

    __slots__ = ("_link", "_path", "_callable", "_container")

    def __init__(self, link: _Link, path: tuple, is_callable: bool = False, container: bool = False):
        object.__setattr__(self, "_link", link)
        object.__setattr__(self, "_path", path)
        object.__setattr__(self, "_callable", is_callable)
        object.__setattr__(self, "_container", container)

    def _request(self, op, path, args=None):
        link = object.__getattribute__(self, "_link")
        return _wrap(link, link.request(op, path, args))

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        path = self._path + (("attr", name),)
        return self._request("get", path)

    def __setattr__(self, name, value):
        self._request("setattr", self._path, (name, _plain_arg(value)))

    def __getitem__(self, key):
        return self._request("get", self._path + (("item", key),))

    def __setitem__(self, key, value):
        self._request("setitem", self._path, (key, _plain_arg(value)))

    def __delitem__(self, key):
        self._request("delitem", self._path, key)

    def __call__(self, *args, **kwargs):
        return self._request("call", self._path, (_plain_arg(args), _plain_arg(kwargs)))

    def _method(self, name, *args):
        return self._request("method", self._path, (name, _plain_arg(args)))

    def __len__(self):
        return self._method("__len__")

    def __iter__(self):
        return iter(copy(self))

    def __contains__(self, item):
        return self._method("__contains__", item)

    def __eq__(self, other):
        return copy(self) == (copy(other) if isinstance(other, Remote) else other)

    def __ne__(self, other):
        return not self == other

    __hash__ = None

    def __bool__(self):
        if self._container:
            return len(self) > 0
        return True

    def __repr__(self):
        return f"<remote {self._link.name} {self._path}>"

    # The container methods tests use, run where the container lives.
    def append(self, value):
        return self._method("append", value)

    def extend(self, values):
        return self._method("extend", list(values))

    def clear(self):
        return self._method("clear")

    def pop(self, *args):
        return self._method("pop", *args)

    def get(self, *args):
        return self._method("get", *args)

    def update(self, *args):
        return self._method("update", *args)

    def keys(self):
        return list(copy(self).keys())

    def values(self):
        return list(copy(self).values())

    def items(self):
        return list(copy(self).items())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Closes the object (the root: the simulator, whose process stays for inspection)."""
        if self._path == ():
            self._request("close", ())
        else:
            self._request("call", self._path + (("attr", "close"),), ((), {}))


def copy(value):
    """The whole value behind a proxy, copied out of its process (anything else as it is)."""
    if isinstance(value, Remote):
        return value._request("copy", value._path)
    return value


def apply(proxy: Remote, fn: Callable, *args, **kwargs):
    """Runs ``fn(obj, *args, **kwargs)`` in the simulator's process on the object behind
    `proxy` (`fn` a module-level function); gives its result."""
    return proxy._request("apply", proxy._path, (fn, _plain_arg(args), _plain_arg(kwargs)))


def spawn(factory: Callable, *args, **kwargs) -> Remote:
    """``factory(*args, **kwargs)`` built and served in a process of its own; its proxy."""
    build = factory if isinstance(factory, Build) and not args and not kwargs else Build(factory, *args, **kwargs)
    name = getattr(build.factory, "__name__", "sim")
    return Remote(_Link(build, name), ())
