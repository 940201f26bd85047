"""Several handles of one index file in one process: they share the file's
writer, so no handle's write acts on positions, segments, vectors or a lock
that another handle made stale, and each reads what it committed. Checked by
the sequences that once lost documents or damaged the file, and by random
sequences of every write through several handles against a dict model."""

import json
import math
import os
import random
import subprocess
import sys
import threading
import time

import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

import other_process
from kest import _kest
from conftest import needs_test_hooks

DIMS = 4
MAPPING = {"properties": {
    "t": {"type": "text"},
    "n": {"type": "long"},
    "g": {"type": "geo_point"},
    "v": {"type": "dense_vector", "dims": DIMS},
}}
PLAIN_MAPPING = {"properties": {"t": {"type": "text"}, "n": {"type": "long"}}}
LOCKED = "another writer holds the lock"
KEPT_OPEN = "another process has the index open"


def vec(i):
    a = 0.61 * i + 0.2
    return [math.cos(a), math.sin(a), 0.3 + 0.05 * (i % 7), 1.0 if i % 2 else -1.0]


def doc(name, i, with_vector=True):
    d = {"_id": name, "t": f"word{i % 3}", "n": i}
    if with_vector:
        d["v"] = vec(i)
    return d


def everything(index):
    hits = index.search({"query": {"match_all": {}}, "size": 10_000}).hits
    return {hit.id: hit.source for hit in hits}


def knn_ids(index, count):
    query = {"knn": {"field": "v", "query_vector": vec(5), "k": count, "num_candidates": count}}
    return sorted(hit.id for hit in index.search({"query": query, "size": count}).hits)


def reads(index, model):
    """The handle reads the model: every document, its source and its vector."""
    assert everything(index) == model
    for name, source in model.items():
        assert index.get(name)["_source"] == source
    with_vectors = sorted(name for name, source in model.items() if source.get("v") is not None)
    if with_vectors:
        assert knn_ids(index, len(with_vectors)) == with_vectors


# ---------------------------------------------------------------------------
# The sequences of the faults


@pytest.mark.parametrize("mapping", [MAPPING, PLAIN_MAPPING], ids=["vectors", "plain"])
@pytest.mark.parametrize("merge", ["force-merge", "merge-policy"])
def test_update_through_one_handle_deletes_only_its_document(path, mapping, merge):
    with_vector = "v" in mapping["properties"]
    h0 = _kest.Index.create(path, mapping=mapping)
    h1 = _kest.Index.open(path)
    h2 = _kest.Index.open(path)
    model = {}

    def bulk(handle, names, start):
        docs = [doc(name, start + i, with_vector) for i, name in enumerate(names)]
        handle.bulk(docs)
        model.update({d["_id"]: d for d in docs})

    bulk(h1, [f"b{i}" for i in range(5)], 0)
    assert h1.update("b0", {"n": 100}) is True
    model["b0"] = dict(model["b0"], n=100)
    if merge == "force-merge":
        bulk(h0, [f"a{i}" for i in range(5)], 10)
        h0.admin.force_merge(1)
    else:
        for i in range(12):  # small commits: the merge policy merges on its own
            bulk(h0, [f"a{5 * i + j}" for j in range(5)], 10 + 5 * i)
    bulk(h2, [f"c{i}" for i in range(5)], 30)
    assert h1.update("a4", {"n": 44}) is True
    model["a4"] = dict(model["a4"], n=44)
    reads(h1, model)
    reads(_kest.Index.open(path), model)


def test_vector_updates_through_two_handles_keep_the_file_mergeable(path):
    h1 = _kest.Index.create(path, mapping=MAPPING)
    h2 = _kest.Index.open(path)
    docs = [doc(f"d{i}", i) for i in range(30)]
    h1.bulk(docs)
    model = {d["_id"]: d for d in docs}
    for handle, name, field in [(h2, "d1", "n"), (h2, "d1", "n"), (h1, "d2", "t"), (h1, "d2", "v")]:
        value = vec(77) if field == "v" else (7 if field == "n" else "changed")
        assert handle.update(name, {field: value}) is True
        model[name] = dict(model[name], **{field: value})
    fresh = _kest.Index.open(path)
    for _ in range(5):
        reads(fresh, model)
    for handle in (h1, h2, fresh):
        handle.admin.force_merge(1)
        reads(handle, model)
    for name in list(model):
        assert h2.delete(name) is True
    h1.admin.force_merge(1)
    assert h1.count({"match_all": {}}) == 0


