"""A vector field's stored chain (a base and the deltas of later writes):
knn answers with exactly the live vectors after any sequence of adds,
updates, deletes, merges, reopens and kills, also in a fresh process; reads
leave out vectors of deleted documents that a writer never tombstoned; and a
file of the previous form opens, answers and is written in the new form by
its next vector write."""

import gzip
import json
import math
import os
import random
import shutil
import signal
import subprocess
import sys

import pytest

import kest
import other_process
from kest import _kest
from conftest import needs_test_hooks

DIMS = 4
MAPPING = {"properties": {"v": {"type": "dense_vector", "dims": DIMS}, "n": {"type": "long"}}}
FIXTURES = os.path.join(os.path.dirname(__file__), "fixtures")


def vec(i):
    a = 0.37 * i + 0.1
    return [math.cos(a), math.sin(a), 0.2 + 0.03 * (i % 11), 1.0 if i % 2 else -1.0]


def knn_ids(index, k, query=7):
    """The ids a knn query asking for k vectors finds (k = 0: none asked)."""
    if k == 0:
        return []
    body = {"field": "v", "query_vector": vec(query), "k": k, "num_candidates": max(k, 100)}
    found = index.search({"query": {"knn": body}, "size": k, "_source": False})
    return [hit.id for hit in found.hits]


def fresh_process_knn_ids(path, k):
    """knn_ids as a fresh process opening the file finds them."""
    if k == 0:
        return []
    script = "\n".join([
        "import json, sys, kest",
        f"index = kest.Index.open({path!r})",
        f"body = {{'field': 'v', 'query_vector': {vec(7)!r}, 'k': {k}, 'num_candidates': {max(k, 100)}}}",
        f"found = index.search({{'query': {{'knn': body}}, 'size': {k}, '_source': False}})",
        "print(json.dumps([hit.id for hit in found.hits]))",
    ])
    out = subprocess.run([sys.executable, "-c", script], env=other_process.kest_env(),
                         capture_output=True, text=True, timeout=other_process.JOIN_TIMEOUT)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "index.kest")


# --- Deleted documents whose vectors were never tombstoned ------------------

@needs_test_hooks
def test_read_only_knn_leaves_out_vectors_of_documents_deleted_without_tombstones(path):
    index = kest.Index.create(path, mapping=MAPPING)
    index.bulk([{"_id": f"d{i}", "n": i, "v": vec(i)} for i in range(30)])
    del index
    # Documents 0..9 of the only segment, deleted by a writer that left
    # their vectors untombstoned.
    _kest._test_delete_without_vector_tombstones(path, 0, 10)
    index = kest.Index.open(path)
    live = {f"d{i}" for i in range(10, 30)}
    assert index.count({"match_all": {}}) == 20
    for query in range(30):
        for k in (5, 30):
            body = {"field": "v", "query_vector": vec(query), "k": k}
            hits = [h.id for h in index.search({"query": {"knn": body}, "size": 30}).hits]
            assert len(hits) == min(k, 20), (query, k, hits)
            assert set(hits) <= live, (query, k, hits)


# --- Files of the previous form ---------------------------------------------

def previous_form_file(tmp_path):
    path = str(tmp_path / "previous.kest")
    with gzip.open(os.path.join(FIXTURES, "vectors_v2.kest.gz"), "rb") as src, \
            open(path, "wb") as dst:
        shutil.copyfileobj(src, dst)
    return path


def blob_versions(path):
    """The version byte of every vector base in the file's bytes."""
    with open(path, "rb") as f:
        data = f.read()
    out, at = set(), data.find(b"VIDX")
    while at >= 0:
        out.add(data[at + 4])
        at = data.find(b"VIDX", at + 4)
    return out


# The fixture was written by the previous version: 40 documents with vectors
# in two segments, d3, d17 and d30 deleted, and one document without one.
PREVIOUS_LIVE = sorted(f"d{i}" for i in range(40) if i not in (3, 17, 30))


