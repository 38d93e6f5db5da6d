"""Running a call in a thread while probing the same object from another."""

import threading
import time


def race(busy, probes):
    """Runs `busy` in a thread while calling each probe in turn until it
    ends; returns, per probe, the RuntimeError texts it raised."""
    errors, done = [[] for _ in probes], threading.Event()

    def run():
        try:
            busy()
        finally:
            done.set()

    t = threading.Thread(target=run)
    t.start()
    while not done.is_set():
        for i, probe in enumerate(probes):
            try:
                probe()
            except RuntimeError as e:
                errors[i].append(str(e))
        time.sleep(0.0005)
    t.join()
    return errors