@pytest.mark.parametrize("other_write", [
    lambda h: h.add(doc("x", 50)),
    lambda h: h.delete("a1"),
    lambda h: h.delete_by_query({"term": {"n": 2}}),
    lambda h: h.update("a0", {"n": 99}),
    lambda h: h.admin.force_merge(1),
], ids=["add", "delete", "delete-by-query", "update", "force-merge"])
def test_force_merge_starts_from_the_latest_commit_and_reads_it(path, other_write):
    h1 = _kest.Index.create(path, mapping=MAPPING)
    h2 = _kest.Index.open(path)
    for i in range(3):
        h1.add(doc(f"a{i}", i))
    h1.bulk([doc(f"b{i}", 10 + i) for i in range(3)])
    assert h1.get("a0")["_source"]["n"] == 0  # h1 reads its state from here
    other_write(h2)
    h2.bulk([doc("c0", 20)])
    h1.admin.force_merge(1)
    # What h1 now reads is the file's latest commit, as a fresh handle does.
    fresh = _kest.Index.open(path)
    assert everything(h1) == everything(fresh)
    model = everything(fresh)
    reads(h1, model)
    assert h1.get("a0")["_source"] == model["a0"]


def other_process_writes(path):
    """Whether a write of another process fails for the lock (held) or for
    this process keeping the file open (free)."""
    code = "\n".join([
        "import kest",
        f"index = kest.Index.open({path!r})",
        "index.set_write_timeout(0.3)",
        "try:",
        '    index.add({"_id": "from-other"})',
        "except RuntimeError as e:",
        "    print(e)",
    ])
    done = subprocess.run([sys.executable, "-c", code], env=other_process.kest_env(),
                          capture_output=True, text=True, timeout=other_process.JOIN_TIMEOUT)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@pytest.mark.parametrize("refused", [
    lambda h: h.update("x", {"n": "abc"}),
    lambda h: h.update("x", {"n": 1e300}),
    lambda h: h.update("x", {"g": {"lat": 91, "lon": 0}}),
    lambda h: h.update("x", {"v": [1.0, 2.0]}),
    lambda h: h.delete_by_query({"bogus": {}}),
    lambda h: h.bulk([{"_id": "y"}, {"_id": "z", "n": "abc"}]),
], ids=["string-into-long", "out-of-range", "latitude-91", "vector-dims", "bad-query",
        "bulk-item"])
def test_a_refused_write_gives_the_write_lock_back(path, refused):
    h1 = _kest.Index.create(path, mapping=MAPPING)
    h2 = _kest.Index.open(path)
    h1.add(doc("x", 1))
    with pytest.raises(ValueError):
        refused(h1)
    # Another process's write waits for this process to close the file, not
    # for a lock the refused write kept.
    assert other_process_writes(path).startswith(f"I/O error: {KEPT_OPEN}")
    h2.add(doc("y", 2))
    model = {"x": doc("x", 1), "y": doc("y", 2)}
    reads(h2, model)


def test_a_failed_force_merge_gives_the_write_lock_back(path):
    index = _kest.Index.create(path, mapping=MAPPING)
    for i in range(3):
        index.add(doc(f"a{i}", i))
    holder = other_process.keep_file_open(path)
    try:
        index.set_write_timeout(0.3)
        with pytest.raises(RuntimeError, match=KEPT_OPEN):
            index.admin.force_merge(1)
    finally:
        holder.communicate(input="", timeout=other_process.JOIN_TIMEOUT)
    assert other_process_writes(path).startswith(f"I/O error: {KEPT_OPEN}")
    index.admin.force_merge(1)
    reads(index, {f"a{i}": doc(f"a{i}", i) for i in range(3)})


