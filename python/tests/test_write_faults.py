"""Writes that fail leave nothing behind, writes through a handle with an old
view act on the latest commit, deleting by query while other threads
search finds only committed documents, and a process that lost its locks
keeps what another process committed meanwhile."""

import gc
import fcntl
import os
import struct
import subprocess
import sys
import threading
import time

import pytest

import other_process
from kest import _kest

JOIN_TIMEOUT = 60


def ids(index, query=None):
    results = index.search({"query": query or {"match_all": {}}, "size": 100})
    return sorted(hit.id for hit in results.hits)


@pytest.mark.parametrize("holder", other_process.WRITE_LOCK_HOLDERS)
def test_write_refused_for_the_lock_is_stored_once_when_retried(path, holder):
    start, finish, refusal = other_process.WRITE_LOCK_HOLDERS[holder]
    index = _kest.Index.create(path, mapping={"properties": {"n": {"type": "long"}}})
    index.add({"_id": "u", "n": 1})
    # Handles of this process share one writer: there a write waits for
    # another handle's write; only another process holds the lock apart.
    proc = start(path)
    try:
        index.set_write_timeout(0.2)
        with pytest.raises(RuntimeError, match=f"^{refusal}"):
            index.add({"_id": "a"})
        with pytest.raises(RuntimeError, match=f"^{refusal}"):
            index.bulk([{"_id": "b0"}, {"_id": "b1"}], write_timeout=0.2)
        with pytest.raises(ValueError, match=f"^{refusal}"):
            index.update("u", {"n": 2})
        assert index.buffered_doc_count() == 0
    finally:
        finish(proc)
    index.add({"_id": "a"})
    index.bulk([{"_id": "b0"}, {"_id": "b1"}])
    assert index.update("u", {"n": 2}) is True
    assert ids(index) == ["a", "b0", "b1", "u"]
    assert index.get("u")["_source"] == {"_id": "u", "n": 2}


def test_update_through_a_handle_with_an_old_view_keeps_both_changes(path):
    _kest.Index.create(path).add({"_id": "u", "a": 0, "b": 0})
    first = _kest.Index.open(path)
    second = _kest.Index.open(path)
    assert second.get("u")["_source"]["a"] == 0  # the second handle's view
    assert first.update("u", {"a": 1}) is True
    assert second.update("u", {"b": 2}) is True
    reopened = _kest.Index.open(path)
    assert reopened.count({"term": {"_id": "u"}}) == 1
    assert reopened.get("u")["_source"] == {"_id": "u", "a": 1, "b": 2}


# The race is narrow (a search's refresh ending after a write's): this
# bounded loop guards the whole path; the engine's tests hold the refresh
# back with a hook to show the ordering itself.
def test_delete_by_query_while_other_threads_search(path):
    index = _kest.Index.create(path, mapping={"properties": {"k": {"type": "keyword"}}})
    stop = threading.Event()
    errors = []

    def search():
        while not stop.is_set():
            try:
                index.search({"query": {"match_all": {}}, "size": 1})
            except Exception as error:  # reported below
                errors.append(error)

    searchers = [threading.Thread(target=search, daemon=True) for _ in range(2)]
    for thread in searchers:
        thread.start()
    try:
        # Each round commits a segment; the merge policy rewrites them every
        # few rounds, so snapshots of older commits name segments that are gone.
        for i in range(200):
            index.add({"_id": f"d{i}", "k": "gone"})
            index.add({"_id": f"e{i}", "k": "kept"})
            assert index.delete_by_query({"term": {"k": "gone"}}) == 1
    finally:
        stop.set()
        for thread in searchers:
            thread.join(JOIN_TIMEOUT)
    assert not errors, errors[:3]
    assert index.count({"term": {"k": "gone"}}) == 0
    assert index.count({"term": {"k": "kept"}}) == 200


MAX_DOCUMENT_BYTES = 64 << 20  # documented in add() and bulk()


