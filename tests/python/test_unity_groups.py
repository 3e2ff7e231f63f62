"""cmake/unity_groups.py: which source files may share one unity translation unit. Small source
files show each hazard; where the hazard is a compile error, g++ shows it on the files put
together and shows the script's batches compiling."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import ROOT

SCRIPT = os.path.join(ROOT, "cmake", "unity_groups.py")


def write_sources(tmp_path, sources):
    paths = []
    for name, text in sources.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
        if name.endswith(".cpp"):
            paths.append(str(path))
    listing = tmp_path / "sources.txt"
    listing.write_text("\n".join(paths) + "\n")
    return listing


def run_script(tmp_path, sources, size=8):
    """The files that the script has compiled for `sources` ({file name: text}; headers go in
    include/): its batch files and the sources it leaves alone."""
    listing = write_sources(tmp_path, sources)
    r = subprocess.run([sys.executable, SCRIPT, str(size), str(listing), str(tmp_path / "unity"), "t",
                        str(tmp_path / "include")], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return r.stdout.split()


def batches(tmp_path, sources, size=8):
    """The script's batches of `sources`, as lists of file names in the order of inclusion."""
    found = []
    for path in run_script(tmp_path, sources, size):
        if path.endswith(".cxx"):
            with open(path) as f:
                found.append([os.path.basename(line.split('"')[1]) for line in f if line.startswith("#include")])
        else:
            found.append([os.path.basename(path)])
    assert sorted(n for b in found for n in b) == sorted(n for n in sources if n.endswith(".cpp"))
    return found


def compiles(tmp_path, path):
    r = subprocess.run(["g++", "-std=c++2b", "-fsyntax-only", "-I", str(tmp_path / "include"), str(path)],
                       capture_output=True, text=True)
    return r.returncode == 0


def compiles_as_one(tmp_path, names):
    unit = tmp_path / ("plain_" + "_".join(n.split(".")[0] for n in names) + ".cxx")
    unit.write_text("".join(f'#include "{tmp_path / n}"\n' for n in names))
    return compiles(tmp_path, unit)


def together(found, a, b):
    return any(a in batch and b in batch for batch in found)


# Two files that one translation unit cannot hold: the batches keep them apart, and each batch
# compiles.
CLASHES = {
    "anonymous constant": (
        "namespace qv { namespace { constexpr const char* target = \"a\"; } const char* a() { return target; } }",
        "namespace qv { namespace { constexpr const char* target = \"b\"; } const char* b() { return target; } }"),
    "static function": (
        "static int twice(int x) { return 2 * x; }\nint a() { return twice(1); }",
        "static int twice(int x) { return x + x; }\nint b() { return twice(2); }"),
    "namespace-scope constant": (
        "namespace qv { constexpr int limit = 4; int a() { return limit; } }",
        "namespace qv { constexpr int limit = 8; int b() { return limit; } }"),
    "class in a named namespace": (
        "namespace qv { struct Frame { int x; }; int a() { return Frame{1}.x; } }",
        "namespace qv { struct Frame { long y; }; long b() { return Frame{2}.y; } }"),
    "alias to another type": (
        "namespace qv { namespace { using Word = unsigned short; } Word a() { return 1; } }",
        "namespace qv { namespace { using Word = unsigned int; } Word b() { return 2; } }"),
    "macro left defined": (
        "#define LIMIT 4\nint a() { return LIMIT; }",
        "int LIMIT() { return 8; }\nint b() { return LIMIT(); }"),
    "function template in an anonymous namespace": (
        "namespace { template <typename T> T half(T x) { return x / 2; } }\nint a() { return half(4); }",
        "namespace { template <typename T> T half(T x) { return x >> 1; } }\nint b() { return half(8); }"),
}


@pytest.mark.parametrize("case", sorted(CLASHES))
def test_files_that_clash_go_into_different_batches(case, tmp_path):
    a, b = CLASHES[case]
    sources = {"a.cpp": a, "b.cpp": b, "c.cpp": "int c() { return 3; }\n"}
    found = batches(tmp_path, sources)
    assert not together(found, "a.cpp", "b.cpp"), found
    assert not compiles_as_one(tmp_path, ["a.cpp", "b.cpp"])
    for path in run_script(tmp_path, sources):
        assert compiles(tmp_path, path), path


@pytest.mark.parametrize("a, b", [
    # An unqualified use of another file's private name would find it: a header's `scale` is
    # meant here, but a.cpp's would be taken silently, as the better match.
    ("namespace qv { namespace { double scale(int x) { return x * 0.5; } } double a() { return scale(1); } }",
     "namespace qv { double scale(double x); double b() { return scale(2.0); } }"),
    # A private name of b.cpp used by a.cpp, the other way round.
    ("namespace qv { int limit(); int a() { return limit(); } }",
     "namespace qv { namespace { int limit() { return 1; } } int b() { return limit(); } }"),
], ids=["unqualified use after", "unqualified use before"])
def test_a_private_name_used_unqualified_elsewhere_keeps_the_files_apart(a, b, tmp_path):
    found = batches(tmp_path, {"a.cpp": a, "b.cpp": b})
    assert not together(found, "a.cpp", "b.cpp"), found


