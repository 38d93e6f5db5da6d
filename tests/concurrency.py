"""Probing an object from the test's thread while a call on it runs in another.

A probe proves something only when it runs while the call holds the object,
and that has to hold on a machine whose every core is busy, where a short
call may well end before the probing thread is scheduled at all. So nothing
here is left to timing:

- `holding` is a call that raises RuntimeError exactly while the call holds
  the object and never lets the interpreter lock go. A probe's outcome counts
  only when `holding` raises both before and after it: the call takes the
  object once, so it held it all through the probe.
- While the probing thread waits for the call to take the object, the switch
  interval is tiny: the probing thread has asked for the interpreter lock by
  the time the call lets it go to work without it, and the interpreter then
  hands the lock over before the call goes on. Once the probing thread holds
  it, the interval is long, so the call, its work done, waits for the lock
  rather than taking the object back at once.
- A probe that still missed the call (its thread descheduled for the whole
  of it) is tried again in a repeated call, which the caller may make
  longer, up to a fixed number of attempts.
"""

import gc
import sys
import threading

ATTEMPTS = 20
# Seconds: the interval while waiting for the call to take the object, and
# while probing it.
HANDOVER, PROBING = 1e-6, 0.1


def race(busy, probes, holding, attempts=ATTEMPTS):
    """Runs `busy(attempt)` in a thread, again until every probe has run once
    while it held the object (at most `attempts` runs, numbered from 0, so
    that a caller can make a later run longer); `holding()` raises
    RuntimeError exactly while it does. Returns, per probe, what it gave then:
    the text of the RuntimeError it raised, or None when it returned. An
    exception of `busy` is raised here."""
    def held():
        try:
            holding()
        except RuntimeError:
            return True
        return False

    outcomes = {}
    interval, collecting = sys.getswitchinterval(), gc.isenabled()
    # A collection could run a finalizer inside a probe, and Python code there
    # may hand the lock to the call while the probe holds the object.
    gc.disable()
    try:
        for attempt in range(attempts):
            failure = []

            def run():
                try:
                    busy(attempt)
                except BaseException as e:  # raised in the test's thread below
                    failure.append(e)

            sys.setswitchinterval(HANDOVER)
            t = threading.Thread(target=run)
            t.start()
            while t.is_alive() and len(outcomes) < len(probes):
                if not held():
                    continue
                sys.setswitchinterval(PROBING)
                for i, probe in enumerate(probes):
                    if i in outcomes:
                        continue
                    try:
                        probe()
                        outcome = None
                    except RuntimeError as e:
                        outcome = str(e)
                    if not held():
                        break
                    outcomes[i] = outcome
                sys.setswitchinterval(HANDOVER)
            t.join()
            if failure:
                raise failure[0]
            if len(outcomes) == len(probes):
                break
    finally:
        sys.setswitchinterval(interval)
        if collecting:
            gc.enable()
    missed = [i for i in range(len(probes)) if i not in outcomes]
    assert not missed, f"probes {missed} never ran while the call held the object, in {attempts} calls"
    return [outcomes[i] for i in range(len(probes))]
