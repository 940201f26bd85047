"""A process forked while other threads are inside kest: the child never
hangs, an Index it inherited answers as one it opened itself would (taking
the child's own file locks first), new handles in the child read and write,
and the parent goes on as before."""

import gc
import multiprocessing
import os
import pickle
import random
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import kest
import other_process

CHILD_TIMEOUT = 60
OPENED_BEFORE_FORK = "index opened before fork: open it again in this process"
KEPT_OPEN = "another process has the index open"
FORKED_HANDLE = ("(a handle opened before a fork and kept on the other side of it counts as "
                 "another process)")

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


def join_child(pid, read_end, timeout=CHILD_TIMEOUT):
    """What the child's body returned; fails when it raised, crashed or did
    not finish within timeout seconds (it is killed then)."""
    data = b""
    deadline = time.monotonic() + timeout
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


def in_child(body, timeout=CHILD_TIMEOUT):
    return join_child(*fork_child(body), timeout=timeout)


class Busy:
    """Threads running their target in a loop until the block ends. The
    block starts once each thread has finished a round, so every one of them
    has been inside kest before the first fork; their first error fails the
    test."""

    def __init__(self, *targets):
        self.targets = targets
        self.stop = threading.Event()
        self.errors = []

    def __enter__(self):
        def loop(target, went_round):
            try:
                while not self.stop.is_set():
                    target()
                    went_round.set()
            except BaseException as error:  # reported by __exit__
                self.errors.append(error)
                went_round.set()

        self.went_round = [threading.Event() for _ in self.targets]
        self.threads = [threading.Thread(target=loop, args=pair, daemon=True)
                        for pair in zip(self.targets, self.went_round)]
        for thread in self.threads:
            thread.start()
        for event in self.went_round:
            assert event.wait(CHILD_TIMEOUT), "a parent thread never finished a round"
        assert not self.errors, self.errors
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
        with pytest.raises(RuntimeError, match=KEPT_OPEN) as refused:
            index.add(doc(0, 1))  # the parent holds the file open
        # As a preloading server's worker finds it: the message points at
        # the parent's handle from before the fork.
        assert str(refused.value).endswith(FORKED_HANDLE)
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


def test_a_childs_merge_through_an_inherited_handle_keeps_its_scratch_out_of_the_file(tmp_path):
    # The child reopens the file through /proc/self/fd, where no scratch file
    # can be made; the merge must still spool beside the index, not into
    # runs of it that lengthen it for good. Two files of the same documents:
    # one merged by the parent, the other by a child, must grow alike.
    def build(name):
        path = str(tmp_path / name)
        index = kest.Index.create(path, mapping={"properties": {"body": {"type": "text"}}})
        rng = random.Random(5)
        for _ in range(2):  # two segments, merged output past the 1 MiB spool buffer
            index.bulk([{"_id": f"d{rng.randrange(10**9)}",
                         "body": " ".join(f"w{rng.randrange(100000)}" for _ in range(80))}
                        for _ in range(3000)])
        return path, index

    parent_path, parent_index = build("parent.kest")
    child_path, child_index = build("child.kest")
    assert os.path.getsize(parent_path) == os.path.getsize(child_path)
    before = os.path.getsize(parent_path)
    parent_index.admin.force_merge(1)
    parent_growth = os.path.getsize(parent_path) - before
    closed_r, closed_w = os.pipe()

    def child():
        os.read(closed_r, 1)  # the parent let go of the file: blocks are reused as usual
        child_index.admin.force_merge(1)
        return child_index.count({"match_all": {}})

    pid, pipe = fork_child(child)
    os.close(closed_r)
    del child_index
    gc.collect()
    os.write(closed_w, b"x")
    os.close(closed_w)
    assert join_child(pid, pipe) == 6000
    assert os.path.getsize(child_path) - before == parent_growth


