"""The index file opened and closed by other means (a copy taken for a backup,
a library reading it) in a process that has handles of it open: the
handles' locks stay, so another process's commit still waits for them and
fails after its write timeout, the handles read on (lazily too), and a copy
taken so opens as a whole index."""

import math
import os
import shutil
import subprocess
import sys

import pytest

import kest
import other_process

DIMS = 4
MAPPING = {"properties": {
    "t": {"type": "text"},
    "n": {"type": "long"},
    "v": {"type": "dense_vector", "dims": DIMS},
}}
BATCHES, PER_BATCH = 4, 150
WRITE_TIMEOUT = 0.5
KEPT_OPEN = "another process has the index open"


def vec(i):
    a = 0.37 * i + 0.1
    return [math.cos(a), math.sin(a), 0.2 + 0.01 * (i % 11), 1.0 if i % 2 else -1.0]


def doc(i):
    return {"_id": f"d{i}", "t": f"common word{i % 5}", "n": i, "v": vec(i)}


MODEL = {f"d{i}": doc(i) for i in range(BATCHES * PER_BATCH)}


def sources(index):
    hits = index.search({"query": {"match_all": {}}, "size": 10_000}).hits
    return {hit.id: dict(hit.source, _id=hit.id) for hit in hits}


def knn_ids(index, k=10):
    query = {"knn": {"field": "v", "query_vector": vec(7), "k": k, "num_candidates": 50}}
    return [hit.id for hit in index.search({"query": query, "size": k}).hits]


def shutil_copy(path, backup):
    shutil.copyfile(path, backup)


def open_and_close(path, backup):
    with open(path, "rb") as f:
        f.read(4096)


def descriptor_copy(path, backup):
    fd = os.open(path, os.O_RDONLY)
    try:
        with open(backup, "wb") as out:
            while chunk := os.read(fd, 1 << 16):
                out.write(chunk)
    finally:
        os.close(fd)


# Each keeps a copy at `backup`, or only reads the file.
OTHER_MEANS = {"shutil.copyfile": shutil_copy, "open and close": open_and_close,
               "os.open, read, os.close": descriptor_copy}

# Another process's add, with a short write timeout: prints "committed", or
# "refused", the seconds it took and the message.
OTHER_WRITER = f"""
import sys, time, kest
index = kest.Index.open(sys.argv[1])
index.set_write_timeout({WRITE_TIMEOUT})
started = time.monotonic()
try:
    index.add({{"_id": "from-other-process", "t": "other", "n": -1}})
except RuntimeError as e:
    print("refused", time.monotonic() - started, e, flush=True)
else:
    print("committed", flush=True)
"""


def other_process_writes(path):
    proc = subprocess.run([sys.executable, "-c", OTHER_WRITER, path],
                          env=other_process.kest_env(), capture_output=True, text=True,
                          timeout=other_process.JOIN_TIMEOUT)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


@pytest.mark.parametrize("other_means", OTHER_MEANS.values(), ids=OTHER_MEANS.keys())
def test_opening_and_closing_the_file_by_other_means_keeps_the_handles_locks(
        tmp_path, other_means):
    path = str(tmp_path / "live.kest")
    backup = str(tmp_path / "backup.kest")
    index = kest.Index.create(path, mapping=MAPPING)
    for batch in range(BATCHES):
        index.bulk([doc(batch * PER_BATCH + i) for i in range(PER_BATCH)])
    second = kest.Index.open(path)
    # Results whose sources are read only after the other process tried.
    early = second.search({"query": {"match": {"t": "common"}}, "size": 10_000}).hits
    expected_knn = knn_ids(index)

    other_means(path, backup)

    outcome = other_process_writes(path)
    assert outcome.startswith("refused "), outcome
    _, seconds, message = outcome.split(" ", 2)
    assert float(seconds) >= WRITE_TIMEOUT
    assert message.startswith(f"I/O error: {KEPT_OPEN}"), message

    assert {hit.id: dict(hit.source, _id=hit.id) for hit in early} == MODEL
    assert sources(index) == MODEL and sources(second) == MODEL
    assert knn_ids(second) == expected_knn
    assert index.get("from-other-process") is None

    if os.path.exists(backup):
        copy = kest.Index.open(backup)
        assert sources(copy) == MODEL
        assert knn_ids(copy) == expected_knn
        del copy

    # Once this process let go, the other process commits.
    del index, second, early
    assert other_process_writes(path) == "committed"
    assert kest.Index.open(path).get("from-other-process") is not None
