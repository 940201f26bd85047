"""Memory that runs out inside a write: the write raises MemoryError and leaves
the index and the handle as they were before the call, whichever allocation
failed, and the next write stores only its own documents."""

import itertools
import json
import os
import resource
import shutil
import subprocess
import sys
import textwrap
import threading

import pytest

from conftest import needs_test_hooks
from kest import _kest

MAPPING = {
    "properties": {
        "title": {"type": "text"},
        "tag": {"type": "keyword"},
        "n": {"type": "long"},
        "v": {"type": "dense_vector", "dims": 2},
        "kids": {"type": "nested"},
        "kids.name": {"type": "keyword"},
    }
}

# Allocations a write may make before the countdown gives up on reaching its
# end: far above what the writes below make, so only a write that never
# stops failing ends the loop here.
MAX_ALLOCATIONS = 200_000


def doc(i, **extra):
    out = {"_id": f"d{i}", "title": f"word{i} common", "tag": "ab"[i % 2], "n": i,
           "v": [float(i), 1.0], "kids": [{"name": f"k{i}"}]}
    out.update(extra)
    return out


def build_template(path, segment_per_document):
    """Committed segments (a document each for a forced merge to work on), a
    deleted document and vectors linked into the graph."""
    options = {"memory_budget": 1} if segment_per_document else {}
    index = _kest.Index.create(path, mapping=MAPPING, **options)
    index.bulk([doc(i) for i in range(4)])
    index.bulk([doc(i) for i in range(4, 8)])
    index.add(doc(8))
    assert index.delete("d3") is True
    del index


def state(path, index, fresh_handle=True):
    """What the handle (and a handle opened afresh) sees: every document with
    its source, the mapping, the nearest vectors and what the writer
    buffers."""
    def seen(handle):
        hits = handle.search({"query": {"match_all": {}}, "size": 1000}).hits
        docs = sorted((hit.id, json.dumps(hit.source, sort_keys=True)) for hit in hits)
        knn = handle.search({"query": {"knn": {"field": "v", "query_vector": [3.0, 1.0], "k": 3,
                                               "num_candidates": 20}}, "size": 3}).hits
        return docs, handle.mapping(), [hit.id for hit in knn]
    fresh = seen(_kest.Index.open(path)) if fresh_handle else None
    return seen(index), fresh, index.buffered_doc_count()


def state_of(full, fresh_handle):
    return full if fresh_handle else (full[0], None, full[2])


def write_kinds():
    """Each write: (name, open options, the write)."""
    def transaction(index):
        with index.transaction() as txn:
            txn.add(doc(20, fresh="t"))
            txn.add(doc(21))

    return {
        "add": ({}, lambda index: index.add(doc(20))),
        "add_new_fields": ({}, lambda index: index.add(
            doc(20, fresh="text here", deep={"x": 1, "y": "2020-01-02"}))),
        "bulk": ({}, lambda index: index.bulk([doc(20), doc(21, fresh=1.5), doc(22)])),
        # Every document fills the memory budget, so the bulk flushes segments
        # of its own before its commit.
        "bulk_flushing": ({"memory_budget": 1},
                          lambda index: index.bulk([doc(20), doc(21, fresh=1), doc(22)])),
        "update": ({}, lambda index: index.update("d1", {"n": 42, "fresh": "u"})),
        "delete": ({}, lambda index: index.delete("d2")),
        "delete_by_query": ({}, lambda index: index.delete_by_query({"term": {"tag": "a"}})),
        "transaction": ({}, transaction),
        "force_merge": ({}, lambda index: index.admin.force_merge(1)),
    }


WRITES = write_kinds()


def outcome(result):
    """A write's result without the time a bulk took."""
    if isinstance(result, dict):
        return {k: v for k, v in result.items() if k != "took"}
    return result


