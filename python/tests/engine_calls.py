"""Waiting until threads of this process are inside kest calls, by the
engine's own counts (a test-hooks build), rather than for a time that a slow
machine may overrun."""

import time

from kest import _kest

TIMEOUT = 30

needs_hooks = not hasattr(_kest, "_test_engine_calls")


def counts():
    """(threads inside kest calls with the interpreter lock released, how
    many of them wait at a transaction gate)."""
    return _kest._test_engine_calls()


def wait_for(inside, at_gate=0):
    """Returns once at least `inside` threads are inside kest calls with the
    interpreter lock released and `at_gate` of them wait at a transaction
    gate; fails after TIMEOUT seconds."""
    deadline = time.monotonic() + TIMEOUT
    while True:
        released, blocked = counts()
        if released >= inside and blocked >= at_gate:
            return
        assert time.monotonic() < deadline, f"{released} threads in calls, {blocked} at the gate"
        time.sleep(0.0005)