def test_file_of_previous_form_opens_answers_and_is_converted_by_its_next_vector_write(tmp_path):
    path = previous_form_file(tmp_path)
    assert blob_versions(path) == {2}
    index = kest.Index.open(path)
    assert index.count({"match_all": {}}) == 38
    assert sorted(knn_ids(index, 37)) == PREVIOUS_LIVE
    # Writes that change no vector leave the blob as it was.
    index.add({"_id": "plain2", "n": 1})
    assert blob_versions(path) == {2}
    index.add({"_id": "new", "n": 41, "v": vec(41)})
    assert 3 in blob_versions(path)
    index.delete("d5")
    expected = sorted(set(PREVIOUS_LIVE) - {"d5"} | {"new"})
    assert sorted(knn_ids(index, 37)) == expected
    del index
    assert sorted(fresh_process_knn_ids(path, 37)) == expected


# --- Random sequences against a model ---------------------------------------

class Model:
    """The live documents with a vector, and the writes that change them."""

    def __init__(self, rng):
        self.rng = rng
        self.with_vector = {}
        self.plain = set()
        self.next_id = 0

    def new_id(self):
        self.next_id += 1
        return f"d{self.next_id}"

    def state(self):
        return [sorted(self.with_vector), sorted(self.plain)]

    def step(self, index, announce=lambda state: None):
        """One random write: the model changes first, announce() is told the
        state it leads to, then the index is written."""
        rng = self.rng
        op = rng.choices(["add", "bulk", "plain", "update", "delete", "merge"],
                         weights=[5, 2, 2, 3, 3, 1])[0]
        if op in ("update", "delete") and not self.with_vector:
            op = "add"
        if op == "add":
            doc_id, seed = self.new_id(), rng.randrange(10_000)
            self.with_vector[doc_id] = seed
            announce(self.state())
            index.add({"_id": doc_id, "n": seed, "v": vec(seed)})
        elif op == "bulk":
            docs = []
            for _ in range(rng.randrange(1, 20)):
                doc_id, seed = self.new_id(), rng.randrange(10_000)
                docs.append({"_id": doc_id, "n": seed, "v": vec(seed)})
                self.with_vector[doc_id] = seed
            announce(self.state())
            index.bulk(docs)
        elif op == "plain":
            doc_id = self.new_id()
            self.plain.add(doc_id)
            announce(self.state())
            index.add({"_id": doc_id, "n": 0})
        elif op == "update":
            doc_id, seed = rng.choice(sorted(self.with_vector)), rng.randrange(10_000)
            self.with_vector[doc_id] = seed
            announce(self.state())
            index.update(doc_id, {"n": seed, "v": vec(seed)})
        elif op == "delete":
            doc_id = rng.choice(sorted(self.with_vector) + sorted(self.plain))
            self.with_vector.pop(doc_id, None)
            self.plain.discard(doc_id)
            announce(self.state())
            index.delete(doc_id)
        else:
            announce(self.state())
            index.admin.force_merge(1)
        return op

    def check(self, index, where):
        k = len(self.with_vector)
        assert sorted(knn_ids(index, k)) == sorted(self.with_vector), where
        assert index.count({"match_all": {}}) == k + len(self.plain), where


@pytest.mark.parametrize("seed", range(4))
def test_random_writes_merges_and_reopens_keep_knn_exact(path, seed):
    rng = random.Random(seed)
    model = Model(rng)
    index = kest.Index.create(path, mapping=MAPPING)
    # A base large enough that one-document writes extend it by deltas.
    docs = []
    for _ in range(300):
        doc_id = model.new_id()
        docs.append({"_id": doc_id, "n": 0, "v": vec(model.next_id)})
        model.with_vector[doc_id] = model.next_id
    index.bulk(docs)
    for step in range(60):
        if rng.random() < 0.1:
            del index
            index = kest.Index.open(path)
            op = "reopen"
        else:
            op = model.step(index)
        model.check(index, (seed, step, op))
    del index
    assert sorted(fresh_process_knn_ids(path, len(model.with_vector))) == \
        sorted(model.with_vector)