@needs_test_hooks
@pytest.mark.spread
@pytest.mark.parametrize("kind", sorted(WRITES))
def test_each_failed_allocation_of_a_write_leaves_everything_as_before(tmp_path, kind):
    options, write = WRITES[kind]
    template = str(tmp_path / "template.kest")
    build_template(template, segment_per_document=kind == "force_merge")

    def fresh_copy(name):
        path = str(tmp_path / f"{name}.kest")
        shutil.copyfile(template, path)
        return path, _kest.Index.open(path, **options)

    # What the write makes of the index when no allocation fails.
    expected_path, expected_index = fresh_copy("expected")
    expected_result = outcome(write(expected_index))
    expected = state(expected_path, expected_index)

    copies = itertools.count()
    path, index = fresh_copy(f"copy{next(copies)}")
    before = state(path, index)
    # A forced merge changes only how the documents lie in segments.
    assert (before == expected) == (kind == "force_merge")
    failed = 0
    for n in range(1, MAX_ALLOCATIONS):
        _kest._test_fail_allocation(n)
        try:
            result = write(index)
        except MemoryError as e:
            assert _kest._test_fail_allocation(0), f"allocation {n}: {e}"
            assert str(e).startswith("out of memory: "), str(e)
            # A handle opened afresh, now and then: opening one costs more
            # than the write.
            fresh_handle = failed % 25 == 0
            assert state(path, index, fresh_handle) == state_of(before, fresh_handle), \
                f"allocation {n} failed"
            failed += 1
            continue
        if not _kest._test_fail_allocation(0):
            break  # the write made fewer than n allocations: every one has failed once
        # A failure the write got over (a step after its commit, say): it
        # happened once, with all its effect; the next n starts afresh.
        assert (outcome(result), state(path, index)) == (expected_result, expected), \
            f"allocation {n}"
        path, index = fresh_copy(f"copy{next(copies)}")
    else:
        pytest.fail("the write never got through")
    assert failed > 10
    # The write that got through stored its own changes and nothing of the
    # failed ones before it.
    assert (outcome(result), state(path, index)) == (expected_result, expected)


CAPPED_CHILD = textwrap.dedent("""
    import json, resource, sys
    from kest import _kest

    path, headroom = sys.argv[1], int(sys.argv[2])
    index = _kest.Index.create(path, mapping={"properties": {"text": {"type": "text"}}},
                               memory_budget=1 << 40)
    index.add({"_id": "first", "text": "before the bulk"})
    words = " ".join(f"w{j}" for j in range(400))
    docs = [{"_id": f"b{i}", "text": words + f" u{i}"} for i in range(60_000)]
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    cap = size + headroom
    if hard != resource.RLIM_INFINITY:
        cap = min(cap, hard)
    resource.setrlimit(resource.RLIMIT_AS, (cap, hard))  # lowers the soft limit only
    out = {}
    try:
        index.bulk(docs)
        out["bulk"] = "stored"
    except MemoryError as e:
        out["bulk"] = "MemoryError: " + str(e)
    del docs
    index.add({"_id": "after", "text": "after the bulk"})
    out["ids"] = sorted(hit.id for hit in index.search({"size": 10}).hits)
    out["count"] = index.count({"match_all": {}})
    out["fresh"] = _kest.Index.open(path).count({"match_all": {}})
    print(json.dumps(out))
""")


def lowered_address_space_limit(cap):
    """preexec_fn: caps the child's address space, lowering only (a hard limit
    is never raised)."""
    def cap_it():
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        limit = cap if hard == resource.RLIM_INFINITY else min(cap, hard)
        if soft != resource.RLIM_INFINITY:
            limit = min(limit, soft)
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    return cap_it


def test_a_bulk_out_of_memory_raises_and_the_process_goes_on(tmp_path):
    path = str(tmp_path / "capped.kest")
    # The child caps itself once its documents are made, a little above
    # what it then holds: the bulk's segment cannot fit, its documents can.
    proc = subprocess.run(
        [sys.executable, "-c", CAPPED_CHILD, path, str(96 << 20)],
        capture_output=True, text=True, timeout=600,
        preexec_fn=lowered_address_space_limit(8 << 30))
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout)
    assert out["bulk"].startswith("MemoryError: out of memory"), out
    # Nothing of the failed bulk reached the file or waits in the writer.
    assert out == {"bulk": out["bulk"], "ids": ["after", "first"], "count": 2, "fresh": 2}