@pytest.mark.parametrize("write", ["add", "bulk"])
def test_document_over_the_size_limit_is_refused(path, write):
    index = _kest.Index.create(path, mapping={"properties": {"body": {"type": "keyword",
                                                                      "index": False,
                                                                      "doc_values": False}}})
    wrapper = len('{"body":""}')
    over = {"body": "a" * (MAX_DOCUMENT_BYTES - wrapper + 1)}
    message = (f"document is larger than the limit of {MAX_DOCUMENT_BYTES} bytes (64 MiB) "
               "per document, counted as compact JSON")
    with pytest.raises(ValueError) as info:
        if write == "add":
            index.add(over)
        else:
            index.bulk([{"_id": "small"}, over])
    assert message in str(info.value)
    assert index.buffered_doc_count() == 0
    assert index.count({"match_all": {}}) == 0
    del over
    at_limit = MAX_DOCUMENT_BYTES - wrapper - len('"_id":"at-limit",')
    index.add({"_id": "at-limit", "body": "a" * at_limit})
    assert index.count({"match_all": {}}) == 1


def drop_this_processs_locks(path):
    # The locks belong to kest's descriptor of the file, so closing another
    # one leaves them alone; unlocking through that descriptor stands for
    # whatever else could make the process lose them.
    kests = [int(fd) for fd in os.listdir("/proc/self/fd")
             if os.path.realpath(f"/proc/self/fd/{fd}") == os.path.realpath(path)]
    assert len(kests) == 1, kests
    unlock_all = struct.pack("hhqqi4x", fcntl.F_UNLCK, os.SEEK_SET, 0, 0, 0)  # struct flock
    fcntl.fcntl(kests[0], fcntl.F_OFD_SETLK, unlock_all)


def other_process_runs(path, *lines):
    code = "\n".join(["import kest", f"index = kest.Index.open({path!r})", *lines])
    done = subprocess.run([sys.executable, "-c", code], env=other_process.kest_env(),
                          capture_output=True, text=True, timeout=JOIN_TIMEOUT)
    assert done.returncode == 0, done.stderr


def test_a_process_that_lost_its_locks_keeps_the_work_another_committed(path):
    """Once this process lost its locks, another process commits while this
    one has the file open. The writer's checks against a stale state then
    keep that commit: the next write here reads it back under the write lock
    (its documents, deletions and vectors stay), and a commit on top of a
    mapping another writer extended is refused."""
    vectors = {"properties": {"n": {"type": "long"}, "v": {"type": "dense_vector", "dims": 2}}}
    index = _kest.Index.create(path, mapping=vectors)
    index.bulk([{"_id": "a0", "n": 0, "v": [1, 0]}, {"_id": "a1", "n": 1, "v": [0, 1]}])
    drop_this_processs_locks(path)
    other_process_runs(path, 'index.add({"_id": "b", "n": 2, "v": [1, 1]})',
                       'assert index.delete("a0")')
    assert index.delete("a1") is True
    knn = {"knn": {"field": "v", "query_vector": [1, 1], "k": 3}}
    for reader in (index, _kest.Index.open(path)):
        assert ids(reader) == ["b"]
        assert ids(reader, knn) == ["b"]

    drop_this_processs_locks(path)
    other_process_runs(path, 'index.add({"_id": "c", "extra": 5})')
    with pytest.raises(ValueError, match=r"^invalid value: cannot commit: the index mapping "
                                         r"gained 1 field\(s\) \(extra\) from another writer"):
        index.add({"_id": "d", "n": 3})
    del index, reader  # every handle: they share the writer
    reopened = _kest.Index.open(path)
    reopened.add({"_id": "d", "n": 3})
    assert ids(reopened) == ["b", "c", "d"]


# ---------------------------------------------------------------------------
# Every write against another process's commit that waits for this one

VECTORS = {"properties": {"n": {"type": "long"}, "tag": {"type": "keyword"},
                          "v": {"type": "dense_vector", "dims": 2}}}
WAITING_COMMIT = other_process.WRITE_LOCK_HOLDERS["committing"][2]
# Long enough that a write which waited for the lock instead of failing at
# once could not pass for one that failed at once.
PATIENT_TIMEOUT = 30.0


def refused_transaction(index):
    with index.transaction() as txn:
        txn.add({"_id": "t", "n": 7})