@pytest.mark.parametrize("failing", [
    lambda h: h.delete("a1"),
    lambda h: h.delete_by_query({"term": {"n": 1}}),
    lambda h: h.update("a1", {"n": 5}),
], ids=["delete", "delete-by-query", "update"])
def test_a_failed_delete_is_not_carried_out_by_a_later_write(path, failing):
    index = _kest.Index.create(path, mapping=MAPPING)
    index.bulk([doc(f"a{i}", i) for i in range(3)])
    holder = other_process.keep_file_open(path)
    try:
        index.set_write_timeout(0.3)
        # These three report every engine error as ValueError.
        with pytest.raises(ValueError, match=KEPT_OPEN):
            failing(index)
    finally:
        holder.communicate(input="", timeout=other_process.JOIN_TIMEOUT)
    index.set_write_timeout(5.0)
    index.add(doc("b", 9))
    model = {f"a{i}": doc(f"a{i}", i) for i in range(3)}
    model["b"] = doc("b", 9)
    reads(index, model)
    del index
    reads(_kest.Index.open(path), model)


def test_handles_keep_their_own_settings(path):
    h1 = _kest.Index.create(path, mapping=PLAIN_MAPPING)
    h2 = _kest.Index.open(path)
    h1.set_write_timeout(0.2)
    holder = other_process.keep_file_open(path)
    try:
        h2.set_write_timeout(1.5)  # not h1's 0.2 s
        with pytest.raises(RuntimeError, match=r"waited 1\.5 s"):
            h2.add({"_id": "a"})
        with pytest.raises(RuntimeError, match=r"waited 0\.2 s"):
            h1.add({"_id": "a"})
    finally:
        holder.communicate(input="", timeout=other_process.JOIN_TIMEOUT)


@needs_test_hooks
def test_a_write_queued_behind_another_handles_work_never_fails_for_the_lock(path):
    """No other process has the file open: the second handle's write waits
    for the first one's work however long it takes, though it has no time
    at all for other processes."""
    h1 = _kest.Index.create(path, mapping=PLAIN_MAPPING, memory_budget=0)
    h2 = _kest.Index.open(path, write_timeout=0)
    working = threading.Thread(
        target=lambda: h1.bulk([{"_id": f"b{i}", "n": i} for i in range(300)]))
    working.start()
    while _kest._test_engine_calls()[0] == 0:  # the bulk is inside its call
        time.sleep(0.001)
    h2.add({"_id": "queued", "n": -1})
    working.join(other_process.JOIN_TIMEOUT)
    assert not working.is_alive()
    assert h2.count({"match_all": {}}) == 301


def test_a_transaction_on_one_handle_commits_alone(path):
    h1 = _kest.Index.create(path, mapping=PLAIN_MAPPING)
    h2 = _kest.Index.open(path)
    with h1.transaction() as txn:
        txn.add({"_id": "t1", "n": 1})
        h2.add({"_id": "h2", "n": 2})  # another handle: not held by the gate
        txn.add({"_id": "t2", "n": 3})
    with pytest.raises(ValueError):
        with h1.transaction() as txn:
            txn.add({"_id": "gone", "n": 4})
            h2.add({"_id": "kept", "n": 5})
            txn.add({"_id": "bad", "n": "abc"})
    assert sorted(everything(_kest.Index.open(path))) == ["h2", "kept", "t1", "t2"]


# A handle that keeps reading the snapshot of its last write while another
# handle commits past it, in process A; then process B writes, its commit
# waiting for A to close the file. The snapshot's lazy reads still to come
# (the source of a kept hit, the first knn over a chain with a delta) find
# its own bytes: B wrote none into the blocks A's later commit freed.
SNAPSHOT_HOLDER = """
import json, math, sys, kest
path, merge = sys.argv[1], sys.argv[2] == "merge"
CHANGED = "I/O error: the index changed after these results were read"

def vec(i):
    a = 0.61 * i + 0.2
    return [math.cos(a), math.sin(a), 0.3 + 0.05 * (i % 7), 1.0 if i % 2 else -1.0]

def docs(lo, hi):
    return [{"_id": f"a{i}", "t": f"word{i % 3} " * 20, "n": i, "v": vec(i)} for i in range(lo, hi)]

def outcome(read):
    try:
        return read()
    except Exception as e:
        return f"{type(e).__name__}: {e}"

h1, h2 = kest.Index.open(path), kest.Index.open(path)
h1.bulk(docs(0, 300))
h1.bulk(docs(300, 320))  # the vector chain gets a delta
hits = h1.search({"query": {"match_all": {}}, "size": 1000}).hits
# Commits past h1's view: the next vector write replaces the delta, and a
# merge drops the segments h1 reads.
h2.bulk(docs(320, 330))
if merge:
    h2.admin.force_merge()
print("open", flush=True)
sys.stdin.readline()
want = {d["_id"]: d for d in docs(0, 320)}
query = {"knn": {"field": "v", "query_vector": vec(5), "k": 320, "num_candidates": 320}}
print(json.dumps({
    "sources": outcome(lambda: {h.id: h.source for h in hits} == want or "wrong sources"),
    "knn": outcome(lambda: sorted(h.id for h in h1.search({"query": query, "size": 320}).hits)
                   == sorted(want) or "wrong knn"),
}), flush=True)
"""