# Memory that runs out inside a read: MemoryError, never an I/O error or a
# bad value, and the handle and the file stay as they were.

def read_kinds():
    """Each read: (name, what runs before the failure is armed, the read).
    The first part gets what the read works on from a fresh handle."""
    def searched(index):
        return index.search({"query": {"match": {"title": "common"}}, "size": 100})

    def with_handle(index):
        return index

    return {
        "search": (with_handle, lambda index: sorted(hit.id for hit in searched(index).hits)),
        "knn": (with_handle, lambda index: [hit.id for hit in index.search(
            {"query": {"knn": {"field": "v", "query_vector": [3.0, 1.0], "k": 3,
                               "num_candidates": 20}}, "size": 3}).hits]),
        "get": (with_handle, lambda index: index.get("d1")),
        "count": (with_handle, lambda index: index.count({"term": {"tag": "a"}})),
        "hit_source": (searched, lambda results: sorted(
            json.dumps(hit.source, sort_keys=True) for hit in results.hits)),
        "update": (with_handle, lambda index: index.update("d1", {"n": 42})),
        "delete_by_query": (with_handle,
                            lambda index: index.delete_by_query({"term": {"tag": "a"}})),
        "force_merge": (with_handle, lambda index: index.admin.force_merge(1)),
    }


READS = read_kinds()


@needs_test_hooks
@pytest.mark.parametrize("kind", sorted(READS))
def test_a_read_that_finds_no_address_space_raises_memory_error(tmp_path, kind):
    """Each region a read reserves for the blocks it reads, made to fail in
    turn on a fresh handle."""
    prepare, read = READS[kind]
    template = str(tmp_path / "template.kest")
    build_template(template, segment_per_document=kind == "force_merge")
    copies = itertools.count()

    def fresh_copy():
        path = str(tmp_path / f"copy{next(copies)}.kest")
        shutil.copyfile(template, path)
        return path, _kest.Index.open(path)

    expected_path, expected_index = fresh_copy()
    expected_result = outcome(read(prepare(expected_index)))
    expected = state(expected_path, expected_index)
    before = state(*fresh_copy())
    failed = 0
    for n in itertools.count(1):
        path, index = fresh_copy()
        target = prepare(index)
        _kest._test_fail_region_reservation(n)
        try:
            result = read(target)
        except MemoryError as e:
            assert _kest._test_fail_region_reservation(0), f"reservation {n}: {e}"
            assert str(e).startswith("out of memory: "), str(e)
            assert state(path, index) == before, f"reservation {n} failed"
            # The handle (and results) read on as if nothing had happened.
            assert outcome(read(target)) == expected_result
            assert state(path, index) == expected
            failed += 1
            continue
        if not _kest._test_fail_region_reservation(0):
            break  # the read reserved fewer than n regions: each has failed once
        # A failure the read got over (a region it would have read ahead,
        # say): its answer is whole.
        assert (outcome(result), state(path, index)) == (expected_result, expected), \
            f"reservation {n}"
    assert failed > 0
    assert (outcome(result), state(path, index)) == (expected_result, expected)


def result_parts():
    """Each part of a result that is built as Python objects when first
    asked for: (name, the part)."""
    return {
        "source": lambda results: results.hits[0].source,
        "fields": lambda results: results.hits[0].fields,
        "aggregations": lambda results: results.aggregations,
    }


PARTS = result_parts()


