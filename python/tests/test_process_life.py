"""A program that exits while its daemon threads are inside kest calls: the
interpreter ends such threads when they ask for its lock back, and the
process must still exit with status 0 and leave its index whole, without
waiting in turn for every write queued behind one that waits for another
process. Queued so, a write fails within its own write timeout."""

import json
import os
import subprocess
import sys
import time
import warnings

import pytest

import kest
import other_process
from kest import _kest

SEED_DOCS = 500
BATCH = 20
RUNS = 4
CHILD_TIMEOUT = 60

pytestmark = pytest.mark.skipif(not hasattr(_kest, "_test_engine_calls"),
                                reason="needs a test-hooks build")

# Runs in a child interpreter: starts daemon threads that call `case` in a
# loop, waits until every one of them is inside a call (or, for the gate
# cases, waiting at the transaction gate), then leaves the main thread,
# ending the interpreter.
CHILD = """
import os
import sys
import threading
import time
import warnings

from kest import _kest

path, case = sys.argv[1], sys.argv[2]
thread_count, batch_size = int(sys.argv[3]), int(sys.argv[4])
fork = case.endswith("-fork")
case = case.removesuffix("-fork")
index = _kest.Index.open(path)


def search(n):
    index.search({"query": {"term": {"tag": "a"}}, "size": 10})


def count(n):
    index.count({"match": {"title": "w7"}})


def get(n):
    index.get(str(n % 500))


def bulk(n):
    batch = f"{threading.get_ident()}-{n}"
    index.bulk([{"batch": batch, "title": f"w{i}"} for i in range(batch_size)])


CALLS = {"search": search, "count": count, "get": get, "bulk": bulk}
running = threading.Semaphore(0)


# Waits until `inside` threads are in kest calls with the interpreter lock
# released, `at_gate` of them waiting at a transaction gate.
def wait_for_engine_calls(inside, at_gate):
    deadline = time.monotonic() + 30
    while True:
        released, blocked = _kest._test_engine_calls()
        if released >= inside and blocked >= at_gate:
            return
        assert time.monotonic() < deadline, f"{released} threads in calls, {blocked} at the gate"
        time.sleep(0.0005)


def loop(call):
    n = 0
    while True:
        call(n)
        if n == 0:
            running.release()
        n += 1


def enter(n):
    with index.transaction() as txn:
        txn.add({"batch": f"{threading.get_ident()}-{n}"})


def add(n):
    index.add({"batch": f"{threading.get_ident()}-{n}"})


if case.startswith("gate"):
    # A transaction is held when the main thread exits, and the daemon
    # threads wait at the gate for it, one half entering transactions of
    # their own and the other adding through the index. Held by the main
    # thread, it is freed at exit, which opens the gate while the interpreter
    # is going away; held by a daemon thread, it never ends.
    entered = threading.Event()

    def hold():
        with index.transaction() as txn:
            txn.add({"_id": "held", "batch": "held"})
            entered.set()
            while True:
                time.sleep(0.01)

    if case == "gate-main":
        held = index.transaction()
        held.__enter__()
        held.add({"_id": "held", "batch": "held"})
    else:
        threading.Thread(target=hold, daemon=True).start()
        assert entered.wait(timeout=30), "the holding thread never entered its transaction"
    for i in range(thread_count):
        threading.Thread(target=loop, args=(enter if i % 2 else add,), daemon=True).start()
    wait_for_engine_calls(thread_count, thread_count)
else:
    for _ in range(thread_count):
        threading.Thread(target=loop, args=(CALLS[case],), daemon=True).start()
    for _ in range(thread_count):
        assert running.acquire(timeout=30), "a daemon thread never finished a call"
    wait_for_engine_calls(thread_count, 0)
    if fork:
        # The forked process has only this thread; the calls in flight in
        # the others belong to the parent and must not hold its exit. (Newer
        # interpreters warn about forking with threads running.)
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
        if pid == 0:
            sys.exit(0)
        deadline = time.monotonic() + 30
        while (ended := os.waitpid(pid, os.WNOHANG)) == (0, 0):
            assert time.monotonic() < deadline, "the forked process did not exit"
            time.sleep(0.01)
        assert os.waitstatus_to_exitcode(ended[1]) == 0
"""


