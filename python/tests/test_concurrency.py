"""Index calls from several threads and processes: waits let other Python
threads run, results free their snapshots, and a write lock held by another
process's commit waiting for this one ends a write at once."""

import gc
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import engine_calls
import kest
import other_process
from kest import _kest

JOIN_TIMEOUT = 60


def run_threads(*targets):
    errors = []

    def wrap(target):
        def body():
            try:
                target()
            except BaseException as error:  # reported by the joining thread
                errors.append(error)
        return body

    threads = [threading.Thread(target=wrap(t), daemon=True) for t in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(JOIN_TIMEOUT)
    assert not any(thread.is_alive() for thread in threads), "deadlock: a thread never finished"
    assert not errors, errors


@pytest.mark.skipif(engine_calls.needs_hooks, reason="needs a test-hooks build")
def test_write_waits_for_another_threads_transaction_without_freezing_it(index):
    entered = threading.Event()
    order = []
    inside, at_gate = engine_calls.counts()

    def transaction_owner():
        with index.transaction() as txn:
            txn.add({"_id": "in-txn"})
            entered.set()
            # Seen only if the writer waits at the gate with the interpreter
            # lock released; the transaction then ends while it waits.
            engine_calls.wait_for(inside + 1, at_gate + 1)
            order.append("txn")

    def writer():
        entered.wait(JOIN_TIMEOUT)
        index.add({"_id": "plain"})
        order.append("add")

    run_threads(transaction_owner, writer)
    assert order == ["txn", "add"]
    assert index.get("in-txn") is not None and index.get("plain") is not None


def test_transactions_of_two_threads_run_one_after_the_other(index):
    def owner(name):
        def body():
            for i in range(5):
                with index.transaction() as txn:
                    txn.add({"_id": f"{name}{i}a"})
                    time.sleep(0.001)
                    txn.add({"_id": f"{name}{i}b"})
        return body

    run_threads(owner("x"), owner("y"), lambda: [index.add({}) for _ in range(5)])
    assert index.count({"match_all": {}}) == 25


def test_searches_keep_running_while_a_transaction_is_open(index):
    index.add({"_id": "a", "title": "hello"})
    with index.transaction() as txn:
        txn.add({"_id": "b", "title": "hello"})
        seen = []
        run_threads(lambda: seen.append(len(index.search({"match": {"title": "hello"}}).hits)))
        assert seen == [1]


def live_results_objects():
    return sum(type(o) in (_kest.SearchResults, _kest.SearchHit) for o in gc.get_objects())


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_dropped_results_are_freed_with_their_engine_state(path):
    index = _kest.Index.create(path)
    index.bulk([{"_id": str(i), "title": "word " * 200 + str(i)} for i in range(300)])
    query = {"query": {"match": {"title": "word"}}, "size": 50}

    def search_and_read(rounds, write_between):
        for i in range(rounds):
            if write_between:
                # Moves the commit counter: the next search builds a new snapshot.
                index.add({"_id": f"x{i}", "title": "word"})
            results = index.search(query)
            for hit in results.hits:
                hit.source
            del results, hit

    search_and_read(100, write_between=False)
    gc.collect()
    before = rss_bytes()
    search_and_read(1_000, write_between=False)
    search_and_read(30, write_between=True)
    # Freed by reference counting alone: results and hits form no cycle.
    assert live_results_objects() == 0
    growth = rss_bytes() - before
    # AddressSanitizer holds freed memory back in quarantine.
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert growth < 16 << 20, f"memory grew by {growth} bytes"


def start_python(code):
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(kest.__file__))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


@pytest.mark.skipif(engine_calls.needs_hooks, reason="needs a test-hooks build")
def test_commit_waiting_for_another_process_to_close_the_file_lets_threads_run(path):
    index = _kest.Index.create(path)
    reader = start_python(
        f"""
        import select
        import sys
        import kest
        index = kest.Index.open({path!r})
        print("open", flush=True)
        # Keeps the file open until told to go; a time limit turns a frozen
        # test process into a failure rather than a hang.
        select.select([sys.stdin], [], [], 30)
        """
    )
    try:
        assert reader.stdout.readline().strip() == "open", reader.stderr.read()
        done = threading.Event()
        inside, _ = engine_calls.counts()
        writer = threading.Thread(target=lambda: (index.add({"_id": "a"}), done.set()),
                                  daemon=True)
        writer.start()
        # The commit waits for the other process to close the file; meanwhile
        # this thread keeps running Python code, which sees the write inside
        # its call.
        engine_calls.wait_for(inside + 1)
        assert not done.is_set()
    finally:
        reader.communicate(input="", timeout=JOIN_TIMEOUT)
    writer.join(JOIN_TIMEOUT)
    assert done.is_set() and index.get("a") is not None


def add_in_transaction(index, doc):
    # A function of its own, so that no transaction object (which keeps the
    # index open) outlives the call.
    with index.transaction() as txn:
        txn.add(doc)


WAITED_ON = "another process waits for this one to close the index file"


def test_write_while_another_processs_commit_waits_for_this_one_fails_at_once(path):
    """The other process's commit holds the write lock until this process has
    closed the file, so a write here that waited for that lock would wait,
    in effect, for itself. Every kind of write fails at once instead, saying
    what to do, and the other commit goes on once this process let go."""
    index = _kest.Index.create(path)
    index.add({"_id": "victim", "title": "x"})
    index.add({"_id": "second", "title": "y"})
    holder = other_process.hold_write_lock(path)
    refused = f"I/O error: {WAITED_ON}: its commit holds the write lock "
    try:
        writes = [
            (RuntimeError, lambda: index.add({"_id": "late"})),
            (RuntimeError, lambda: index.bulk([{}])),
            (ValueError, lambda: index.delete("victim")),
            (ValueError, lambda: index.update("victim", {"title": "y"})),
            (ValueError, lambda: index.delete_by_query({"match_all": {}})),
            (RuntimeError, lambda: add_in_transaction(index, {"_id": "in-txn"})),
            (RuntimeError, lambda: index.admin.force_merge(1)),
        ]
        for error, write in writes:
            started = time.monotonic()
            with pytest.raises(error) as info:
                write()
            assert time.monotonic() - started < 1  # the write timeout is 5 s
            assert str(info.value) == (
                refused + "until this process has closed the file; drop this process's handles "
                "of the file, then retry")
        # Reads need no lock.
        assert index.get("victim") is not None
        assert index.count({"match_all": {}}) == 2
    finally:
        del index
        gc.collect()
        out = other_process.finish_holder(holder)
    assert out.split() == ["committed"]
    reopened = _kest.Index.open(path)
    assert reopened.get("from-other-process") is not None
    assert reopened.get("late") is None and reopened.get("in-txn") is None
    assert reopened.count({"match_all": {}}) == 3
