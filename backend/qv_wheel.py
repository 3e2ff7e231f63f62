"""Build backend of qv_halvex_sdk for pip (PEP 517).

Builds the extension module with CMake as a Release build without the tests, strips it and
packs it into one stable-ABI wheel. It needs no package from an index, so `pip install .`
works offline with pip's default build isolation. It runs under Python 3.8 as well.

The source archive (build_sdist) holds the source tree that the wheel build configures and
compiles, without any build directory; pip builds the same wheel from it.

Environment:
  CMAKE_ARGS          extra arguments for the CMake configure step (for example the
                      firmware-update password, -DQV_DFU_UPGRADE_PASSWORD=<value>)
  QV_WHEEL_BUILD_DIR  pack the module of this CMake build directory, which must already be
                      configured as a Release build (the test suite packs its own build
                      rather than compiling the SDK once more); default: build-wheel/ in the
                      source tree, configured here
"""

import base64
import hashlib
import io
import os
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAME = "qv_halvex_sdk"
MODULE = "main_mod.abi3.so"
# The module is built against the limited API of Python 3.8 (Py_LIMITED_API=0x03080000).
PYTHON_TAG = "cp38"
ABI_TAG = "abi3"
SUMMARY = "SDK for the Zelto1, Zelto2 and Zelto3 multi-fingered robotic hands"


# What the source archive holds: everything that the CMake configure step and the build read
# (the C++ tests, tools, simulators, bench and fuzz sources are targets of the same project),
# and what runs the tests. Build directories (build*/) are left out by not being named here.
SDIST_ENTRIES = (".ci", ".gitignore", "CMakeLists.txt", "README.md", "backend", "bench", "cmake", "examples",
                 "fuzz", "pyproject.toml", "scripts", "sim", "src", "tests")
SDIST_SKIPPED_DIRS = ("__pycache__", ".pytest_cache")
SDIST_SKIPPED_SUFFIXES = (".pyc", ".pyo")


class BuildError(RuntimeError):
    pass


def _version():
    # One place holds the version: the one get_sdk_version() returns.
    path = os.path.join(ROOT, "src", "python", "module_items.hpp")
    with open(path, encoding="utf-8") as f:
        found = re.search(r'kSdkVersion\s*=\s*"([^"]+)"', f.read())
    if not found:
        raise BuildError("no kSdkVersion in " + path)
    return found.group(1)


def _platform_tag():
    return sysconfig.get_platform().replace("-", "_").replace(".", "_")


def _tag():
    return "-".join((PYTHON_TAG, ABI_TAG, _platform_tag()))


def _dist_info(version):
    return "{}-{}.dist-info".format(NAME, version)


def _metadata(version):
    return ("Metadata-Version: 2.1\n"
            "Name: {}\n"
            "Version: {}\n"
            "Summary: {}\n"
            "Requires-Python: >=3.8\n").format(NAME, version, SUMMARY)


def _wheel_file():
    return ("Wheel-Version: 1.0\n"
            "Generator: qv_wheel\n"
            "Root-Is-Purelib: false\n"
            "Tag: {}\n").format(_tag())


def _tool(name):
    path = shutil.which(name)
    if path is None:
        raise BuildError(
            "'{}' not found. Building the module needs g++, cmake, ninja-build, pkg-config, strip "
            "(binutils), python3-dev, libasio-dev, libfmt-dev, libusb-1.0-0-dev and libudev-dev "
            "(Debian packages).".format(name))
    return path


def _run(args):
    print("qv_wheel:", " ".join(shlex.quote(a) for a in args), file=sys.stderr, flush=True)
    # The build's own output goes to stderr: a PEP 517 hook's stdout belongs to its caller.
    result = subprocess.run(args, cwd=ROOT, stdout=sys.stderr)
    if result.returncode != 0:
        raise BuildError("{} failed with exit status {}".format(os.path.basename(args[0]), result.returncode))