def test_a_child_keeps_none_of_the_parents_locks_once_the_parent_is_gone(path):
    """A child shares the parent's descriptors, and the locks belong to the
    descriptor kest opened: a child that never uses the index (a worker, a
    helper started with fork) must not keep the parent's locks once the
    parent is gone, nor let go of them while it lives."""
    index = kest.Index.create(path, mapping=MAPPING, write_timeout=0.3)
    index.add(doc(0, 0))
    parent = other_process.start([
        "import os, select, sys, kest",
        f"index = kest.Index.open({path!r})",
        "assert index.count({'match_all': {}}) == 1",
        "forked_r, forked_w = os.pipe()",
        "if os.fork() == 0:",
        "    del index",  # dropping an inherited handle lets go of nothing
        "    os.write(forked_w, b'x')",
        f"    select.select([sys.stdin], [], [], {CHILD_TIMEOUT})",
        "    os._exit(0)",
        "os.read(forked_r, 1)",
        'print("open", flush=True)',
        f"select.select([sys.stdin], [], [], {CHILD_TIMEOUT})",
    ])
    try:
        with pytest.raises(RuntimeError, match=KEPT_OPEN):
            index.add(doc(0, 1))
        parent.kill()
        parent.wait(CHILD_TIMEOUT)
        index.add(doc(0, 1))  # the child still waits for its stdin to close
    finally:
        parent.kill()
        parent.communicate(input="", timeout=CHILD_TIMEOUT)
    assert sorted(read_all(kest.Index.open(path))) == ["d0-0", "d0-1"]