@pytest.mark.parametrize("a, b", [
    # The same alias, declared in both.
    ("namespace qv { namespace x {} namespace { namespace api = qv::x; } }",
     "namespace qv { namespace x {} namespace { namespace api = qv::x; } }"),
    # Only qualified uses and members of the same name.
    ("namespace qv { namespace { int count() { return 1; } } int a() { return count(); } }",
     "namespace qv { template <typename T> int b(T s) { return s.count + s->count + T::count(); } }"),
    # Tests of different names, each in the file's anonymous namespace.
    ("namespace { TEST(Frames, Short) {} }", "namespace { TEST(Frames, Long) {} }"),
    # Literal operators only.
    ("#include <chrono>\nnamespace qv { using namespace std::chrono_literals; auto a() { return 1s; } }",
     "#include <chrono>\nnamespace qv { using namespace std::chrono_literals; auto b() { return 2s; } }"),
    # A macro undefined at the end of its file.
    ("#define LIMIT 4\nint a() { return LIMIT; }\n#undef LIMIT",
     "int LIMIT() { return 8; }\nint b() { return LIMIT(); }"),
], ids=["same alias", "qualified uses", "gtest names", "literal directives", "macro undefined"])
def test_files_that_do_not_clash_share_a_batch(a, b, tmp_path):
    found = batches(tmp_path, {"a.cpp": a, "b.cpp": b})
    assert found == [["a.cpp", "b.cpp"]]


def test_a_using_directive_goes_last_and_one_to_a_batch(tmp_path):
    sources = {
        "a.cpp": "namespace qv { namespace motion { int step(); } using namespace motion; int a() { return step(); } }",
        "b.cpp": "namespace qv { namespace touch { int probe(); } using namespace touch; int b() { return probe(); } }",
        "c.cpp": "int c() { return 3; }",
        "d.cpp": "int d() { return 4; }",
    }
    found = batches(tmp_path, sources)
    assert not together(found, "a.cpp", "b.cpp"), found
    for batch in found:
        for name in ("a.cpp", "b.cpp"):
            if name in batch:
                assert batch[-1] == name, found


def test_a_file_with_an_asm_header_builds_alone_and_batches_stay_in_size(tmp_path):
    sources = {f"f{k}.cpp": f"int f{k}() {{ return {k}; }}" for k in range(7)}
    sources["baud.cpp"] = "#include <asm/termbits.h>\nint baud() { return 1; }"
    found = batches(tmp_path, sources, size=3)
    assert ["baud.cpp"] in found
    assert all(len(batch) <= 3 for batch in found)
    assert len(found) == 4  # seven files in batches of three at most, and the one alone


def test_constants_each_file_keeps_to_itself_are_renamed_in_a_shared_batch(tmp_path):
    sources = {
        "a.cpp": "namespace qv { namespace { constexpr const char* kTarget = \"a\"; } const char* a() { return kTarget; } }",
        "b.cpp": "namespace qv { namespace { constexpr int kTarget = 2; } int b() { return kTarget; } }",
    }
    found = batches(tmp_path, sources)
    assert found == [["a.cpp", "b.cpp"]]
    assert not compiles_as_one(tmp_path, ["a.cpp", "b.cpp"])
    [unit] = run_script(tmp_path, sources)
    assert compiles(tmp_path, unit)


@pytest.mark.parametrize("sources", [
    # A header that one of them includes mentions the name: a macro would rename it there too.
    {"include/roads.hpp": "namespace qv::roads { inline constexpr const char* kTarget = \"roads\"; }",
     "a.cpp": "#include \"roads.hpp\"\nnamespace qv { namespace { constexpr int kTarget = 1; } int a() { return kTarget; } }",
     "b.cpp": "namespace qv { namespace { constexpr int kTarget = 2; } int b() { return kTarget; } }"},
    # Only one of them defines it; the other means the header's.
    {"include/roads.hpp": "namespace qv { inline constexpr int kLimit = 3; }",
     "a.cpp": "namespace qv { namespace { constexpr int kLimit = 1; } int a() { return kLimit; } }",
     "b.cpp": "#include \"roads.hpp\"\nnamespace qv { int b() { return kLimit; } }"},
    # Not a constant's name: a type, which a macro could rename in a header.
    {"a.cpp": "namespace qv { namespace { struct Frame { int x; }; } int a() { return Frame{1}.x; } }",
     "b.cpp": "namespace qv { namespace { struct Frame { long y; }; } long b() { return Frame{2}.y; } }"},
], ids=["mentioned by a header", "defined by one only", "a type"])
def test_names_that_cannot_be_renamed_keep_the_files_apart(sources, tmp_path):
    found = batches(tmp_path, sources)
    assert not together(found, "a.cpp", "b.cpp"), found
    for path in run_script(tmp_path, sources):
        assert compiles(tmp_path, path), path