# A child that goes on from the model's state in the file.
MODEL_CHILD = """
import json, sys, kest
sys.path.insert(0, {tests!r})
from test_vector_chain import Model
import random
model = Model(random.Random({seed}))
model.next_id = {next_id}
model.with_vector = dict.fromkeys({with_vector!r}, 0)
model.plain = set({plain!r})
index = kest.Index.open({path!r})
"""

WRITER_SCRIPT = MODEL_CHILD + """announce = lambda state: print("next " + json.dumps(state), flush=True)
while True:
    model.step(index, announce)
    print("done", flush=True)
"""


def file_state(path):
    """The live documents with and without a vector, as a fresh open reads
    them, checked against what knn finds: exactly those with a vector."""
    index = kest.Index.open(path)
    hits = index.search({"query": {"match_all": {}}, "size": 10_000}).hits
    with_vector = sorted(h.id for h in hits if h.source.get("v") is not None)
    plain = sorted(h.id for h in hits if h.source.get("v") is None)
    assert sorted(knn_ids(index, len(with_vector) + 10)) == with_vector
    return with_vector, plain


def states_a_kill_may_leave(lines, before):
    """What the file may hold after the writer printed `lines` and was
    killed: the state its last finished write led to, or the one it
    announced after that (its write in flight)."""
    last, following = before, None
    for line in lines:
        if line.startswith("next "):
            try:
                following = json.loads(line[5:])
            except ValueError:
                # Cut by the kill while printed: its write had not begun.
                continue
        elif line == "done":
            last, following = following, None
    return [last] + ([following] if following is not None else [])


