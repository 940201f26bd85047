"""Peak memory of a segment merge against the bytes it merges.

An index is bulk-loaded in ten commits (--docs documents: a short text, a
keyword and, on the vector side, a --dims-dim dense_vector), then a fresh
process opens it and runs force_merge(1). The row is that process's peak
RSS growth over its RSS after the open (VmHWM, reset by clear_refs), its
ratio to the merged segment's bytes (read from the file's commit), how
much the file grew and the merge's time. The
vector side also rewrites the field's graph for the merged documents,
which this process reads first; the side without vectors shows the
segment merge alone (--dims 0 runs it alone).

Sides: --after (default: this PYTHONPATH) and --before (module paths),
alternating over --rounds rounds; every round merges a fresh copy of the
side's built index, kept under build/bench-merge-memory/<side>/.

Measured (release builds, before = merged segments held whole until
written; after = payloads through a 1 MiB spool into scratch runs):
  100k docs, 3 rounds: 32-dim merged 69 MB, peak 137.7 -> 25.2 MiB
  (2.09x -> 0.38x merged); no vectors merged 17 MB, 31.7 -> 22.1 MiB
  (2.02x -> 1.41x); merge time 0.61x and 0.78x of before.
  1M docs, no vectors, 2 rounds: merged 166 MB, 248.1 -> 176.1 MiB
  (1.57x -> 1.11x), 2.37 -> 1.66 s.
With the spool's scratch in a file of its own beside the index instead of
runs of the index (100k docs, 3 rounds, before = scratch runs): the file
grew 138.0 -> 69.9 MB on the 32-dim side (merged 69.2 MB) and 32.4 ->
16.7 MB without vectors (merged 16.5 MB); peaks and times unchanged.
The merged segment is no longer among what remains; the sources' inverted
components, read whole for the term walk, still are (the rest is not
broken down here).

  PYTHONPATH=build/release/python python3 bench/merge_memory.py \\
      --before /work/other/build/release/python --docs 100000
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from run import _status as status, reset_peak_rss as reset_peak  # noqa: E402
BULKS = 10
WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india",
         "juliet", "kilo", "lima", "mike", "november", "oscar", "papa", "quebec", "romeo"]


def child_build(a):
    import random

    import kest

    import numpy as np

    props = {"body": {"type": "text"}, "tag": {"type": "keyword"}}
    if a["dims"]:
        props["v"] = {"type": "dense_vector", "dims": a["dims"]}
    idx = kest.Index.create(a["path"], {"mappings": {"properties": props}})
    rng = random.Random(7)
    vrng = np.random.default_rng(7)
    per = a["docs"] // BULKS
    for b in range(BULKS):
        vs = vrng.standard_normal((per, a["dims"])).tolist() if a["dims"] else None
        docs = []
        for j in range(per):
            d = {"_id": f"d{b * per + j}", "body": " ".join(rng.choices(WORDS, k=20)),
                 "tag": f"t{j % 50}"}
            if vs is not None:
                d["v"] = vs[j]
            docs.append(d)
        idx.bulk(docs)
    del idx
    return {"file": os.path.getsize(a["path"])}


def segment_bytes(path):
    """The bytes of the segments the file's current commit lists, read from
    its header and root block (a plain snapshot: a merged index lists few)."""
    import struct

    with open(path, "rb") as f:
        head = f.read(49)
        slot = 16 if head[48] == 0 else 32
        (block,) = struct.unpack_from("<Q", head, slot)
        f.seek(4096 + block * 262144)
        root = f.read(262144)
    (next_block, count) = struct.unpack_from("<QI", root, 0)
    assert next_block != 2**64 - 1, "a chained snapshot"
    return sum(struct.unpack_from("<Q", root, 20 + 36 * i + 28)[0] for i in range(count))


def child_merge(a):
    import kest

    idx = kest.Index.open(a["path"])
    before = os.path.getsize(a["path"])
    base = reset_peak()
    started = time.perf_counter()
    idx.admin.force_merge(1)
    seconds = time.perf_counter() - started
    peak = status("VmHWM") - base
    del idx
    return {"peak": peak, "seconds": seconds, "file_before": before,
            "merged": segment_bytes(a["path"]),
            "grown": os.path.getsize(a["path"]) - before}


def run_child(pythonpath, fn, a):
    env = dict(os.environ, PYTHONPATH=pythonpath)
    out = subprocess.run([sys.executable, __file__, "--child", fn, json.dumps(a)], env=env,
                         capture_output=True, text=True, timeout=3600)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--after", default=os.environ.get("PYTHONPATH", ""))
    p.add_argument("--before")
    p.add_argument("--docs", type=int, default=100_000)
    p.add_argument("--dims", type=int, default=32)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--dir", default=os.path.join(HERE, "..", "build", "bench-merge-memory"))
    args = p.parse_args()
    sides = ([("before", args.before)] if args.before else []) + [("after", args.after)]
    results = {}
    # --dims 0: the side without vectors alone.
    all_dims = (args.dims, 0) if args.dims else (0,)
    for dims in all_dims:
        built = {}
        for name, path in sides:
            d = os.path.join(args.dir, name)
            os.makedirs(d, exist_ok=True)
            src = os.path.join(d, f"built-{args.docs}-{dims}.kest")
            if os.path.exists(src):
                os.remove(src)
            run_child(path, "build", {"path": src, "docs": args.docs, "dims": dims})
            built[name] = src
        for _ in range(args.rounds):
            for name, path in sides:
                work = built[name] + ".work"
                shutil.copyfile(built[name], work)
                r = run_child(path, "merge", {"path": work})
                os.remove(work)
                results.setdefault((dims, name), []).append(r)
        for name, _ in sides:
            os.remove(built[name])
    print(f"{'field':>12} {'side':>7} {'file MB':>8} {'merged MB':>9} {'grown MB':>8} "
          f"{'peak MiB':>9} {'peak/merged':>11} {'merge s':>8}")
    for (dims, name), rs in results.items():
        peak = statistics.median(r["peak"] for r in rs)
        merged = statistics.median(r["merged"] for r in rs)
        grown = statistics.median(r["grown"] for r in rs)
        secs = statistics.median(r["seconds"] for r in rs)
        label = f"{dims}-dim" if dims else "no vectors"
        print(f"{label:>12} {name:>7} {rs[0]['file_before'] / 1e6:8.1f} {merged / 1e6:9.1f} "
              f"{grown / 1e6:8.1f} {peak / 2**20:9.1f} {peak / merged:11.2f} {secs:8.2f}")
    if args.before:
        for dims in all_dims:
            b = statistics.median(r["peak"] for r in results[(dims, "before")])
            a = statistics.median(r["peak"] for r in results[(dims, "after")])
            print(f"{dims or 'no'}-dim: peak after / before = {a / b:.2f}")
            b = statistics.median(r["seconds"] for r in results[(dims, "before")])
            a = statistics.median(r["seconds"] for r in results[(dims, "after")])
            print(f"{dims or 'no'}-dim: merge time after / before = {a / b:.2f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        fn = {"build": child_build, "merge": child_merge}[sys.argv[2]]
        print(json.dumps(fn(json.loads(sys.argv[3]))))
    else:
        main()
