"""What a process that writes vectors and searches them pays for holding the
field's graph: the writer's graph and the snapshots' state are one copy.

Rows, each in a fresh process of the side's module (sides interleaved):
  open + knn            open, knn k = 10: peak RSS growth (the reference)
  write, knn            open, one-document add with a vector (the first
                        vector write after an open), then the first knn
                        after it: time and the bytes the knn read
                        (/proc/self/io rchar)
  knn, write            open, knn, then the first vector write after it
  bulk + cycles         a new index bulk-loaded in 10,000-document bulks,
                        then --cycles one-document add + knn cycles: peak
                        RSS growth of the whole process; with --phases, also
                        the peak of each bulk and of the cycles (the peak
                        restarted before each), and which bulk set it
Targets, printed as ratios: the bulk + cycles peak over the open + knn peak
(within 1.5x), and the first knn after a vector write reads no graph bytes
(its read bytes far below the field's chain).

Sides: --after (default: this PYTHONPATH) and --before (module paths). The
built index of each side is kept under build/bench-vector-share/<side>/ and
each write row works on a copy of it.

Usage: python bench/vector_share_probe.py --before PATH [--after PATH]
       [--size 100000] [--dims 32] [--rounds 2] [--cycles 20]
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
CHUNK = 10_000
SEED = 20240611


def rchar():
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    return 0


def docs(prefix, start, count, dims, stream):
    import numpy as np

    vs = np.random.default_rng([SEED, dims, stream]).standard_normal((count, dims),
                                                                    dtype=np.float32)
    return [{"_id": f"{prefix}{start + j}", "body": f"w{(start + j) % 997} w{j % 89}",
             "v": vs[j].tolist()} for j in range(count)]


def knn_request(dims):
    import numpy as np

    qv = np.random.default_rng([SEED, dims, 999_999]).standard_normal(dims).tolist()
    return {"query": {"knn": {"field": "v", "query_vector": qv, "k": 10}}, "_source": False}


def mapping(dims):
    return {"mappings": {"properties": {"body": {"type": "text"},
                                        "v": {"type": "dense_vector", "dims": dims}}}}


def bulk_load(idx, size, dims, phases=None, base=0):
    for start in range(0, size, CHUNK):
        batch = docs("d", start, min(CHUNK, size - start), dims, start // CHUNK)
        if phases is not None:
            reset_peak()
        idx.bulk(batch)
        if phases is not None:
            phases.append(status("VmHWM") - base)


def ms_of(fn):
    t0 = time.perf_counter()
    out = fn()
    return 1000 * (time.perf_counter() - t0), out


def child(a):
    import kest

    dims, kind = a["dims"], a["kind"]
    req = knn_request(dims)
    knn = lambda idx: len(idx.search(req, size=10).hits)  # noqa: E731
    if kind == "build":
        idx = kest.Index.create(a["path"], mapping(dims))
        bulk_load(idx, a["size"], dims)
        return {"file": os.path.getsize(a["path"])}
    extra = docs("a", a["size"], a["cycles"] + 1, dims, 50_000 + a["round"])
    base = reset_peak()
    out = {}
    phases = [] if a.get("phases") else None
    if kind == "bulk_cycles":
        idx = kest.Index.create(a["path"], mapping(dims))
        bulk_load(idx, a["size"], dims, phases, base)
        if phases is not None:
            reset_peak()
    else:
        idx = kest.Index.open(a["path"])
    if kind == "open_knn":
        out["knn_ms"], _ = ms_of(lambda: knn(idx))
    elif kind == "write_knn":
        out["write_ms"], _ = ms_of(lambda: idx.add(extra[0]))
        r0 = rchar()
        out["knn_ms"], _ = ms_of(lambda: knn(idx))
        out["knn_read"] = rchar() - r0
    elif kind == "knn_write":
        out["knn_ms"], _ = ms_of(lambda: knn(idx))
        out["write_ms"], _ = ms_of(lambda: idx.add(extra[0]))
    if kind in ("bulk_cycles", "write_knn"):
        for d in extra[1:]:
            idx.add(d)
            if knn(idx) != 10:
                raise SystemExit("knn found fewer than 10")
    if phases is not None and kind == "bulk_cycles":
        cycles = status("VmHWM") - base
        top = max(range(len(phases)), key=phases.__getitem__)
        out["peak"] = max(max(phases), cycles)
        out["bulk_peak"], out["top_bulk"], out["cycles_peak"] = phases[top], top, cycles
        return out
    out["peak"] = status("VmHWM") - base
    return out


def run_child(path, a):
    env = dict(os.environ, PYTHONPATH=path)
    p = subprocess.run([sys.executable, __file__, "--child", json.dumps(a)], env=env,
                       capture_output=True, text=True)
    if p.returncode != 0:
        raise SystemExit(f"child {a['kind']} failed:\n{p.stderr[-3000:]}")
    return json.loads(p.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child")
    ap.add_argument("--before", default=os.environ.get("KEST_BENCH_BEFORE"))
    ap.add_argument("--after", default=os.environ.get("PYTHONPATH", ""))
    ap.add_argument("--size", type=int, default=100_000)
    ap.add_argument("--dims", type=int, default=32)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--cycles", type=int, default=20)
    ap.add_argument("--skip-bulk", action="store_true")
    ap.add_argument("--phases", action="store_true")
    args = ap.parse_args()
    if args.child:
        print(json.dumps(child(json.loads(args.child))))
        return
    sides = [("before", args.before), ("after", args.after)] if args.before else [("after", args.after)]
    root = os.path.join(HERE, "..", "build", "bench-vector-share")
    built = {}
    for name, path in sides:
        d = os.path.join(root, name)
        os.makedirs(d, exist_ok=True)
        built[name] = os.path.join(d, f"base-{args.size}-{args.dims}.kest")
        if not os.path.exists(built[name]):
            run_child(path, {"kind": "build", "path": built[name], "size": args.size,
                             "dims": args.dims})
    results = {name: {} for name, _ in sides}
    kinds = ["open_knn", "write_knn", "knn_write"] + ([] if args.skip_bulk else ["bulk_cycles"])
    for r in range(args.rounds):
        for kind in kinds:
            for name, path in sides:
                work = os.path.join(root, name, "work.kest")
                if os.path.exists(work):
                    os.remove(work)
                if kind != "bulk_cycles":
                    shutil.copyfile(built[name], work)
                out = run_child(path, {"kind": kind, "path": work, "size": args.size,
                                       "dims": args.dims, "cycles": args.cycles, "round": r,
                                       "phases": args.phases})
                os.remove(work)
                for k, v in out.items():
                    results[name].setdefault(f"{kind}.{k}", []).append(v)
                print(f"round {r} {name:6} {kind:11} {out}", flush=True)
    print(f"\n{args.size} x {args.dims}, medians of {args.rounds} rounds")
    keys = sorted({k for side in results.values() for k in side})
    for k in keys:
        row = f"{k:22}"
        for name, _ in sides:
            v = statistics.median(results[name][k])
            row += f" {name} {v:9.0f}" if k.endswith("top_bulk") \
                else f" {name} {v / 2**20:9.1f} MiB" if k.endswith("peak") or k.endswith("read") \
                else f" {name} {v:9.1f} ms"
        if len(sides) == 2:
            b, a = (statistics.median(results[n][k]) for n, _ in sides)
            row += f"  after/before {a / b:.2f}" if b else ""
        print(row)
    for name, _ in sides:
        side = results[name]
        if "bulk_cycles.peak" in side:
            ratio = statistics.median(side["bulk_cycles.peak"]) / statistics.median(side["open_knn.peak"])
            print(f"{name}: bulk + cycles peak / open + knn peak = {ratio:.2f} (target 1.5)")


if __name__ == "__main__":
    main()