@pytest.mark.parametrize("seed", range(3))
def test_a_writer_killed_at_any_moment_leaves_a_whole_index(path, seed):
    """A process writing at random is killed once it finished a number of
    writes; a fresh open then finds with knn exactly the live documents that
    hold a vector, in the state of the last write the writer finished or of
    the one it was doing, and the next writer goes on from there."""
    rng = random.Random(1000 + seed)
    index = kest.Index.create(path, mapping=MAPPING)
    index.bulk([{"_id": f"d{i}", "n": 0, "v": vec(i)} for i in range(1, 201)])
    del index
    with_vector, plain = file_state(path)
    tests = os.path.dirname(__file__)
    for _ in range(5):
        next_id = max(int(i[1:]) for i in with_vector + plain) + 1
        script = WRITER_SCRIPT.format(tests=tests, seed=rng.randrange(1 << 30), next_id=next_id,
                                      with_vector=with_vector, plain=plain, path=path)
        proc = subprocess.Popen([sys.executable, "-c", script], env=other_process.kest_env(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines, done, wanted = [], 0, rng.randrange(1, 12)
        while done < wanted:
            line = proc.stdout.readline()
            assert line, proc.stderr.read()
            lines.append(line.rstrip("\n"))
            done += line == "done\n"
        proc.send_signal(signal.SIGKILL)
        # What the writer printed before the kill and was not read yet: it
        # may have finished more writes than the parent had seen. Read
        # through proc.stdout, whose buffer may hold lines already taken
        # from the pipe (communicate reads the pipe alone and would miss
        # them).
        lines += proc.stdout.read().splitlines()
        proc.communicate(timeout=other_process.JOIN_TIMEOUT)
        allowed = states_a_kill_may_leave(lines, [with_vector, plain])
        with_vector, plain = file_state(path)
        # The differences from each state it may hold, for the message.
        assert [with_vector, plain] in allowed, [
            (sorted(set(with_vector) ^ set(a[0])), sorted(set(plain) ^ set(a[1]))) for a in allowed]
    assert sorted(fresh_process_knn_ids(path, len(with_vector))) == with_vector


STEPS_SCRIPT = MODEL_CHILD + """for _ in range({steps}):
    model.step(index)
print(json.dumps(model.state()))
"""


def test_a_state_kept_past_its_handles_takes_another_process_writes(path):
    """A process keeps the vector state it loaded while its search results
    hold it, after its last handle of the file is gone; another process
    then writes (adds, updates, deletes, merges), and a new handle's knn,
    made from the kept state and the other's new blobs, answers with
    exactly the live vectors."""
    rng = random.Random(77)
    index = kest.Index.create(path, mapping=MAPPING)
    index.bulk([{"_id": f"d{i}", "n": 0, "v": vec(i)} for i in range(1, 301)])
    with_vector, plain = sorted(f"d{i}" for i in range(1, 301)), []
    kept = knn_ids(index, 5)
    held = index.search({"query": {"knn": {"field": "v", "query_vector": vec(1), "k": 3}}})
    del index
    tests = os.path.dirname(__file__)
    for _ in range(6):
        next_id = max(int(i[1:]) for i in with_vector + plain) + 1
        script = STEPS_SCRIPT.format(tests=tests, seed=rng.randrange(1 << 30), next_id=next_id,
                                     with_vector=with_vector, plain=plain, path=path,
                                     steps=rng.randrange(1, 6))
        out = subprocess.run([sys.executable, "-c", script], env=other_process.kest_env(),
                             capture_output=True, text=True, timeout=other_process.JOIN_TIMEOUT)
        assert out.returncode == 0, out.stderr
        with_vector, plain = json.loads(out.stdout.splitlines()[-1])
        index = kest.Index.open(path)
        assert sorted(knn_ids(index, len(with_vector))) == with_vector
        held = index.search({"query": {"knn": {"field": "v", "query_vector": vec(1), "k": 3}}})
        del index
    assert kept and held.hits


def test_an_older_handles_first_knn_is_its_own_commits_after_a_newer_one(path):
    """Two handles of one file: `old` holds the commit that added c, the
    first handle then deletes a (the write joins the small last delta and
    its own into one, so the chain keeps its length with another last blob)
    and searches that commit. old's first knn must still find a: the newer
    state is no reading of old's chain."""
    index = kest.Index.create(path, mapping=MAPPING)
    docs = [{"_id": f"n{i}", "n": i, "v": vec(i)} for i in range(300)]
    index.bulk(docs + [{"_id": "a", "n": -1, "v": vec(7)}])
    index.add({"_id": "c", "n": -2, "v": vec(7.01)})
    old = kest.Index.open(path)
    assert old.count({"match_all": {}}) == 302
    assert index.delete("a") is True
    assert "a" not in knn_ids(index, 3)
    assert {"a", "c"} <= set(knn_ids(old, 3))
    assert old.get("a") is not None
    # The state old made is its own commit's, for its next knn too.
    assert {"a", "c"} <= set(knn_ids(old, 3))
    assert "a" not in knn_ids(kest.Index.open(path), 3)


# --- What one-document writes leave in the file -----------------------------

def test_one_document_vector_writes_grow_the_files_length_with_what_they_keep(path):
    # Each write's delta is a few kilobytes: when each took a block of its
    # own, the file's length grew by a block a write, nearly all of it a
    # hole, which `ls`, a copy that does not keep holes and every backup see.
    dims, bulk, adds = 32, 5000, 200
    rng = random.Random(11)

    def random_vec():
        return [rng.gauss(0.0, 1.0) for _ in range(dims)]

    mapping = {"properties": {"v": {"type": "dense_vector", "dims": dims}, "n": {"type": "long"}}}
    index = kest.Index.create(path, mapping=mapping)
    index.bulk([{"_id": f"d{i}", "n": i, "v": random_vec()} for i in range(bulk)])
    before = os.stat(path)
    for i in range(adds):
        index.add({"_id": f"a{i}", "n": i, "v": random_vec()})
    after = os.stat(path)
    length = after.st_size - before.st_size
    allocated = (after.st_blocks - before.st_blocks) * 512
    assert allocated > 0
    # Blocks a write fills only in part are holes at the end of the file:
    # the length may grow past what is allocated, but not several times.
    assert length <= 2 * allocated, (length, allocated)
    assert index.count({"match_all": {}}) == bulk + adds
    body = {"field": "v", "query_vector": random_vec(), "k": 10, "num_candidates": 200}
    assert len(index.search({"query": {"knn": body}, "size": 10}).hits) == 10
