"""Single-thread knn queries per second of two kest builds, side by side.

suite_vector.py sweeps each ef once, in one process per build, beside the
peers; its rows move by a fifth between runs of one build, and runs of the
two builds minutes apart differ by as much again on a shared machine. Here
each build serves from a process of its own, both alive at once: each
builds the same index (suite_vector.py's cached vectors, in bulks of
50,000 as it makes them) and opens a second handle on it; then the parent
has them take turns, one pass over the queries at a time, so that a slow
stretch of the machine falls on both. Rows give the best of --passes
passes per side, for the handle that wrote the index and for the one
opened after it.

  PYTHONPATH=build/release/python python3 bench/vector_query_ab.py \\
      --before /work/other/build/release/python [--quantization int8]
"""

import argparse
import gc
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EFS = (10, 16, 32, 96)


def child(a):
    import numpy as np
    import kest._kest as kk
    from kest._kest import Index
    kk.set_num_threads(1)
    z = np.load(a.vectors)
    base, queries = z["base"], z["queries"]
    tmp = tempfile.mkdtemp(dir=a.dir)
    try:
        path = os.path.join(tmp, "v.kest")
        index = Index.create(path, mapping={"properties": {"v": {
            "type": "dense_vector", "dims": int(base.shape[1]),
            "quantization": a.quantization}}})
        docs = [{"_id": str(i), "v": row.tolist()} for i, row in enumerate(base)]
        for i in range(0, len(docs), 50_000):
            index.bulk(docs[i:i + 50_000])
        del docs
        gc.collect()
        handles = {"writer": index, "opened": Index.open(path)}
        qs = [q.tolist() for q in queries]
        print("ready", flush=True)
        # One pass per line asked: "<handle> <ef>", answered with its seconds.
        for line in sys.stdin:
            name, ef = line.split()
            handle, ef = handles[name], int(ef)
            t = time.perf_counter()
            for q in qs:
                handle.search({"query": {"knn": {"field": "v", "query_vector": q, "k": 10,
                                                 "num_candidates": ef}},
                               "size": 10, "_source": False}).hits
            print(f"{len(qs) / (time.perf_counter() - t)}", flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--after", default=os.environ.get("PYTHONPATH", ""))
    p.add_argument("--before", required=True)
    p.add_argument("--vectors", default=os.path.join(HERE, "..", "build", "bench-vector",
                                                     "lsa-200000-1000.npz"),
                   help="suite_vector.py's cached vectors (run it once first)")
    p.add_argument("--quantization", default="none", choices=("none", "int8"))
    p.add_argument("--passes", type=int, default=7)
    p.add_argument("--dir", default=os.path.join(HERE, "..", "build"))
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.child:
        return child(a)
    if not os.path.exists(a.vectors):
        sys.exit(f"no {a.vectors}: run bench/suite_vector.py once to make it")
    sides = {}
    for side, path in (("before", a.before), ("after", a.after)):
        env = dict(os.environ, PYTHONPATH=path)
        sides[side] = subprocess.Popen(
            [sys.executable, __file__, "--child", "--vectors", a.vectors, "--quantization",
             a.quantization, "--dir", a.dir, "--before", a.before],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    for side, proc in sides.items():
        if proc.stdout.readline().strip() != "ready":
            sys.exit(f"{side}: the child failed to build its index")
    best = {}
    for _ in range(a.passes):
        for name in ("writer", "opened"):
            for ef in EFS:
                for side, proc in sides.items():
                    proc.stdin.write(f"{name} {ef}\n")
                    proc.stdin.flush()
                    qps = float(proc.stdout.readline())
                    key = (f"{name}, ef {ef}", side)
                    best[key] = max(best.get(key, 0.0), qps)
    for proc in sides.values():
        proc.stdin.close()
        proc.wait()
    print(f"knn queries per second, one thread, quantization {a.quantization}, "
          f"best of {a.passes} passes, the two builds taking turns")
    print(f"{'row':<16} {'before':>9} {'after':>9} {'/before':>8}")
    for name in ("writer", "opened"):
        for ef in EFS:
            row = f"{name}, ef {ef}"
            b, f = best[(row, "before")], best[(row, "after")]
            print(f"{row:<16} {b:>9.0f} {f:>9.0f} {f / b:>8.2f}")


if __name__ == "__main__":
    main()
