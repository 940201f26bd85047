"""Writes of documents with vectors that fail and are retried: every failure
takes its vectors back, so that once the retry commits the graph holds one
vector per document and a knn query for every document finds them all, in
this handle, after reopening and after a merge."""

import math
import os
import subprocess
import sys

import pytest

import kest
import other_process
from kest import _kest
from conftest import needs_test_hooks

DIMS = 4
MAPPING = {"properties": {"v": {"type": "dense_vector", "dims": DIMS}, "n": {"type": "long"}}}
KEPT_OPEN = "another process has the index open"
JOIN_TIMEOUT = 60
BEFORE = 1  # documents committed before the failing write
WRITTEN = 8  # documents the failing write adds
ATTEMPTS = 3  # failed attempts before the one that commits


def vec(i):
    a = 0.7 * i + 0.3
    return [math.cos(a), math.sin(a), 0.5 + 0.1 * i, -1.0 if i % 3 == 0 else 1.0]


def vector_doc(i):
    return {"_id": f"d{i}", "n": i, "v": vec(i)}


def written():
    return [vector_doc(i) for i in range(BEFORE, BEFORE + WRITTEN)]


ALL_IDS = sorted(f"d{i}" for i in range(BEFORE + WRITTEN))


def knn_ids(index, k=BEFORE + WRITTEN):
    query = {"knn": {"field": "v", "query_vector": vec(3), "k": k}}
    return sorted(hit.id for hit in index.search({"query": query, "size": 100}).hits)