def run_child(path, case, thread_count):
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(kest.__file__))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    return subprocess.run(
        [sys.executable, "-c", CHILD, path, case, str(thread_count), str(BATCH)],
        env=env, capture_output=True, text=True, timeout=CHILD_TIMEOUT)


def assert_whole(path):
    with warnings.catch_warnings():
        # A damaged last commit would open with a warning and the one before.
        warnings.simplefilter("error")
        index = _kest.Index.open(path)
    assert index.count({"exists": {"field": "tag"}}) == SEED_DOCS
    assert index.get("0")["_source"]["title"] == "w0"
    # Each bulk call committed all of its documents or none of them.
    written = index.search({"size": 0, "query": {"exists": {"field": "batch"}},
                            "aggs": {"batches": {"terms": {"field": "batch", "size": 100000}}}})
    sizes = {bucket["doc_count"] for bucket in written.aggregations["batches"]["buckets"]}
    assert sizes <= {1, BATCH}
    # The transaction held at exit committed nothing, and nothing holds the
    # write lock any more.
    assert index.get("held") is None
    index.add({"_id": "after", "title": "after"})
    assert index.search({"query": {"term": {"_id": "after"}}}).hits[0].id == "after"


CASES = [
    # (case, daemon threads)
    ("search", 6),
    ("search", 1),
    ("count", 4),
    ("get", 4),
    ("bulk", 4),
    ("gate-main", 4),
    ("gate-daemon", 4),
    ("search-fork", 4),
]


@pytest.mark.parametrize("case, thread_count", CASES,
                         ids=[f"{case}-{threads}" for case, threads in CASES])
def test_exit_with_daemon_threads_inside_calls_is_clean(tmp_path, case, thread_count):
    path = str(tmp_path / "life.kest")
    index = _kest.Index.create(path, mapping={"properties": {
        "title": {"type": "text"}, "tag": {"type": "keyword"}, "batch": {"type": "keyword"}}})
    index.bulk([{"_id": str(i), "title": f"w{i % 50}", "tag": "ab"[i % 2]}
                for i in range(SEED_DOCS)])
    del index
    for run in range(RUNS):
        child = run_child(path, case, thread_count)
        assert (child.returncode, child.stderr) == (0, ""), f"run {run}"
        assert_whole(path)


# ---------------------------------------------------------------------------
# Writes waiting at exit, and writes queued behind a wait for another process

# Runs in a child interpreter beside a process that keeps the index open, so
# that every commit here waits for it. Daemon threads write in a loop, each
# write failing after the write timeout; once the parent saw a commit wait
# and says so, the main thread ends.
WAITING_AT_EXIT = """
import sys, threading
from kest import _kest

path, threads, timeout = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
index = _kest.Index.open(path, write_timeout=timeout)


def write():
    n = 0
    while True:
        try:
            index.add({"batch": f"{threading.get_ident()}-{n}"})
        except RuntimeError:
            pass
        n += 1


for _ in range(threads):
    threading.Thread(target=write, daemon=True).start()
print("writing", flush=True)
sys.stdin.readline()
"""

# One daemon thread's commit waits for the other process, holding the turn
# at the writer; other daemon threads queue behind it. Once they are all
# inside their calls, the main thread ends; the exit says when it starts
# refusing queued writes.
QUEUED_AT_EXIT = """
import sys, threading, time
from kest import _kest

path, queued = sys.argv[1], int(sys.argv[2])
index = _kest.Index.open(path, write_timeout=60)
threading.Thread(target=lambda: index.add({"_id": "held"}), daemon=True).start()
print("holding", flush=True)
sys.stdin.readline()  # the parent saw the commit wait
other = _kest.Index.open(path, write_timeout=60)
for i in range(queued):
    threading.Thread(target=lambda i=i: other.add({"_id": f"queued-{i}"}), daemon=True).start()
deadline = time.monotonic() + 60
while _kest._test_engine_calls()[0] < queued + 1:
    assert time.monotonic() < deadline, "the writes never got inside their calls"
    time.sleep(0.001)
_kest._test_report_write_refusal()
print("queued", flush=True)
sys.stdin.readline()
"""


