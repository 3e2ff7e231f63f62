import logging
import os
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


def run_python(code, interpreter=sys.executable, env=None, timeout=60):
    """Runs `code` in a fresh interpreter (the module can be initialised once per process)."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join([BUILD_PYTHON, ROOT])
    if env:
        full_env.update(env)
    return subprocess.run(
        [interpreter, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=timeout,
    )


@pytest.fixture
def fresh_python():
    return run_python