@pytest.mark.parametrize("part", sorted(PARTS))
def test_python_running_out_while_building_a_result_raises_memory_error(tmp_path, part):
    """The interpreter's n-th allocation made to fail, for each n until the
    part is built: MemoryError each time, and the part built whole
    afterwards."""
    testcapi = pytest.importorskip("_testcapi")
    path = str(tmp_path / "built.kest")
    build_template(path, segment_per_document=False)
    index = _kest.Index.open(path)
    request = {"query": {"term": {"tag": "b"}}, "size": 1, "fields": ["n", "tag"],
               "aggs": {"tags": {"terms": {"field": "tag"}}}}
    get = PARTS[part]
    expected = get(index.search(request))
    failed = 0
    for n in itertools.count():
        results = index.search(request)
        testcapi.set_nomemory(n, n + 1)
        try:
            got = get(results)
        except MemoryError:
            failed += 1
            continue
        finally:
            testcapi.remove_mem_hooks()
        break
    assert failed > 0
    assert got == expected and get(results) == expected


# A thread's first call into the module: what the C library keeps for the
# thread is made there, and when memory has run out the call raises
# MemoryError rather than the process ending.

@needs_test_hooks
def test_a_thread_whose_first_call_finds_no_memory_raises_and_calls_again(tmp_path):
    index = _kest.Index.create(str(tmp_path / "t.kest"))
    index.add({"_id": "a"})
    _kest._test_pool_threads()  # its workers are not the thread to fail
    said = []

    def two_calls():
        for _ in range(2):
            try:
                said.append(index.count({"match_all": {}}))
            except MemoryError as e:
                said.append(str(e))

    _kest._test_fail_next_thread_memory()
    thread = threading.Thread(target=two_calls)
    thread.start()
    thread.join()
    assert said == ["out of memory: a memory allocation failed", 1]
    assert index.count({"match_all": {}}) == 1


WORKER_CHILD = textwrap.dedent("""
    import kest
    from kest import _kest
    _kest._test_fail_next_thread_memory()
    try:
        kest.set_num_threads(2)
        print("built")
    except MemoryError as e:
        print("MemoryError:", e)
    kest.set_num_threads(2)
    print(_kest._test_pool_threads())
""")


@needs_test_hooks
def test_a_worker_that_finds_no_memory_at_its_start_is_one_that_could_not_start():
    proc = subprocess.run([sys.executable, "-c", WORKER_CHILD], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.splitlines() == [
        "MemoryError: out of memory: cannot start a thread: Cannot allocate memory (os error 12)",
        "2"]


THREAD_CHILD = textwrap.dedent("""
    import json, resource, sys, threading
    from kest import _kest

    path, count, headroom = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    index = _kest.Index.create(path, mapping={"properties": {"t": {"type": "text"}}})
    index.add({"_id": "first", "t": "before the bulk"})
    docs = [{"t": f"w{i}"} for i in range(count)]
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    cap = size + headroom
    if hard != resource.RLIM_INFINITY:
        cap = min(cap, hard)
    resource.setrlimit(resource.RLIMIT_AS, (cap, hard))
    out = {}

    def in_a_new_thread(name, call):
        def run():
            try:
                out[name] = call()
            except MemoryError as e:
                out[name] = "MemoryError: " + str(e)
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()

    in_a_new_thread("bulk", lambda: index.bulk(docs)["errors"])
    del docs
    in_a_new_thread("add", lambda: index.add({"_id": "after", "t": "after the bulk"}))
    in_a_new_thread("ids", lambda: sorted(hit.id for hit in index.search({"size": 10}).hits))
    out["fresh"] = _kest.Index.open(path).count({"match_all": {}})
    print(json.dumps(out))
""")


def test_a_fresh_thread_out_of_memory_raises_and_the_process_goes_on(tmp_path):
    """A bulk whose documents do not fit the capped address space, from a
    thread that never called the module before. The cap leaves no room for
    the allocator arena the C library would give the thread (64 MiB), so
    every allocation the C library makes for the thread takes address space
    that the bulk's first call has used up by the time it fails."""
    path = str(tmp_path / "capped.kest")
    proc = subprocess.run(
        [sys.executable, "-c", THREAD_CHILD, path, str(200_000), str(32 << 20)],
        capture_output=True, text=True, timeout=600,
        preexec_fn=lowered_address_space_limit(8 << 30))
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout)
    assert out == {"bulk": "MemoryError: out of memory: a memory allocation failed",
                   "add": None, "ids": ["after", "first"], "fresh": 2}, out