def test_grandchild_uses_the_index_inherited_twice(filled):
    def grandchild():
        return filled.count({"match_all": {}})

    def child():
        first = filled.count({"match": {"tag": "t1"}})
        return first, in_child(grandchild)

    with Busy(searcher(filled)):
        assert in_child(child) == (TOTAL // 3, TOTAL)


# Enough forks that, without the check at the entry of every read, several
# children meet a lock a parent thread held (about one fork in twenty did).
FORK_ATTEMPTS = 300
ATTEMPT_TIMEOUT = 10


def test_results_from_before_the_fork_refuse_while_parent_threads_read(filled, path):
    """At each fork, parent threads are inside lazy reads (get, with the
    interpreter lock released) and searches of a handle opened just before,
    whose segments load their parts on first use, under locks the child's
    reads of the same segments would wait for. In the child the results made
    before the fork answer from memory (the hits, their scores, what a hit
    had read), every read of the index refuses, and dropping them frees
    nothing of the parent's."""
    current = [filled]

    def get():
        current[0].get(f"d{random.randrange(SEGMENTS)}-{random.randrange(PER_SEGMENT)}")

    def search():
        for hit in current[0].search({"query": {"match": {"title": "word3"}}, "size": 5}).hits:
            hit.source

    request = {"query": {"match": {"title": "common"}}, "size": TOTAL, "fields": ["n"]}
    reads = {
        "id": lambda hit: hit.id,
        "source": lambda hit: hit.source,
        "fields": lambda hit: hit.fields,
        "explain": lambda hit: hit.explain,
        "highlight": lambda hit: hit.highlight("title"),
        "highlight_with_config": lambda hit: hit.highlight_with_config({"fields": {"title": {}}}),
    }

    def refusal(read, hit):
        try:
            read(hit)
        except ValueError as error:
            return str(error)
        return "answered"

    def child(box, expected):
        read, unread = box
        box.clear()  # the child's frame holds the only references now
        scores, first, total = expected
        read_hits, unread_hits = read.hits, unread.hits
        assert [hit.score for hit in read_hits] == scores
        assert [hit.score for hit in unread_hits] == scores
        assert unread.total_hits == total
        assert (read_hits[0].id, read_hits[0].source) == first
        # Every hit's id and source, which read every segment's columns and
        # stored documents; every read of a few.
        outcomes = {refusal(reads[name], hit)
                    for hit in read_hits[1:] + unread_hits for name in ("id", "source")}
        outcomes |= {refusal(read_one, hit)
                     for hit in (read_hits[1], unread_hits[0]) for read_one in reads.values()}
        del read, unread, read_hits, unread_hits
        return outcomes

    # The forking thread takes the interpreter lock back after each call that
    # released it; with the default interval it waits up to 5 ms there for
    # the busy threads each time.
    switch_interval = sys.getswitchinterval()
    sys.setswitchinterval(0.0002)
    try:
        with Busy(get, get, get, search):
            for _ in range(FORK_ATTEMPTS):
                # The busy threads turn to the new handle while this one
                # searches it, and load its segments' parts there.
                handle = kest.Index.open(path)
                current[0] = handle
                read = handle.search(request)
                first = read.hits[0]
                expected = ([hit.score for hit in read.hits], (first.id, first.source),
                            read.total_hits)
                box = [read, handle.search(request)]
                del read, first
                outcomes = in_child(lambda: child(box, expected), ATTEMPT_TIMEOUT)
                assert outcomes == {OPENED_BEFORE_FORK}
                box.clear()
    finally:
        sys.setswitchinterval(switch_interval)
    assert len(read_all(filled)) == TOTAL


BEGUN_BEFORE_FORK = "transaction begun before fork"
# Members the interpreter gives every class, and comparisons it routes through
# __eq__'s slot.
INTERPRETER_MEMBERS = {"__doc__", "__module__", "__new__", "__hash__",
                       "__ne__", "__lt__", "__le__", "__gt__", "__ge__"}


def test_every_member_of_objects_from_before_the_fork_follows_the_rule(path, tmp_path):
    """Every class's every member, on objects made before the fork: the
    Index (and IndexAdmin through it) opens the file again in the child and
    works; a transaction begun before the fork refuses; results and hits
    answer what they hold in memory, as the parent would, and refuse every
    read of the index; a Highlight is a value. A member missing from the
    table fails the test: each new one needs its place in the rule."""
    index = kest.Index.create(path, mapping=MAPPING)
    index.bulk([doc(segment, i) for segment in range(2) for i in range(6)])
    results = index.search({"query": {"match": {"title": "common"}}, "sort": [{"n": "asc"}],
                            "collapse": {"field": "tag"}, "fields": ["n"],
                            "aggs": {"tags": {"terms": {"field": "tag"}}}})
    hit = results.hits[0]
    highlight = index.search({"query": {"match": {"title": "common"}}}).hits[0].highlight(
        "title")[0]
    admin = index.admin
    txn = index.transaction()
    txn.__enter__()
    txn.add(doc(8, 0))

    def answers(call, expected=None):
        return ("answers", call, expected)

    def refuses(call):
        return ("refuses", call, OPENED_BEFORE_FORK)

    def begun_before_fork(call):
        return ("begun before fork", call, BEGUN_BEFORE_FORK)

    rule = {
        "Index": {
            "add": answers(lambda: index.add(doc(9, 0))),
            "admin": answers(lambda: type(index.admin).__name__, "IndexAdmin"),
            "buffered_doc_count": answers(index.buffered_doc_count, 0),
            "bulk": answers(lambda: index.bulk([doc(9, 1)])["count"], 1),
            "count": answers(lambda: index.count({"match_all": {}}), 15),
            "create": answers(lambda: kest.Index.create(str(tmp_path / "new.kest")).count(
                {"match_all": {}}), 0),
            "delete": answers(lambda: index.delete("d9-1"), True),
            "delete_by_query": answers(lambda: index.delete_by_query({"term": {"_id": "d9-0"}}),
                                       1),
            "get": answers(lambda: index.get("d8-0")["_source"], doc(8, 0)),
            "mapping": answers(lambda: index.mapping()["mappings"]["properties"]["tag"],
                               {"type": "keyword"}),
            "open": answers(lambda: kest.Index.open(path).count({"match_all": {}}), 13),
            "search": answers(lambda: len(index.search({"query": {"match_all": {}}},
                                                       size=20)), 13),
            "set_write_timeout": answers(lambda: index.set_write_timeout(1.0)),
            "transaction": answers(lambda: type(index.transaction()).__name__, "Transaction"),
            "update": answers(lambda: index.update("d0-1", {"n": 1}), True),
        },
        "IndexAdmin": {"force_merge": answers(lambda: admin.force_merge(1))},
        "Transaction": {
            "add": begun_before_fork(lambda: txn.add(doc(8, 1))),
            "__enter__": begun_before_fork(txn.__enter__),
            "__exit__": begun_before_fork(lambda: txn.__exit__(None, None, None)),
        },
        "SearchResults": {
            "hits": answers(lambda: [h.score for h in results.hits],
                            [h.score for h in results.hits]),
            "total_hits": answers(lambda: results.total_hits, results.total_hits),
            "aggregations": answers(lambda: results.aggregations, results.aggregations),
            "__len__": answers(lambda: len(results), len(results)),
            "__repr__": answers(lambda: repr(results), repr(results)),
        },
        "SearchHit": {
            "score": answers(lambda: hit.score, hit.score),
            "sort": answers(lambda: hit.sort, hit.sort),
            "collapse_key": answers(lambda: hit.collapse_key, hit.collapse_key),
            "__repr__": answers(lambda: repr(hit).startswith("SearchHit("), True),
            "id": refuses(lambda: hit.id),
            "source": refuses(lambda: hit.source),
            "fields": refuses(lambda: hit.fields),
            "explain": refuses(lambda: hit.explain),
            "inner_hits": refuses(lambda: hit.inner_hits),
            "highlight": refuses(lambda: hit.highlight("title")),
            "highlight_with_config": refuses(
                lambda: hit.highlight_with_config({"fields": {"title": {}}})),
        },
        "Highlight": {
            "text": answers(lambda: highlight.text, highlight.text),
            "start": answers(lambda: highlight.start, highlight.start),
            "end": answers(lambda: highlight.end, highlight.end),
            "element": answers(lambda: highlight.element, highlight.element),
            "__eq__": answers(lambda: highlight == highlight, True),
            "__repr__": answers(lambda: repr(highlight), repr(highlight)),
        },
    }
    members = {name: set(vars(getattr(kest, name))) - INTERPRETER_MEMBERS
               for name in kest.__all__ if isinstance(getattr(kest, name), type)}
    assert members == {name: set(by_member) for name, by_member in rule.items()}
    expected_kinds = {(name, member): kind for name, by_member in rule.items()
                      for member, (kind, _, _) in by_member.items()}

    closed_r, closed_w = os.pipe()

    def child():
        os.read(closed_r, 1)  # the parent has let go of the file: writes need not wait
        outcomes = {}
        for name, by_member in rule.items():
            for member, (kind, call, expected) in by_member.items():
                try:
                    answer = call()
                except (ValueError, RuntimeError) as error:
                    refused = "refuses" if str(error) == OPENED_BEFORE_FORK else str(error)
                    if str(error).startswith(BEGUN_BEFORE_FORK):
                        refused = "begun before fork"
                    outcomes[name, member] = refused
                else:
                    right = expected is None or answer == expected
                    outcomes[name, member] = "answers" if right else f"answered {answer!r}"
        return outcomes

    pid, pipe = fork_child(child)
    os.close(closed_r)
    txn.__exit__(None, None, None)
    del index, results, hit, highlight, admin, txn, rule
    gc.collect()
    os.write(closed_w, b"x")
    os.close(closed_w)
    assert join_child(pid, pipe) == expected_kinds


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
        went_round = [threading.Event() for _ in range(3)]
        def write(went_round):
            n = 1000
            while not stop.is_set():
                index.bulk(docs(n, 200))
                n += 200
                went_round.set()
        def search(went_round):
            while not stop.is_set():
                index.search({{"query": {{"match": {{"title": "alpha"}}}}}}).hits
                went_round.set()
        threads = [threading.Thread(target=t, args=(e,))
                   for t, e in zip((write, search, search), went_round)]
        for t in threads:
            t.start()
        # Every thread has written or searched once, with the pool's workers,
        # before the first fork.
        for event in went_round:
            assert event.wait({CHILD_TIMEOUT}), "a parent thread never finished a round"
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