def start_process(script_lines):
    """A Python process running the lines, once it printed "open"."""
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(kest.__file__))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    proc = subprocess.Popen([sys.executable, "-c", "\n".join(script_lines)], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    assert proc.stdout.readline().strip() == "open", proc.stderr.read()
    return proc


def keep_file_open(path):
    """A process with the index open until its stdin closes: a commit waits
    for it to close the file, then gives up."""
    return start_process([
        "import select, sys, kest",
        f"index = kest.Index.open({path!r})",
        'print("open", flush=True)',
        f"select.select([sys.stdin], [], [], {JOIN_TIMEOUT})",
    ])


def bulk(index):
    index.bulk(written())


def update(index):
    assert index.update("d3", {"n": 30}) is True


def transaction(index):
    with index.transaction() as txn:
        for d in written():
            txn.add(d)


# The write, whether it updates the bulk's documents, and the replaced
# versions its graph keeps tombstoned once it committed.
WRITES = [(bulk, False, 0), (update, True, 1), (transaction, False, 0)]

# update() reports every engine error as ValueError, a held lock and an I/O
# failure included; the other writes raise RuntimeError for those.
REFUSAL_TYPE = {bulk: RuntimeError, update: ValueError, transaction: RuntimeError}


def check_each_vector_once(path, index, tombstoned, extra_docs=0):
    docs = BEFORE + WRITTEN
    assert index.count({"match_all": {}}) == docs + extra_docs
    assert _kest._test_vector_counts(index, "v") == (docs + tombstoned, tombstoned)
    assert knn_ids(index) == ALL_IDS
    del index
    reopened = _kest.Index.open(path)
    assert _kest._test_vector_counts(reopened, "v") == (docs + tombstoned, tombstoned)
    assert knn_ids(reopened) == ALL_IDS
    reopened.admin.force_merge(1)
    assert knn_ids(reopened) == ALL_IDS


def new_index(path, updated):
    index = _kest.Index.create(path, mapping=MAPPING)
    index.add(vector_doc(0))
    if updated:
        index.bulk(written())
    return index


@needs_test_hooks
@pytest.mark.parametrize("write,updated,tombstoned", WRITES, ids=["bulk", "update", "transaction"])
def test_commit_given_up_for_an_open_file_stores_each_vector_once_when_retried(
        path, write, updated, tombstoned):
    index = new_index(path, updated)
    keeper = keep_file_open(path)
    try:
        index.set_write_timeout(0.05)
        for _ in range(ATTEMPTS):
            with pytest.raises(REFUSAL_TYPE[write], match=f"^I/O error: {KEPT_OPEN}: "):
                write(index)
    finally:
        keeper.communicate(input="", timeout=JOIN_TIMEOUT)
    index.set_write_timeout(5.0)
    write(index)
    check_each_vector_once(path, index, tombstoned)


@needs_test_hooks
@pytest.mark.parametrize("holder", other_process.WRITE_LOCK_HOLDERS)
@pytest.mark.parametrize("write,updated,tombstoned", WRITES, ids=["bulk", "update", "transaction"])
def test_write_refused_for_the_lock_stores_each_vector_once_when_retried(
        path, write, updated, tombstoned, holder):
    start, finish, refusal = other_process.WRITE_LOCK_HOLDERS[holder]
    index = new_index(path, updated)
    # Another process holds the write lock. (Handles of one process share
    # one writer: there, a write waits for the other handle's write to end.)
    proc = start(path)
    try:
        index.set_write_timeout(0.05)
        for _ in range(ATTEMPTS):
            with pytest.raises(REFUSAL_TYPE[write], match=f"^{refusal}"):
                write(index)
    finally:
        finish(proc)
    index.set_write_timeout(5.0)
    write(index)
    check_each_vector_once(path, index, tombstoned)


REFUSED = {"_id": "bad", "v": [1.0, 2.0]}  # two of four dimensions


def refused_bulk_item(index):
    with pytest.raises(ValueError, match="bulk item 8: "):
        index.bulk(written() + [REFUSED])


def refused_transaction_document(index):
    with pytest.raises(ValueError):
        with index.transaction() as txn:
            for d in written() + [REFUSED]:
                txn.add(d)


def rolled_back_transaction(index):
    with pytest.raises(KeyError):
        with index.transaction() as txn:
            for d in written():
                txn.add(d)
            raise KeyError("leave")


@needs_test_hooks
@pytest.mark.parametrize("fail", [refused_bulk_item, refused_transaction_document,
                                  rolled_back_transaction],
                         ids=["bulk item", "transaction document", "rollback"])
def test_refused_and_rolled_back_writes_leave_no_vectors(path, fail):
    index = new_index(path, False)
    fail(index)
    assert _kest._test_vector_counts(index, "v") == (BEFORE, 0)
    index.bulk(written())
    check_each_vector_once(path, index, 0)


def test_update_in_the_segment_id_another_handle_took_keeps_its_vector(path):
    """Both handles have the same segment id in mind for their next
    documents; the second commits a note under it, and the first's update
    of that note gives it a vector while deleting the old version in the
    segment of that id."""
    created = new_index(path, True)
    del created
    first = kest.Index.open(path)
    second = kest.Index.open(path)
    second.add({"_id": "note", "n": 0})
    assert first.update("note", {"v": vec(3)}) is True
    for index in (first, second, kest.Index.open(path)):
        assert knn_ids(index, k=BEFORE + WRITTEN + 1) == sorted(ALL_IDS + ["note"])


@pytest.mark.parametrize("merges", [1, 2, 3, 4])
def test_commit_after_another_handle_rewrote_the_blob_keeps_its_vectors(path, merges):
    """The second handle's merges only remap the field's resolver, so each
    blob they write has the length of the one before and may take the
    blocks of the first handle's blob once a commit freed them. The first
    handle's next commit must still start from the remapped blob, or it puts
    back a resolver that names the merged segments. How many merges bring
    the blob back to those blocks depends on the allocator."""
    first = new_index(path, True)
    second = kest.Index.open(path)
    for n in range(merges):
        second.add({"n": n})
        second.admin.force_merge(1)
    assert first.update("d0", {"v": vec(5)}) is True
    for index in (first, second, kest.Index.open(path)):
        assert knn_ids(index) == ALL_IDS