OTHER_WRITER = """
import math, sys, kest
path, timeout = sys.argv[1], float(sys.argv[2])
KEPT_OPEN = "another process has the index open"
index = kest.Index.open(path)
print("open", flush=True)
docs = [{"_id": f"b{i}", "t": "other " * 20, "n": i, "v": [math.cos(i), math.sin(i), 0.5, 1.0]}
        for i in range(40)]
index.set_write_timeout(timeout)
try:
    index.bulk(docs)
except RuntimeError as e:
    assert KEPT_OPEN in str(e), e
    print("gave up", flush=True)
    sys.stdin.readline()
    index.bulk(docs)
print("committed", flush=True)
"""


@pytest.mark.parametrize("freed_by", ["vector write", "merge"])
@pytest.mark.parametrize("other_commit", ["waits", "gives up"])
def test_another_process_writes_nothing_into_blocks_an_older_snapshot_reads(
        path, freed_by, other_commit):
    _kest.Index.create(path, mapping=MAPPING)
    env = other_process.kest_env()
    a = subprocess.Popen([sys.executable, "-c", SNAPSHOT_HOLDER, path,
                          "merge" if freed_by == "merge" else "vectors"],
                         env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    b = None
    try:
        assert other_process.read_line(a) == "open"
        timeout = other_process.JOIN_TIMEOUT if other_commit == "waits" else 0.2
        b = subprocess.Popen([sys.executable, "-c", OTHER_WRITER, path, str(timeout)],
                             env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        assert other_process.read_line(b) == "open"
        if other_commit == "waits":
            assert other_process.committing_process(path) == b.pid
        else:
            assert other_process.read_line(b) == "gave up"
        a.stdin.write("read\n")
        a.stdin.flush()
        read = json.loads(other_process.read_line(a))
        for what, got in read.items():
            assert got is True or got.startswith(
                "ValueError: I/O error: the index changed after these results were read"), \
                (what, got)
        out, err = a.communicate(timeout=other_process.JOIN_TIMEOUT)
        assert a.returncode == 0, err
        # A has let go: B's commit (or its retry) lands.
        out, err = b.communicate(input="retry\n", timeout=other_process.JOIN_TIMEOUT)
        assert b.returncode == 0 and out.splitlines()[-1] == "committed", err
    finally:
        for proc in (a, b):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.communicate()
    fresh = subprocess.run([sys.executable, "-c", "\n".join([
        "import json, sys, kest",
        f"index = kest.Index.open({path!r})",
        "hits = index.search({'query': {'match_all': {}}, 'size': 1000}).hits",
        "query = {'knn': {'field': 'v', 'query_vector': [1.0, 0.0, 0.5, 1.0], 'k': 370,",
        "                 'num_candidates': 370}}",
        "near = index.search({'query': query, 'size': 370}).hits",
        "print(json.dumps([sorted(h.id for h in hits), all(h.source['n'] >= 0 for h in hits),",
        "                  sorted(h.id for h in near)]))",
    ])], env=env, capture_output=True, text=True, timeout=other_process.JOIN_TIMEOUT)
    assert fresh.returncode == 0, fresh.stderr
    everyone = sorted([f"a{i}" for i in range(330)] + [f"b{i}" for i in range(40)])
    assert json.loads(fresh.stdout) == [everyone, True, everyone]


# ---------------------------------------------------------------------------
# Random sequences through several handles, against a dict model

LONG_RUN = os.environ.get("KEST_LONG_HANDLE_RUN") == "1"
# Another process's turn starts an interpreter: a few per sequence.
MAX_TURNS = 3
BAD_VALUES = [{"n": "abc"}, {"g": {"lat": 91, "lon": 0}}, {"v": [1.0, 2.0]}, {"n": 1e300}]


class Handles(RuleBasedStateMachine):
    """Two to four handles of one file, written at random; after every step
    the handle that wrote and a freshly opened one read exactly the model,
    and every other handle exactly the model as it was when that handle last
    wrote or was opened: a handle keeps reading the state it first read
    until it writes itself. A handle may skip its reads for some steps, so
    that its first read (its first knn) comes after other handles' writes
    and reads of newer commits."""

    def __init__(self):
        super().__init__()
        import tempfile
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "h.kest")
        self.model = {}
        self.handles = []
        # By handle: the model as of its last write or open, which it reads.
        self.seen = []
        self.serial = 0
        self.last_writer = None
        self.turns = 0
        # By handle: how many more steps it reads nothing; and how many more
        # steps no freshly opened handle reads.
        self.skipping = []
        self.fresh_skipping = 0

    def teardown(self):
        self.handles.clear()
        self.dir.cleanup()

    # A small memory budget flushes segments in the middle of a write.
    @initialize(count=st.integers(2, 4), budgets=st.lists(st.sampled_from([None, 0, 300]),
                                                           min_size=4, max_size=4))
    def open_handles(self, count, budgets):
        def options(i):
            return {} if budgets[i] is None else {"memory_budget": budgets[i]}
        self.handles = [_kest.Index.create(self.path, mapping=MAPPING, **options(0))]
        self.handles += [_kest.Index.open(self.path, **options(i)) for i in range(1, count)]
        self.seen = [dict(self.model) for _ in self.handles]
        self.skipping = [0 for _ in self.handles]

    def new_doc(self, with_vector):
        self.serial += 1
        return doc(f"d{self.serial}", self.serial, with_vector)

    def existing(self, data):
        if not self.model:
            return None
        return data.draw(st.sampled_from(sorted(self.model)))

    handle_index = st.integers(0, 3)

    def handle(self, i):
        self.last_writer = i % len(self.handles)
        return self.handles[self.last_writer]

    @rule(h=handle_index, with_vector=st.booleans())
    def add(self, h, with_vector):
        d = self.new_doc(with_vector)
        self.handle(h).add(d)
        self.model[d["_id"]] = d

    @rule(h=handle_index, vectors=st.lists(st.booleans(), min_size=1, max_size=6))
    def bulk(self, h, vectors):
        docs = [self.new_doc(v) for v in vectors]
        self.handle(h).bulk(docs)
        self.model.update({d["_id"]: d for d in docs})

    @rule(h=handle_index, data=st.data(), field=st.sampled_from(["n", "t", "v", "drop-v"]))
    def update(self, h, data, field):
        name = self.existing(data)
        if name is None:
            return
        self.serial += 1
        value = {"n": self.serial, "t": f"word{self.serial % 3} x",
                 "v": vec(self.serial), "drop-v": None}[field]
        key = "v" if field == "drop-v" else field
        assert self.handle(h).update(name, {key: value}) is True
        self.model[name] = dict(self.model[name], **{key: value})

    @rule(h=handle_index, data=st.data())
    def delete(self, h, data):
        name = self.existing(data)
        if name is None:
            return
        assert self.handle(h).delete(name) is True
        del self.model[name]

    @rule(h=handle_index, below=st.integers(0, 40))
    def delete_by_query(self, h, below):
        gone = [name for name, d in self.model.items() if d["n"] < below]
        assert self.handle(h).delete_by_query({"range": {"n": {"lt": below}}}) == len(gone)
        if not gone:
            self.last_writer = None  # no commit: the handle reads what it read
        for name in gone:
            del self.model[name]

    @rule(h=handle_index, vectors=st.lists(st.booleans(), max_size=4), commit=st.booleans())
    def transaction(self, h, vectors, commit):
        docs = [self.new_doc(v) for v in vectors]
        handle = self.handle(h)
        try:
            with handle.transaction() as txn:
                for d in docs:
                    txn.add(d)
                if not commit:
                    raise KeyError("roll back")
        except KeyError:
            self.last_writer = None  # no commit: the handle reads what it read
            return
        self.model.update({d["_id"]: d for d in docs})

    @rule(h=handle_index, max_segments=st.integers(1, 3))
    def force_merge(self, h, max_segments):
        self.handle(h).admin.force_merge(max_segments)

    @rule(h=handle_index, data=st.data(), bad=st.sampled_from(BAD_VALUES),
          call=st.sampled_from(["add", "bulk", "update"]))
    def refused(self, h, data, bad, call):
        handle = self.handle(h)
        self.last_writer = None  # nothing committed: the handle reads what it read
        name = self.existing(data)
        with pytest.raises(ValueError):
            if call == "add" or name is None:
                handle.add(dict(doc("refused", 0), **bad))
            elif call == "bulk":
                handle.bulk([doc("ok-but-refused-with-the-rest", 1), dict(doc("r", 0), **bad)])
            else:
                handle.update(name, bad)

    # Another process writes while this one has the file closed (a commit
    # waits until every other process has closed the file), then this one
    # opens its handles again: they must read the other's commits.
    @precondition(lambda self: self.turns < MAX_TURNS)
    @rule(data=st.data(), steps=st.lists(st.sampled_from(["add", "update", "delete", "merge"]),
                                         min_size=1, max_size=4),
          skips=st.lists(st.integers(0, 3), min_size=5, max_size=5))
    def other_process_turn(self, data, steps, skips):
        self.turns += 1
        count = len(self.handles)
        self.handles = []
        script = ["import kest, json, sys", f"index = kest.Index.open({self.path!r})"]
        for step in steps:
            name = self.existing(data)
            if step == "add" or name is None:
                d = self.new_doc(data.draw(st.booleans()))
                script.append(f"index.add(json.loads({json.dumps(json.dumps(d))}))")
                self.model[d["_id"]] = d
            elif step == "update":
                self.serial += 1
                script.append(f"assert index.update({name!r}, {{'n': {self.serial}}})")
                self.model[name] = dict(self.model[name], n=self.serial)
            elif step == "delete":
                script.append(f"assert index.delete({name!r})")
                del self.model[name]
            else:
                script.append("index.admin.force_merge(1)")
        done = subprocess.run([sys.executable, "-c", "\n".join(script)],
                              env=other_process.kest_env(), capture_output=True, text=True,
                              timeout=other_process.JOIN_TIMEOUT)
        assert done.returncode == 0, done.stderr
        self.open_all_again(count, skips)

    def open_all_again(self, count, skips):
        self.handles = [_kest.Index.open(self.path) for _ in range(count)]
        self.seen = [dict(self.model) for _ in self.handles]
        # The process holds no vector state of the file now: a handle that
        # reads later than others reads after newer states were made.
        self.skipping = skips[:count]
        self.fresh_skipping = skips[4]
        for handle in self.handles:
            handle.count({"match_all": {}})  # takes its commit, not its vectors
        self.last_writer = None

    @rule(skips=st.lists(st.integers(0, 3), min_size=5, max_size=5))
    def reopen_all(self, skips):
        count = len(self.handles)
        self.handles = []
        self.open_all_again(count, skips)

    @rule(h=handle_index, skip=st.integers(0, 8))
    def reopen(self, h, skip):
        i = h % len(self.handles)
        self.handles[i] = _kest.Index.open(self.path)
        self.handles[i].count({"match_all": {}})  # takes its commit, not its vectors
        self.seen[i] = dict(self.model)
        self.skipping[i] = skip

    @rule(h=handle_index, skip=st.integers(1, 8))
    def skip_reads(self, h, skip):
        self.skipping[h % len(self.handles)] = skip

    @invariant()
    def each_handle_reads_its_own_view(self):
        if not self.handles:
            return
        # A write that committed moves its handle to the file's latest commit.
        if self.last_writer is not None:
            self.seen[self.last_writer] = dict(self.model)
            if self.skipping[self.last_writer] > 0:
                # A handle takes the commit it reads at its first read after
                # its write: a count takes it without its vectors.
                self.handles[self.last_writer].count({"match_all": {}})
        for i, (handle, model) in enumerate(zip(self.handles, self.seen)):
            if self.skipping[i] > 0:
                self.skipping[i] -= 1
                continue
            reads(handle, model)
        if self.fresh_skipping > 0:
            self.fresh_skipping -= 1
        else:
            reads(_kest.Index.open(self.path), self.model)
        self.last_writer = None


Handles.TestCase.settings = settings(
    max_examples=300 if LONG_RUN else 25,
    stateful_step_count=50 if LONG_RUN else 30,
    deadline=None,
    suppress_health_check=list(HealthCheck),
    derandomize=not LONG_RUN,
)
TestHandles = Handles.TestCase
