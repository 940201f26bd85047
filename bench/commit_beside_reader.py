"""What writing while another process has the index open costs the file.

    python bench/commit_beside_reader.py [--docs 20000] [--batch 2000] [--rounds 4]

A writer alone with the file puts its blocks where earlier commits freed
space. While another process has the file open, a block free in the latest
commit may be one that process still reads, so the writer then puts every
block it writes before its commit (segments, vector blobs, the commit's
metadata) past the end of the file; the commit itself waits until the other
process has closed the file.

Starting from one seeded file with free space in it (a third of its documents
deleted, then merged), each round writes one `bulk` of --batch documents
(text and a vector each) in a writer process, either alone or beside a reader
process that closes the file once the commit waits for it, and then one
more alone on the file the rounds beside a reader left. Prints, per shape
and round, the file's size and its growth over the seeded file, and for the
writes alone the time of the `bulk`.

Nothing but kest and the standard library; the driver never opens the index
through kest, so its own locks never hide the writer's.
"""

import argparse
import fcntl
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

PENDING_BYTE = 49
TIMEOUT = 120

MAPPING = {"properties": {"t": {"type": "text"}, "n": {"type": "long"},
                          "v": {"type": "dense_vector", "dims": 16}}}

DOCS = """
import math
WORDS = [f"w{k}" for k in range(5000)]
def doc(prefix, i):
    return {"_id": f"{prefix}{i}", "n": i,
            "t": " ".join(WORDS[(i * 7919 + 13 * k) % len(WORDS)] for k in range(40)),
            "v": [math.sin(0.1 * i + k) for k in range(16)]}
"""

SEED = DOCS + """
import sys, kest
path, docs, batch = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
index = kest.Index.create(path, mapping=%r)
for lo in range(0, docs, batch):
    index.bulk([doc("s", i) for i in range(lo, min(docs, lo + batch))])
index.delete_by_query({"range": {"n": {"lt": docs // 3}}})
index.admin.force_merge()
""" % (MAPPING,)

WRITER = DOCS + """
import sys, time, kest
path, prefix, batch = sys.argv[1], sys.argv[2], int(sys.argv[3])
index = kest.Index.open(path)
index.set_write_timeout(%d)
start = time.perf_counter()
index.bulk([doc(prefix, i) for i in range(batch)])
print(time.perf_counter() - start, flush=True)
""" % TIMEOUT

READER = """
import sys, kest
index = kest.Index.open(sys.argv[1])
print("open", flush=True)
sys.stdin.read()
"""


def python(script, *args, **kw):
    return subprocess.Popen([sys.executable, "-c", script, *map(str, args)], text=True,
                            stdout=subprocess.PIPE, **kw)


def commit_waits(path):
    """Whether a commit holds the pending byte, waiting for the others."""
    fd = os.open(path, os.O_RDWR)
    try:
        layout = "hhqqi4x"  # struct flock
        asked = struct.pack(layout, fcntl.F_RDLCK, os.SEEK_SET, PENDING_BYTE, 1, 0)
        return struct.unpack(layout, fcntl.fcntl(fd, fcntl.F_GETLK, asked))[0] == fcntl.F_WRLCK
    finally:
        os.close(fd)


def round_alone(path, prefix, batch):
    writer = python(WRITER, path, prefix, batch)
    out, _ = writer.communicate(timeout=TIMEOUT)
    assert writer.returncode == 0
    return float(out)


def round_beside_reader(path, prefix, batch):
    reader = python(READER, path, stdin=subprocess.PIPE)
    assert reader.stdout.readline().strip() == "open"
    writer = python(WRITER, path, prefix, batch)
    deadline = time.monotonic() + TIMEOUT
    while not commit_waits(path):
        assert time.monotonic() < deadline and writer.poll() is None, "the commit never waited"
        time.sleep(0.001)
    waiting = os.path.getsize(path)
    reader.communicate(input="", timeout=TIMEOUT)
    writer.communicate(timeout=TIMEOUT)
    assert writer.returncode == 0
    return waiting


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--docs", type=int, default=20_000)
    ap.add_argument("--batch", type=int, default=2_000)
    ap.add_argument("--rounds", type=int, default=4)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        seeded = os.path.join(tmp, "seeded.kest")
        seed = python(SEED, seeded, a.docs, a.batch)
        seed.communicate(timeout=10 * TIMEOUT)
        assert seed.returncode == 0
        base = os.path.getsize(seeded)
        mb = 1 << 20
        print(f"seeded file: {base / mb:.1f} MiB ({a.docs} documents, a third deleted, merged)")
        for shape in ("alone", "beside a reader"):
            path = os.path.join(tmp, "work.kest")
            shutil.copyfile(seeded, path)
            for r in range(a.rounds):
                if shape == "alone":
                    took = round_alone(path, f"r{r}-", a.batch)
                    extra = f"bulk {took * 1000:.0f} ms"
                else:
                    waiting = round_beside_reader(path, f"r{r}-", a.batch)
                    extra = f"while the commit waited {(waiting - base) / mb:+.1f} MiB"
                size = os.path.getsize(path)
                print(f"{shape:16s} round {r + 1}: {size / mb:6.1f} MiB "
                      f"({(size - base) / mb:+.1f} MiB), {extra}", flush=True)
        # The space left free meanwhile is taken by the writes that follow
        # alone.
        took = round_alone(path, "after-", a.batch)
        size = os.path.getsize(path)
        print(f"{'then alone':16s} round 1: {size / mb:6.1f} MiB ({(size - base) / mb:+.1f} MiB), "
              f"bulk {took * 1000:.0f} ms")


if __name__ == "__main__":
    main()