def start_child(code, *args):
    return subprocess.Popen([sys.executable, "-c", code, *map(str, args)],
                            env=other_process.kest_env(), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def exit_after(child):
    """Ends the child's main thread; the seconds until the process is gone."""
    started = time.monotonic()
    try:
        out, err = child.communicate(input="\n", timeout=CHILD_TIMEOUT)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        raise
    assert (child.returncode, err) == (0, ""), out
    return time.monotonic() - started


def new_file(tmp_path):
    path = str(tmp_path / "waits.kest")
    _kest.Index.create(path).add({"_id": "seed"})
    return path


def test_exit_waits_one_write_timeout_for_writes_waiting_on_another_process(tmp_path):
    """Six threads write while another process keeps the file open: each
    write waits for it up to the write timeout, the ones queued behind the
    first as well, so the exit waits about one write timeout (in turn, it
    would wait six)."""
    path = new_file(tmp_path)
    timeout = 1.0
    keeper = other_process.keep_file_open(path)
    try:
        child = start_child(WAITING_AT_EXIT, path, 6, timeout)
        assert other_process.read_line(child) == "writing"
        assert other_process.committing_process(path) == child.pid
        assert exit_after(child) < timeout + 2.5
    finally:
        keeper.communicate(input="", timeout=CHILD_TIMEOUT)
    assert _kest.Index.open(path).count({"exists": {"field": "batch"}}) == 0


def test_exit_refuses_writes_queued_behind_the_one_under_way(tmp_path):
    """The write under way goes on while the process exits, and commits once
    the other process closed the file; the writes queued behind it are
    refused rather than run one after the other."""
    path = new_file(tmp_path)
    keeper = other_process.keep_file_open(path)
    child = start_child(QUEUED_AT_EXIT, path, 4)
    try:
        assert other_process.read_line(child) == "holding"
        assert other_process.committing_process(path) == child.pid
        child.stdin.write("\n")
        child.stdin.flush()
        assert other_process.read_line(child) == "queued"
        child.stdin.write("\n")  # the main thread ends
        child.stdin.flush()
        assert other_process.read_line(child) == "refused"
    finally:
        keeper.communicate(input="", timeout=CHILD_TIMEOUT)
    out, err = child.communicate(timeout=CHILD_TIMEOUT)
    assert (child.returncode, out, err) == (0, "", "")
    assert sorted(hit.id for hit in _kest.Index.open(path).search({"size": 10}).hits) == [
        "held", "seed"]


# A write through a second handle, with a short time limit, queued behind a
# write of this process whose commit waits for another process with a long
# one. Prints how long the queued write took and how it failed; then, once
# the other process closed the file, whether the first write committed.
QUEUED_BEHIND_A_WAIT = """
import json, sys, threading, time
from kest import _kest

path = sys.argv[1]
index = _kest.Index.open(path, write_timeout=20)
first = threading.Thread(target=lambda: index.add({"_id": "first"}))
first.start()
print("writing", flush=True)
sys.stdin.readline()  # the parent saw the commit wait
second = _kest.Index.open(path)
started = time.monotonic()
try:
    second.add({"_id": "second"}, write_timeout=0.2)
    error = None
except RuntimeError as e:
    error = str(e)
print(json.dumps([time.monotonic() - started, error]), flush=True)
sys.stdin.readline()  # the other process closed the file
first.join(60)
print("still waiting" if first.is_alive() else "committed", flush=True)
"""


def test_a_queued_write_fails_within_its_own_write_timeout(tmp_path):
    path = new_file(tmp_path)
    keeper = other_process.keep_file_open(path)
    child = start_child(QUEUED_BEHIND_A_WAIT, path)
    try:
        assert other_process.read_line(child) == "writing"
        assert other_process.committing_process(path) == child.pid
        child.stdin.write("\n")
        child.stdin.flush()
        took, error = json.loads(other_process.read_line(child))
        assert error == (
            "I/O error: another process has the index open: the write waited 0.2 s (the write "
            "timeout) behind a commit of this process that waits for it to close the index file; "
            "nothing was written (a handle opened before a fork and kept on the other side of it "
            "counts as another process)")
        assert took < 2
    finally:
        keeper.communicate(input="", timeout=CHILD_TIMEOUT)
    out, err = child.communicate(input="\n", timeout=CHILD_TIMEOUT)
    assert (child.returncode, out.split(), err) == (0, ["committed"], "")
    assert sorted(hit.id for hit in _kest.Index.open(path).search({"size": 10}).hits) == [
        "first", "seed"]
