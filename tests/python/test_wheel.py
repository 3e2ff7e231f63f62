"""The wheel that pip builds from this tree (pyproject.toml, backend/qv_wheel.py), installed into a
fresh virtual environment as a user installs the SDK: no package index, Debian's venv and pip.
The same for the source archive that the backend makes: pip builds the wheel from it and
installs that."""

import base64
import csv
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile

import pytest

from conftest import BUILD_PYTHON, ROOT

BUILD_DIR = os.path.dirname(BUILD_PYTHON)
WHEEL_NAME = "qv_halvex_sdk-1.3.2-cp38-abi3-linux_x86_64.whl"
DIST_INFO = "qv_halvex_sdk-1.3.2.dist-info"
SDIST_NAME = "qv_halvex_sdk-1.3.2.tar.gz"
SDIST_TOP = "qv_halvex_sdk-1.3.2"
DEVICE_INFO = ("DeviceInfo { sku_type: MediumRight, hardware_type: Zelto3Pro, serial_number: QVV3P2409009, "
               "firmware_version: V3.0.5 }")

pytestmark = pytest.mark.skipif(
    os.environ.get("QV_ASAN") == "1", reason="the wheel packs the Release module; a sanitizer build is not one"
)


def offline_env(**extra):
    """The environment of a pip run with no index in reach and nothing from this suite's own
    import path or pip settings."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_") and k not in ("PYTHONPATH", "LD_PRELOAD")}
    env.update(PIP_NO_INDEX="1", PIP_CONFIG_FILE=os.devnull, PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.update(extra)
    return env


def run(args, env, cwd=None, timeout=600):
    r = subprocess.run(args, capture_output=True, text=True, env=env, cwd=cwd, timeout=timeout)
    assert r.returncode == 0, f"{args}:\n{r.stdout[-3000:]}\n{r.stderr[-3000:]}"
    return r


def make_venv(tmp_path_factory):
    """A fresh virtual environment of Debian's Python; gives its interpreter."""
    path = tmp_path_factory.mktemp("venv")
    run([sys.executable, "-m", "venv", str(path)], offline_env())
    return path / "bin" / "python"


