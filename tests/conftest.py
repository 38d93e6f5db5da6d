"""Shared fixtures: C++ driver programs built against the core library.

Some behaviour of the core (task builders that abort, the parallel loop, the
number format) is only reachable from C++. `core_program` builds the static
core library once per session with CMake (incrementally, in build/core-tests)
and links a driver source against it.
"""
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]


@pytest.fixture(scope="session")
def core_library():
    tools = [shutil.which(t) for t in ("g++", "cmake", "ninja")]
    if None in tools:
        pytest.skip("needs g++, cmake and ninja to build the core library")
    build = ROOT / "build" / "core-tests"
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    f"-DPython_EXECUTABLE={sys.executable}"], check=True, capture_output=True)
    subprocess.run(["ninja", "-C", str(build), "orvex_ml"], check=True, capture_output=True)
    return build / "liborvex_ml.a"


@pytest.fixture(scope="session")
def core_program(core_library, tmp_path_factory):
    built = {}

    def build(source):
        source = pathlib.Path(source)
        if source not in built:
            exe = tmp_path_factory.mktemp("drivers") / source.stem
            subprocess.run(["g++", "-std=c++20", "-O1", "-fopenmp", "-ffp-contract=off", f"-I{ROOT / 'src'}",
                            "-I/usr/include/eigen3", str(source), str(core_library), "-o", str(exe)], check=True)
            built[source] = exe

        def run(*args):
            out = subprocess.run([str(built[source]), *map(str, args)], check=True, capture_output=True, text=True)
            return out.stdout.splitlines()
        return run
    return build