def _cache_entries(build_dir):
    entries = {}
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            found = re.match(r"([A-Za-z_0-9]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if found:
                entries[found.group(1)] = found.group(2)
    return entries


def _configure(build_dir):
    args = [_tool("cmake"), "-S", ROOT, "-B", build_dir]
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")) and shutil.which("ninja"):
        args += ["-G", "Ninja"]
    args += ["-DCMAKE_BUILD_TYPE=Release", "-DQV_BUILD_TESTS=OFF", "-DQV_SANITIZE=OFF",
             "-DPython_EXECUTABLE=" + sys.executable]
    args += shlex.split(os.environ.get("CMAKE_ARGS", ""))
    _run(args)


def _check_release(build_dir):
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        raise BuildError("QV_WHEEL_BUILD_DIR={} is not a configured CMake build directory".format(build_dir))
    cache = _cache_entries(build_dir)
    if cache.get("CMAKE_BUILD_TYPE") != "Release" or cache.get("QV_SANITIZE", "OFF") != "OFF":
        raise BuildError("QV_WHEEL_BUILD_DIR={} is not a Release build without sanitizers (CMAKE_BUILD_TYPE={}, "
                         "QV_SANITIZE={})".format(build_dir, cache.get("CMAKE_BUILD_TYPE"), cache.get("QV_SANITIZE")))


def _build_module():
    """Builds the module; gives the path of the built (unstripped) file."""
    build_dir = os.environ.get("QV_WHEEL_BUILD_DIR")
    if build_dir:
        build_dir = os.path.abspath(build_dir)
        _check_release(build_dir)
    else:
        build_dir = os.path.join(ROOT, "build-wheel")
        _configure(build_dir)
    args = [_tool("cmake"), "--build", build_dir, "--target", "main_mod"]
    if not os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL"):
        args += ["--parallel", str(os.cpu_count() or 1)]
    _run(args)
    built = os.path.join(build_dir, "python", NAME, MODULE)
    if not os.path.isfile(built):
        raise BuildError("the build left no " + built)
    return built


def _record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return "{},sha256={},{}\n".format(arcname, digest, len(data))


def _write_wheel(path, files):
    """Writes the wheel `path` holding `files`, (archive name, bytes, mode) each, and its RECORD."""
    record_name = files[-1][0].rsplit("/", 1)[0] + "/RECORD"
    record = "".join(_record_line(name, data) for name, data, _ in files) + record_name + ",,\n"
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as wheel:
        for name, data, mode in files + [(record_name, record.encode("utf-8"), 0o644)]:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    version = _version()
    dist_info = _dist_info(version)
    target = os.path.join(metadata_directory, dist_info)
    os.makedirs(target, exist_ok=True)
    with open(os.path.join(target, "METADATA"), "w", encoding="utf-8") as f:
        f.write(_metadata(version))
    with open(os.path.join(target, "WHEEL"), "w", encoding="utf-8") as f:
        f.write(_wheel_file())
    return dist_info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    built = _build_module()
    with tempfile.TemporaryDirectory() as tmp:
        stripped = os.path.join(tmp, MODULE)
        _run([_tool("strip"), "--strip-unneeded", "-o", stripped, built])
        with open(stripped, "rb") as f:
            module = f.read()
    dist_info = _dist_info(version)
    files = [
        ("{}/{}".format(NAME, MODULE), module, 0o755),
        (dist_info + "/METADATA", _metadata(version).encode("utf-8"), 0o644),
        (dist_info + "/WHEEL", _wheel_file().encode("utf-8"), 0o644),
    ]
    name = "{}-{}-{}.whl".format(NAME, version, _tag())
    os.makedirs(wheel_directory, exist_ok=True)
    _write_wheel(os.path.join(wheel_directory, name), files)
    return name


def _sdist_files():
    """The files of the source archive, as paths relative to the source tree, in sorted order."""
    found = []
    for entry in SDIST_ENTRIES:
        path = os.path.join(ROOT, entry)
        if os.path.isfile(path):
            found.append(entry)
        elif os.path.isdir(path):
            for top, dirs, files in os.walk(path):
                dirs[:] = [d for d in dirs if d not in SDIST_SKIPPED_DIRS]
                for name in files:
                    full = os.path.join(top, name)
                    if name.endswith(SDIST_SKIPPED_SUFFIXES) or os.path.islink(full) or not os.path.isfile(full):
                        continue
                    found.append(os.path.relpath(full, ROOT))
    for required in ("CMakeLists.txt", "pyproject.toml", os.path.join("backend", "qv_wheel.py")):
        if required not in found:
            raise BuildError("the source tree {} has no {}".format(ROOT, required))
    return sorted(found)


def _tar_member(info):
    # Owners of the machine that packed it mean nothing where it is unpacked.
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    return info


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_sdist(sdist_directory, config_settings=None):
    version = _version()
    base = "{}-{}".format(NAME, version)
    name = base + ".tar.gz"
    files = _sdist_files()
    os.makedirs(sdist_directory, exist_ok=True)
    target = os.path.join(sdist_directory, name)
    # Written aside and renamed, so that a failed run leaves no truncated archive behind.
    partial = os.path.join(sdist_directory, ".{}.{}.partial".format(name, os.getpid()))
    try:
        with tarfile.open(partial, "w:gz", format=tarfile.PAX_FORMAT) as tar:
            pkg_info = _metadata(version).encode("utf-8")
            info = _tar_member(tarfile.TarInfo(base + "/PKG-INFO"))
            info.size, info.mode = len(pkg_info), 0o644
            info.mtime = int(os.path.getmtime(os.path.join(ROOT, "pyproject.toml")))
            tar.addfile(info, io.BytesIO(pkg_info))
            for rel in files:
                tar.add(os.path.join(ROOT, rel), arcname="{}/{}".format(base, rel.replace(os.sep, "/")),
                        recursive=False, filter=_tar_member)
        os.replace(partial, target)
    except BaseException:
        if os.path.exists(partial):
            os.unlink(partial)
        raise
    return name