# The write and the exception its refusal raises (the README's list: update,
# delete and delete_by_query raise ValueError for every engine error).
EVERY_WRITE = {
    "add": (lambda index: index.add({"_id": "x", "n": 3}), RuntimeError),
    "add with a vector": (lambda index: index.add({"_id": "x", "v": [1, 1]}), RuntimeError),
    "bulk": (lambda index: index.bulk([{"_id": "x0", "n": 3}, {"_id": "x1", "n": 4}]),
             RuntimeError),
    "bulk with vectors": (lambda index: index.bulk([{"_id": "x0", "v": [1, 1]},
                                                    {"_id": "x1", "v": [1, 2]}]),
                          RuntimeError),
    "transaction": (refused_transaction, RuntimeError),
    "update": (lambda index: index.update("a0", {"n": 5}), ValueError),
    "delete": (lambda index: index.delete("a0"), ValueError),
    "delete_by_query": (lambda index: index.delete_by_query({"term": {"tag": "a"}}), ValueError),
    "force_merge": (lambda index: index.admin.force_merge(1), RuntimeError),
}


def refusal_of(write, index):
    """How the write failed, as (type, message, seconds taken), keeping no
    traceback that would hold the handle."""
    started = time.monotonic()
    try:
        write(index)
    except Exception as error:  # compared below
        return type(error), str(error), time.monotonic() - started
    return None, "", time.monotonic() - started


def handle_of_two_segments(path, write_timeout, after_knn):
    """The only handle of this process on a file of two segments (one to
    merge), fresh or after a knn has read the vectors."""
    created = _kest.Index.create(path, mapping=VECTORS)
    created.add({"_id": "a0", "n": 0, "tag": "a", "v": [1, 0]})
    created.add({"_id": "a1", "n": 1, "tag": "b", "v": [0, 1]})
    del created
    index = _kest.Index.open(path, write_timeout=write_timeout)
    if after_knn:
        knn = {"knn": {"field": "v", "query_vector": [1, 1], "k": 2}}
        assert ids(index, knn) == ["a0", "a1"]
    return index


@pytest.mark.parametrize("after_knn", [False, True], ids=["fresh handle", "after a knn"])
@pytest.mark.parametrize("write", EVERY_WRITE)
def test_every_write_refused_for_a_waiting_commit_says_so_plainly(path, write, after_knn):
    """No refusal for the lock names a document: a bulk of vectors fails as
    a bulk without them does, not as "bulk item 0"."""
    index = handle_of_two_segments(path, PATIENT_TIMEOUT, after_knn)
    call, expected = EVERY_WRITE[write]
    holder = other_process.hold_write_lock(path)
    try:
        kind, message, took = refusal_of(call, index)
        assert (kind, message[:len(WAITING_COMMIT)]) == (expected, WAITING_COMMIT), message
        assert took < PATIENT_TIMEOUT / 2
        assert index.buffered_doc_count() == 0
        del index
        gc.collect()
    finally:
        out = other_process.finish_holder(holder)
    assert out.split() == ["committed"]
    after = _kest.Index.open(path)
    assert ids(after) == ["a0", "a1", "from-other-process"]
    assert ids(after, {"knn": {"field": "v", "query_vector": [1, 1], "k": 3}}) == ["a0", "a1"]


@pytest.mark.parametrize("after_knn", [False, True], ids=["fresh handle", "after a knn"])
@pytest.mark.parametrize("write", EVERY_WRITE)
def test_every_write_refused_for_a_held_lock_says_so_plainly(path, write, after_knn):
    """Another process holds the write lock for the whole write timeout."""
    start, finish, refusal = other_process.WRITE_LOCK_HOLDERS["writing"]
    index = handle_of_two_segments(path, 0.1, after_knn)
    call, expected = EVERY_WRITE[write]
    holder = start(path)
    try:
        kind, message, _ = refusal_of(call, index)
        assert (kind, message[:len(refusal)]) == (expected, refusal), message
        assert index.buffered_doc_count() == 0
    finally:
        finish(holder)
    assert ids(index) == ["a0", "a1"]
