"""Shared fixtures: C++ driver programs built against the core library.

Some behaviour of the core (task builders that abort, the parallel loop, the
number format, the generator) is only reachable from C++. Every C++ source
under tests/ is a driver executable of the CMake build (option
ORVEX_BUILD_TESTS), compiled with the project's own compiler and flags.
`core_program` builds a driver, incrementally, and runs it: in the tree that
built the installed module (build/module, which `make` configures with the
drivers, so the core is not compiled a second time), or else in the tree of
the preset `core-tests` (build/core-tests).
"""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
MODULE_TREE = ROOT / "build" / "module"
PRESET_TREE = ROOT / "build" / "core-tests"
# A virtual environment carries cmake and ninja in the folder of its Python,
# which is on PATH only while the environment is activated.
TOOL_PATH = os.pathsep.join([str(pathlib.Path(sys.executable).parent), os.environ.get("PATH", "")])


def _run(cmd, **kwargs):
    out = subprocess.run(cmd, capture_output=True, text=True, env={**os.environ, "PATH": TOOL_PATH}, **kwargs)
    if out.returncode != 0:
        pytest.fail(f"{' '.join(map(str, cmd))} exited with {out.returncode}:\n{out.stdout}{out.stderr}",
                    pytrace=False)
    return out.stdout


def _has_drivers(tree):
    cache = tree / "CMakeCache.txt"
    return cache.is_file() and "ORVEX_BUILD_TESTS:BOOL=ON" in cache.read_text(errors="replace")


@pytest.fixture(scope="session")
def core_build():
    """cmake and the configured tree that builds the drivers."""
    cmake = shutil.which("cmake", path=TOOL_PATH)
    if None in (cmake, shutil.which("ninja", path=TOOL_PATH), shutil.which(os.environ.get("CXX", "c++"))):
        pytest.skip("needs a C++ compiler, cmake and ninja to build the C++ test drivers")
    if _has_drivers(MODULE_TREE):
        return cmake, MODULE_TREE
    _run([cmake, "--preset", "core-tests"], cwd=ROOT)
    return cmake, PRESET_TREE


@pytest.fixture(scope="session")
def core_program(core_build):
    cmake, tree = core_build
    built = set()

    def program(source):
        name = pathlib.Path(source).stem
        if name not in built:
            _run([cmake, "--build", tree, "--target", name])
            built.add(name)
        exe = tree / "drivers" / name

        def run(*args):
            return _run([exe, *map(str, args)]).splitlines()
        return run
    return program


# The sanitizer's allocator aborts the process when an allocation cannot be
# served (its operator new has no way to throw), so the checks that a request
# far beyond the machine arrives as MemoryError run only in normal builds.
UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")


def pytest_configure(config):
    config.addinivalue_line("markers", "beyond_memory: asks for more memory than any machine has")


def pytest_collection_modifyitems(config, items):
    if UNDER_SANITIZER:
        skip = pytest.mark.skip(reason="an impossible allocation aborts under the sanitizer")
        for item in items:
            if "beyond_memory" in item.keywords:
                item.add_marker(skip)


@pytest.fixture(scope="session")
def driver_lines(core_program):
    """driver_lines(path): the driver's "key<TAB>value" lines as a dict; the last line is "done<TAB>1"."""
    def read(path):
        lines = {}
        for line in core_program(path)():
            key, _, value = line.partition("\t")
            assert key not in lines, key
            lines[key] = value
        assert lines.pop("done") == "1"
        return lines
    return read
