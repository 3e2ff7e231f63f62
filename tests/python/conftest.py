import logging
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_PYTHON = os.path.join(os.environ.get("QV_BUILD_DIR", os.path.join(ROOT, "build")), "python")
MODULE_PATH = os.path.join(BUILD_PYTHON, "qv_halvex_sdk")

# The module caches each logger's level at its first record: make every record of the
# package reach Python from the start, so that tests can look at any of them.
logging.getLogger("qv_halvex_sdk").setLevel(logging.DEBUG)


# Prepended by run_python(record_level=...): the script's `records` list gets
# (logger name, level number, message) of every record at that level or above.
_RECORDING = """
import logging
records = []
class _Recorder(logging.Handler):
    def emit(self, rec):
        records.append((rec.name, rec.levelno, rec.getMessage()))
logging.getLogger().addHandler(_Recorder())
logging.getLogger().setLevel({level})
"""


def run_python(code, interpreter=sys.executable, env=None, timeout=60, record_level=None):
    """Runs `code` in a fresh interpreter (the module can be initialised once per process)."""
    code = textwrap.dedent(code)
    if record_level is not None:
        code = _RECORDING.format(level=record_level) + code
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join([BUILD_PYTHON, ROOT])
    if env:
        full_env.update(env)
    return subprocess.run(
        [interpreter, "-c", code],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=timeout,
    )


def needs_umockdev(test):
    """Skips `test` where umockdev cannot run."""
    test = pytest.mark.skipif(shutil.which("umockdev-run") is None, reason="umockdev not installed")(test)
    return pytest.mark.skipif(
        os.environ.get("QV_ASAN") == "1", reason="umockdev's preload library clashes with the sanitizer's"
    )(test)


def run_with_devices(devices, script, tmp_path):
    """Runs the Python `script` in a fresh interpreter under umockdev-run, which shows it the
    udev devices of the `devices` file (in tests/python/data) in place of the machine's."""
    path = tmp_path / "probe.py"
    path.write_text(script)
    devices = os.path.join(ROOT, "tests", "python", "data", devices)
    return run_python(
        f"import subprocess, sys; sys.exit(subprocess.call(['umockdev-run', '-d', {devices!r}, '--', sys.executable, {str(path)!r}]))"
    )


@pytest.fixture
def fresh_python():
    return run_python


@pytest.fixture
def records():
    """(logger name, level name, message) of the records logged during the test."""
    got = []

    class Recorder(logging.Handler):
        def emit(self, rec):
            got.append((rec.name, rec.levelname, rec.getMessage()))

    handler = Recorder(level=logging.DEBUG)
    logging.getLogger().addHandler(handler)
    yield got
    logging.getLogger().removeHandler(handler)
