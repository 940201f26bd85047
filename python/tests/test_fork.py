"""A process forked while other threads are inside kest: the child never
hangs, an Index it inherited answers as one it opened itself would (taking
the child's own file locks first), new handles in the child read and write,
and the parent goes on as before."""

import gc
import multiprocessing
import os
import pickle
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import kest

CHILD_TIMEOUT = 60
OPENED_BEFORE_FORK = "index opened before fork: open it again in this process"
KEPT_OPEN = "another process has the index open"

MAPPING = {
    "properties": {
        "title": {"type": "text"},
        "tag": {"type": "keyword"},
        "n": {"type": "long"},
    }
}
SEGMENTS = 4
PER_SEGMENT = 30
TOTAL = SEGMENTS * PER_SEGMENT


def doc(segment, i):
    return {"_id": f"d{segment}-{i}", "title": f"common word{i % 7}", "tag": f"t{i % 3}",
            "n": segment * 1000 + i}


@pytest.fixture
def filled(path):
    """An index of several segments."""
    index = kest.Index.create(path, mapping=MAPPING)
    for segment in range(SEGMENTS):
        index.bulk([doc(segment, i) for i in range(PER_SEGMENT)])
    return index


def fork_child(body):
    """Forks; the child runs body() and exits. Returns (pid, pipe end) for
    join_child."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            outcome = ("ok", body())
        except BaseException as error:  # reported to the parent
            outcome = ("raised", f"{type(error).__name__}: {error}")
        try:
            os.write(write_end, pickle.dumps(outcome))
        finally:
            os._exit(0)
    os.close(write_end)
    return pid, read_end


def join_child(pid, read_end):
    """What the child's body returned; fails when it raised, crashed or did
    not finish within CHILD_TIMEOUT (it is killed then)."""
    data = b""
    deadline = time.monotonic() + CHILD_TIMEOUT
    try:
        while True:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([read_end], [], [], max(left, 0))
            if not ready:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                pytest.fail("the forked child hung")
            chunk = os.read(read_end, 65536)
            if not chunk:
                break
            data += chunk
    finally:
        os.close(read_end)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, f"child ended with status {status}"
    assert data, "the child died before reporting"
    kind, value = pickle.loads(data)
    assert kind == "ok", value
    return value


def in_child(body):
    return join_child(*fork_child(body))


class Busy:
    """Threads running their target in a loop until the block ends; their
    first error fails the test."""

    def __init__(self, *targets):
        self.targets = targets
        self.stop = threading.Event()
        self.errors = []
        self.rounds = 0

    def __enter__(self):
        def loop(target):
            try:
                while not self.stop.is_set():
                    target()
                    self.rounds += 1
            except BaseException as error:  # reported by __exit__
                self.errors.append(error)

        self.threads = [threading.Thread(target=loop, args=(t,), daemon=True)
                        for t in self.targets]
        for thread in self.threads:
            thread.start()
        # Every thread inside kest at least once before the first fork.
        deadline = time.monotonic() + CHILD_TIMEOUT
        while self.rounds < len(self.threads) and time.monotonic() < deadline:
            time.sleep(0.001)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for thread in self.threads:
            thread.join(CHILD_TIMEOUT)
        assert not any(t.is_alive() for t in self.threads), "a parent thread never finished"
        assert not self.errors, self.errors


def read_all(index):
    """Every document by search, with its source, checked whole."""
    hits = index.search({"query": {"match": {"title": "common"}}, "size": 10000}).hits
    sources = {hit.id: hit.source for hit in hits}
    for doc_id, source in sources.items():
        segment, i = (int(part) for part in doc_id[1:].split("-"))
        assert source == doc(segment, i)
    return sources


def searcher(index):
    def search():
        assert index.count({"match": {"title": "common"}}) >= TOTAL
        index.search({"query": {"match": {"title": "word3"}}, "size": 5}).hits[0].source
    return search


def test_children_of_searching_threads_use_inherited_and_new_handles(filled, path, tmp_path):
    def child():
        inherited = len(read_all(filled))
        fresh = kest.Index.open(path)
        other = kest.Index.create(str(tmp_path / f"child-{os.getpid()}.kest"), mapping=MAPPING)
        other.bulk([doc(9, i) for i in range(20)])
        other.add(doc(9, 20))
        return (inherited, fresh.count({"match_all": {}}), filled.get("d2-5")["_source"]["n"],
                len(read_all(other)))

    def open_and_close():
        assert kest.Index.open(path).count({"match_all": {}}) == TOTAL

    with Busy(*[searcher(filled)] * 3, open_and_close):
        for _ in range(12):
            assert in_child(child) == (TOTAL, TOTAL, 2005, 21)
    assert len(read_all(filled)) == TOTAL


def test_children_of_a_writing_thread_see_whole_commits(filled):
    batch = 5
    added = []

    def write():
        n = len(added) * batch
        filled.bulk([doc(7, n + i) for i in range(batch)])
        added.append(n)

    def child():
        sources = read_all(filled)
        return len(sources)

    with Busy(write, searcher(filled)):
        for _ in range(8):
            before = filled.count({"match_all": {}})
            seen = in_child(child)
            assert seen >= before and (seen - TOTAL) % batch == 0
    assert len(read_all(filled)) == TOTAL + batch * len(added)


def test_child_of_a_thread_holding_a_transaction(filled, tmp_path):
    entered = threading.Event()
    release = threading.Event()

    def hold():
        with filled.transaction() as txn:
            txn.add(doc(8, 0))
            entered.set()
            release.wait(CHILD_TIMEOUT)

    def child():
        other = kest.Index.create(str(tmp_path / "child.kest"), mapping=MAPPING)
        with other.transaction() as txn:
            txn.add(doc(8, 1))
        return filled.count({"match_all": {}}), filled.get("d8-0"), other.get("d8-1") is not None

    holder = threading.Thread(target=hold, daemon=True)
    holder.start()
    assert entered.wait(CHILD_TIMEOUT)
    with Busy(searcher(filled)):
        assert in_child(child) == (TOTAL, None, True)
    release.set()
    holder.join(CHILD_TIMEOUT)
    assert filled.get("d8-0") is not None


def test_transaction_begun_before_fork_is_refused_in_the_child(filled):
    def child():
        with pytest.raises(RuntimeError, match="transaction begun before fork"):
            txn.add(doc(8, 1))
        with pytest.raises(RuntimeError, match="transaction begun before fork"):
            txn.add(doc(8, 1))
        with pytest.raises(RuntimeError, match="transaction begun before fork"):
            txn.__exit__(None, None, None)
        return filled.count({"match_all": {}})

    with filled.transaction() as txn:
        txn.add(doc(8, 0))
        assert in_child(child) == TOTAL
    assert filled.get("d8-0") is not None and filled.get("d8-1") is None


def test_inherited_handle_holds_the_childs_own_lock(path):
    """Once the child has read through its inherited handle, the parent's
    commits wait for it as for any other process; the handle keeps the write
    timeout set before the fork."""
    index = kest.Index.create(path, mapping=MAPPING, write_timeout=0.2)
    index.add(doc(0, 0))
    read_r, read_w = os.pipe()
    tried_r, tried_w = os.pipe()

    def child():
        assert index.count({"match_all": {}}) == 1
        os.write(read_w, b"x")
        os.read(tried_r, 1)
        started = time.monotonic()
        with pytest.raises(RuntimeError, match=KEPT_OPEN):
            index.add(doc(0, 1))  # the parent holds the file open
        return time.monotonic() - started

    pid, pipe = fork_child(child)
    os.close(read_w)
    os.close(tried_r)
    try:
        assert select.select([read_r], [], [], CHILD_TIMEOUT)[0], "the child never read"
        with pytest.raises(RuntimeError, match=KEPT_OPEN):
            index.add({"_id": "probe"})
    finally:
        os.write(tried_w, b"x")
        os.close(tried_w)
        os.close(read_r)
    assert join_child(pid, pipe) < 3
    index.add(doc(0, 2))
    assert sorted(read_all(index)) == ["d0-0", "d0-2"]


def test_inherited_handle_writes_once_the_parent_closed(path):
    index = kest.Index.create(path, mapping=MAPPING)
    index.bulk([doc(0, i) for i in range(3)])
    closed_r, closed_w = os.pipe()

    def child():
        os.read(closed_r, 1)
        index.add(doc(0, 3))
        index.delete("d0-0")
        return sorted(read_all(index))

    pid, pipe = fork_child(child)
    os.close(closed_r)
    del index
    gc.collect()
    os.write(closed_w, b"x")
    os.close(closed_w)
    assert join_child(pid, pipe) == ["d0-1", "d0-2", "d0-3"]
    assert sorted(read_all(kest.Index.open(path))) == ["d0-1", "d0-2", "d0-3"]


def test_two_inherited_handles_of_one_file_write_in_turn(path):
    # Opened again in the child, they share the child's writer of the file:
    # neither waits for a lock the other holds, nor undoes the other's work.
    first = kest.Index.create(path, mapping=MAPPING)
    second = kest.Index.open(path)
    first.bulk([doc(0, i) for i in range(3)])
    closed_r, closed_w = os.pipe()

    def child():
        os.read(closed_r, 1)
        first.set_write_timeout(0.5)
        second.set_write_timeout(0.5)
        first.add(dict(doc(0, 3), n=0))
        assert second.update("d0-3", {"n": 3})  # back to what read_all checks
        second.delete("d0-0")
        first.admin.force_merge(1)
        return sorted(read_all(first)), sorted(read_all(second))

    pid, pipe = fork_child(child)
    os.close(closed_r)
    del first, second
    gc.collect()
    os.write(closed_w, b"x")
    os.close(closed_w)
    expected = ["d0-1", "d0-2", "d0-3"]
    assert join_child(pid, pipe) == (expected, expected)
    assert sorted(read_all(kest.Index.open(path))) == expected


def test_grandchild_uses_the_index_inherited_twice(filled):
    def grandchild():
        return filled.count({"match_all": {}})

    def child():
        first = filled.count({"match": {"tag": "t1"}})
        return first, in_child(grandchild)

    with Busy(searcher(filled)):
        assert in_child(child) == (TOTAL // 3, TOTAL)


def test_results_from_before_the_fork_answer_or_refuse(filled):
    results = filled.search({"query": {"match": {"title": "common"}}, "size": 10000})

    def child():
        outcomes = set()
        for hit in results.hits:
            try:
                segment, i = (int(part) for part in hit.id[1:].split("-"))
                assert hit.source["n"] == doc(segment, i)["n"]
                outcomes.add("answered")
            except ValueError as error:
                assert OPENED_BEFORE_FORK in str(error)
                outcomes.add("refused")
        return outcomes

    assert in_child(child) <= {"answered", "refused"}
    assert len(read_all(filled)) == TOTAL


SHARED = {}


def count_tag(tag):
    return SHARED["index"].count({"term": {"tag": tag}})


def test_multiprocessing_fork_pool_over_a_global_index(filled):
    SHARED["index"] = filled
    try:
        with Busy(*[searcher(filled)] * 3):
            with multiprocessing.get_context("fork").Pool(3) as pool:
                counts = pool.map_async(count_tag, ["t0", "t1", "t2"] * 4).get(CHILD_TIMEOUT)
        assert counts == [TOTAL // 3] * 12
    finally:
        SHARED.clear()


def test_children_that_exit_normally_end(tmp_path):
    """Children that run parallel work (a segment build, searches) and then
    leave through the interpreter's normal exit, which runs the engine's
    static destructors, while the parent's threads write and search."""
    script = textwrap.dedent(
        f"""
        import os, signal, sys, threading, time
        import kest

        words = "alpha beta gamma delta epsilon zeta eta theta iota kappa".split()
        def docs(base, k):
            return [{{"title": " ".join(words[(base + i + j) % 10] for j in range(30))}}
                    for i in range(k)]

        index = kest.Index.create({str(tmp_path / "parent.kest")!r},
                                  mapping={{"properties": {{"title": {{"type": "text"}}}}}})
        index.bulk(docs(0, 1000))
        stop = threading.Event()
        def write():
            n = 1000
            while not stop.is_set():
                index.bulk(docs(n, 200))
                n += 200
        def search():
            while not stop.is_set():
                index.search({{"query": {{"match": {{"title": "alpha"}}}}}}).hits
        threads = [threading.Thread(target=t) for t in (write, search, search)]
        for t in threads:
            t.start()
        time.sleep(0.3)
        hung = failed = 0
        for k in range(4):
            pid = os.fork()
            if pid == 0:
                assert index.search({{"query": {{"match": {{"title": "beta"}}}}}}).hits
                own = kest.Index.create({str(tmp_path)!r} + f"/child-{{k}}.kest")
                own.bulk(docs(0, 2000))
                assert own.count({{"match": {{"title": "gamma"}}}}) == 2000
                sys.exit(0)
            deadline = time.monotonic() + {CHILD_TIMEOUT}
            while (ended := os.waitpid(pid, os.WNOHANG)) == (0, 0):
                if time.monotonic() > deadline:
                    hung += 1
                    os.kill(pid, signal.SIGKILL)
                    ended = os.waitpid(pid, 0)
                    break
                time.sleep(0.01)
            failed += os.waitstatus_to_exitcode(ended[1]) != 0
        stop.set()
        for t in threads:
            t.join()
        print("hung", hung, "failed", failed)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=CHILD_TIMEOUT * 5)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "hung 0 failed 0", done.stderr