def run_device_info_example(python, cwd):
    """examples/device_info.py run by `python` against a simulated Zelto3 Pro hand; gives the
    finished run."""
    sim_env = dict(os.environ, PYTHONPATH=ROOT)
    sim = subprocess.Popen([sys.executable, "-m", "sim.hand", "--profile", "zelto3_pro", "--until-stdin-closes"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=sim_env, cwd=ROOT)
    try:
        port = sim.stdout.readline().strip()
        return run([str(python), os.path.join(ROOT, "examples", "device_info.py"), port, "1"], offline_env(),
                   cwd=str(cwd), timeout=60)
    finally:
        sim.stdin.close()
        sim.wait(10)


def imported_module(python, cwd):
    """Where `python` imports the module from, the version it reports, and the installed
    distribution's version."""
    r = run([str(python), "-c", "import importlib.metadata as md, qv_halvex_sdk.main_mod as m; "
             "print(m.__file__); print(m.get_sdk_version()); print(md.version('qv_halvex_sdk'))"],
            offline_env(), cwd=str(cwd))
    return r.stdout.split()


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    return make_venv(tmp_path_factory)


@pytest.fixture(scope="module")
def wheel(venv, tmp_path_factory):
    """The wheel as `pip wheel .` builds it, packing the module of this suite's Release build."""
    out = tmp_path_factory.mktemp("dist")
    run([str(venv), "-m", "pip", "wheel", "--no-deps", "--wheel-dir", str(out), ROOT],
        offline_env(QV_WHEEL_BUILD_DIR=BUILD_DIR), cwd=str(out))
    return out / WHEEL_NAME


@pytest.fixture(scope="module")
def installed(venv, wheel):
    run([str(venv), "-m", "pip", "install", "--no-deps", str(wheel)], offline_env())
    return venv


def section_names(elf):
    r = run(["readelf", "-SW", str(elf)], offline_env())
    return [m.group(1) for m in re.finditer(r"^\s*\[\s*\d+\]\s+(\S+)", r.stdout, re.M)]


def test_wheel_holds_the_stripped_module_and_a_record_of_every_file(wheel, tmp_path):
    assert wheel.exists(), sorted(os.listdir(wheel.parent))
    with zipfile.ZipFile(wheel) as z:
        names = sorted(z.namelist())
        assert names == sorted(["qv_halvex_sdk/main_mod.abi3.so", f"{DIST_INFO}/METADATA", f"{DIST_INFO}/WHEEL",
                                f"{DIST_INFO}/RECORD"])
        record = list(csv.reader(io.StringIO(z.read(f"{DIST_INFO}/RECORD").decode())))
        assert sorted(row[0] for row in record) == names
        for name, digest, size in record:
            if name.endswith("/RECORD"):
                assert (digest, size) == ("", "")
                continue
            data = z.read(name)
            expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert (digest, int(size)) == (f"sha256={expected}", len(data)), name
        wheel_file = z.read(f"{DIST_INFO}/WHEEL").decode().splitlines()
        assert "Tag: cp38-abi3-linux_x86_64" in wheel_file
        assert "Root-Is-Purelib: false" in wheel_file
        metadata = z.read(f"{DIST_INFO}/METADATA").decode().splitlines()
        assert metadata[:3] == ["Metadata-Version: 2.1", "Name: qv_halvex_sdk", "Version: 1.3.2"]
        assert "Requires-Python: >=3.8" in metadata
        module = tmp_path / "main_mod.abi3.so"
        module.write_bytes(z.read("qv_halvex_sdk/main_mod.abi3.so"))
        assert z.getinfo("qv_halvex_sdk/main_mod.abi3.so").external_attr >> 16 & 0o111
    sections = section_names(module)
    assert ".text" in sections
    assert not [s for s in sections if s == ".symtab" or s.startswith(".debug")], sections
    assert module.stat().st_size <= 20 * 1024 * 1024


def test_installed_module_imports_from_the_environment_and_reports_its_version(installed, tmp_path):
    path, version, dist_version = imported_module(installed, tmp_path)
    assert path.startswith(str(installed.parent.parent)) and "site-packages" in path
    assert version == dist_version == "1.3.2"


def test_device_info_example_runs_with_the_environment_python(installed, tmp_path):
    r = run_device_info_example(installed, tmp_path)
    assert r.stdout.splitlines()[0] == DEVICE_INFO


@pytest.mark.parametrize("cache, complaint", [
    (None, "is not a configured CMake build directory"),
    ("CMAKE_BUILD_TYPE:STRING=RelWithDebInfo\nQV_SANITIZE:BOOL=OFF\n", "is not a Release build"),
    ("CMAKE_BUILD_TYPE:STRING=Release\nQV_SANITIZE:BOOL=ON\n", "is not a Release build"),
])
def test_backend_refuses_to_pack_a_build_that_is_not_release(cache, complaint, tmp_path):
    if cache is not None:
        (tmp_path / "CMakeCache.txt").write_text(cache)
    r = subprocess.run(
        [sys.executable, "-c", "import sys, qv_wheel; qv_wheel.build_wheel(sys.argv[1])", str(tmp_path / "out")],
        capture_output=True, text=True, env=offline_env(QV_WHEEL_BUILD_DIR=str(tmp_path),
                                                        PYTHONPATH=os.path.join(ROOT, "backend")))
    assert r.returncode != 0
    assert f"QV_WHEEL_BUILD_DIR={tmp_path} {complaint}" in r.stderr
    assert not (tmp_path / "out").exists()


# ---- the source archive ----


@pytest.fixture(scope="module")
def sdist(tmp_path_factory):
    """The source archive as the backend's own hook makes it."""
    out = tmp_path_factory.mktemp("sdist")
    r = run([sys.executable, "-c", "import sys, qv_wheel; print(qv_wheel.build_sdist(sys.argv[1]))", str(out)],
            offline_env(PYTHONPATH=os.path.join(ROOT, "backend")), cwd=str(out))
    assert r.stdout.splitlines()[-1] == SDIST_NAME
    return out / SDIST_NAME


@pytest.fixture(scope="module")
def sdist_files(sdist):
    """The archive's regular files, by their paths in the source tree."""
    with tarfile.open(sdist) as tar:
        members = tar.getmembers()
        assert members and all(mb.name.startswith(SDIST_TOP + "/") for mb in members)
        assert all(mb.isfile() for mb in members), [mb.name for mb in members if not mb.isfile()]
        return {mb.name[len(SDIST_TOP) + 1:]: tar.extractfile(mb).read() for mb in members}


@pytest.fixture(scope="module")
def unpacked(sdist, tmp_path_factory):
    out = tmp_path_factory.mktemp("unpacked")
    with tarfile.open(sdist) as tar:
        tar.extractall(out)
    return out / SDIST_TOP


def test_source_archive_holds_its_metadata_and_nothing_of_a_build(sdist_files):
    metadata = sdist_files["PKG-INFO"].decode().splitlines()
    assert metadata[:3] == ["Metadata-Version: 2.1", "Name: qv_halvex_sdk", "Version: 1.3.2"]
    assert "Requires-Python: >=3.8" in metadata
    assert {"pyproject.toml", "CMakeLists.txt", "backend/qv_wheel.py"} <= set(sdist_files)
    strays = [name for name in sdist_files if name.split("/")[0].startswith("build") or "__pycache__/" in name
              or name.endswith(".pyc")]
    assert strays == []


def test_source_archive_holds_every_file_of_the_tree_as_it_is(sdist_files):
    if not os.path.isdir(os.path.join(ROOT, ".git")) and not os.path.isfile(os.path.join(ROOT, ".git")):
        pytest.skip("not a git checkout: no list of the tree's files")
    listed = run(["git", "-C", ROOT, "ls-files", "-z"], offline_env()).stdout.split("\0")
    tracked = [name for name in listed if name and os.path.isfile(os.path.join(ROOT, name))]
    assert tracked
    missing = [name for name in tracked if name not in sdist_files]
    assert missing == []
    changed = []
    for name in tracked:
        with open(os.path.join(ROOT, name), "rb") as f:
            if f.read() != sdist_files[name]:
                changed.append(name)
    assert changed == []


def test_source_archive_holds_every_file_this_build_compiled(sdist_files):
    # The compiler's own list of what it read (sources and headers), for every object of the
    # suite's build, as Ninja keeps it.
    if not os.path.isfile(os.path.join(BUILD_DIR, ".ninja_deps")) or not shutil.which("ninja"):
        pytest.skip("the suite's build is not a Ninja build")
    deps = run(["ninja", "-C", BUILD_DIR, "-t", "deps"], offline_env()).stdout
    root = os.path.realpath(ROOT) + os.sep
    read = {os.path.relpath(os.path.realpath(line.strip()), root) for line in deps.splitlines()
            if line.startswith(" ") and os.path.realpath(line.strip()).startswith(root)}
    read = {name for name in read if not name.startswith("build")}
    assert any(name.startswith("src/") for name in read) and any(name.endswith(".hpp") for name in read)
    assert sorted(read - set(sdist_files)) == []


def test_the_unpacked_archive_configures_as_the_backend_configures_it(unpacked, tmp_path):
    # CMake reads every source file that a target names when it generates the build.
    r = run(["cmake", "-S", str(unpacked), "-B", str(tmp_path / "build"), "-G", "Ninja",
             "-DCMAKE_BUILD_TYPE=Release", "-DQV_BUILD_TESTS=OFF", "-DPython_EXECUTABLE=" + sys.executable],
            offline_env())
    assert "Build files have been written to" in r.stdout


@pytest.fixture(scope="module")
def installed_from_sdist(sdist, tmp_path_factory):
    """A fresh environment where pip built the wheel from the source archive and installed it;
    the backend in the archive packs the module of this suite's Release build."""
    python = make_venv(tmp_path_factory)
    run([str(python), "-m", "pip", "install", "--no-deps", str(sdist)], offline_env(QV_WHEEL_BUILD_DIR=BUILD_DIR),
        cwd=str(tmp_path_factory.mktemp("pip")))
    return python


def test_module_installed_from_the_source_archive_imports_and_runs_the_example(installed_from_sdist, tmp_path):
    path, version, dist_version = imported_module(installed_from_sdist, tmp_path)
    assert path.startswith(str(installed_from_sdist.parent.parent)) and "site-packages" in path
    assert version == dist_version == "1.3.2"
    r = run_device_info_example(installed_from_sdist, tmp_path)
    assert r.stdout.splitlines()[0] == DEVICE_INFO
