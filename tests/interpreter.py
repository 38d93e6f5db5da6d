"""Running a script in a fresh interpreter that imports the same module as
the tests, optionally under a given OpenMP thread count."""

import os
import subprocess
import sys


def run_python(script, *args, threads=None, timeout=None):
    """What `script` (run with `args` as sys.argv[1:]) prints; fails the
    test if it exits with an error, or, given a `timeout` in seconds, if it
    is still running then (showing what it printed so far)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    try:
        run = subprocess.run([sys.executable, "-c", script, *map(str, args)], env=env, capture_output=True,
                             text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        printed = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
        raise AssertionError(f"the script still ran after {timeout} s; it had printed:\n{printed}") from None
    assert run.returncode == 0, f"the script exited with {run.returncode}:\n{run.stdout}{run.stderr}"
    return run.stdout


def outputs_by_thread_count(script, *args, counts=("1", "4")):
    """What `script` prints under each OMP_NUM_THREADS of `counts`."""
    return [run_python(script, *args, threads=threads).strip() for threads in counts]
