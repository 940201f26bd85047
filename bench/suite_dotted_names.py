"""Field names of many dotted parts: what adding and opening cost per part.

Rows, each measured in a fresh interpreter (peak resident size reset before
the call, as bench/doc_memory.py does):

  add   one document whose key has N parts ("p.p. ... .p"), N from 1,000 to
        64,000, into a new index. A name of more than 512 parts spells more
        levels than a document may nest, so every one is refused: the row
        times the refusal, which must read the name once.
  open  an index holding one document of 32,000 / N keys of N parts each
        ("p<k>.p. ... .p"), N from 1,000 to 32,000 (the longest name a
        segment stores is 65,535 bytes): the same parts in all, in names of
        growing length. Such names are refused now, so the files are ones
        the version before the refusal wrote (bench/fixtures/dotted_<N>.
        kest.gz, from Index.create(path).add(document)); they must still
        open.

Each row's time and memory are less those of the same call on a small
case (a refused add of a 513-part name, an open of a one-part name) and
divided by the parts: neither should grow with N by more than 2x over the
figures of shorter names, where a string per dotted prefix made them grow
with N (a 16,000-part name took
822 MB at every open, a 32,000-part one 3.3 GB). An add's memory is the
document's JSON copy: below the resolution of a resident-size peak (128
KiB) it counts as flat.

On a loaded 8-core machine, release build: every open row 9 to 14 ms and
12.6 to 13.2 MiB (about 430 bytes a part, 1.05x across the rows), where
the version before took 108 MiB for 32 names of 1,000 parts and 1.6 GiB
and 7.7 s (debug build) for 2 of 16,000; a refused add 0.01 ms at 1,000
parts to 0.2 to 0.4 ms at 64,000, 3 to 6 ns a part without a trend
(timed as the mean of batches of 100 calls: single calls of microseconds
jittered with the machine's load by more than 2x), its peak under the
resolution at every size.

    PYTHONPATH=build/release/python python bench/suite_dotted_names.py [--smoke] [--json out]
"""

import argparse
import gzip
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
ADD_SIZES = (1000, 2000, 4000, 8000, 16000, 32000, 64000)
OPEN_SIZES = (1000, 2000, 4000, 8000, 16000, 32000)
SMOKE_ADD_SIZES = (1000, 8000, 64000)
SMOKE_OPEN_SIZES = (1000, 8000, 32000)
# The parts of every open row's file.
OPEN_PARTS = 32000
# A refused add is microseconds: each child repeats it and keeps the best.
ADD_CALLS = 1000
OPEN_CALLS = 10
# Less than this of peak resident size is below what the peak can tell.
RESOLUTION = 128 << 10

CHILD = r"""
import json, os, sys, time
sys.path.insert(0, sys.argv[1])
from run import _status as status, reset_peak_rss as reset_peak
import kest

mode, arg, calls, small = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
BATCHES = 10
if mode == "add":
    folder, parts = arg.split(":")
    index = kest.Index.create(f"{folder}/add-{os.getpid()}.kest")
    doc = {"_id": "1", ".".join(["p"] * int(parts)): 7}
    first = {"_id": "1", ".".join(["p"] * 513): 7}
    def call(doc=doc):
        try:
            index.add(doc)
        except ValueError:
            return
        raise SystemExit("a name deeper than a document may nest was accepted")
else:
    def call(path=arg):
        kest.Index.open(path).count({"match_all": {}})
    first = small
# The small case first, so that what the first call sets up once (threads,
# caches) is in no row.
call(first)
# Memory: the first call, as later ones reuse the heap the first grew.
before = reset_peak()
start = time.perf_counter()
call()
best = time.perf_counter() - start
extra = status("VmHWM") - before
# Time: the least over batches of calls, without what other work on the
# machine added to some of them. A refused add takes microseconds, where one
# call's timer and scheduling jitter was as large as the per-part cost that
# a 1,000-part row is the difference of: a batch's mean carries none of it.
batch = max(1, calls // BATCHES)
for _ in range(BATCHES):
    start = time.perf_counter()
    for _ in range(batch):
        call()
    best = min(best, (time.perf_counter() - start) / batch)
print(json.dumps({"s": best, "bytes": extra}))
"""


def measure(mode, arg, calls, small):
    proc = subprocess.run([sys.executable, "-c", CHILD, HERE, mode, arg, str(calls), small],
                          capture_output=True, text=True, timeout=600)
    if proc.returncode != 0:
        raise SystemExit(f"{mode} {arg}: {proc.stderr[-2000:]}")
    return json.loads(proc.stdout)


def unpack(parts, tmp):
    path = os.path.join(tmp, f"dotted_{parts}.kest")
    with gzip.open(os.path.join(FIXTURES, f"dotted_{parts}.kest.gz"), "rb") as src, \
            open(path, "wb") as dst:
        shutil.copyfileobj(src, dst)
    return path


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--smoke", action="store_true", help="three sizes each, 1 repeat")
    ap.add_argument("--repeats", type=int, default=3, help="children per row (median)")
    ap.add_argument("--docs", type=int, help="ignored: the suite builds its own documents")
    ap.add_argument("--json", help="write the rows here")
    args = ap.parse_args()
    add_sizes = SMOKE_ADD_SIZES if args.smoke else ADD_SIZES
    open_sizes = SMOKE_OPEN_SIZES if args.smoke else OPEN_SIZES
    repeats = 1 if args.smoke else args.repeats

    def row(mode, arg):
        runs = [measure(mode, arg, ADD_CALLS if mode == "add" else OPEN_CALLS, one)
                for _ in range(repeats)]
        return (statistics.median(r["s"] for r in runs),
                statistics.median(r["bytes"] for r in runs))

    import kest

    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        one = os.path.join(tmp, "one.kest")
        kest.Index.create(one).add({"_id": "1", "p": 7})
        base_s, base_bytes = row("add", f"{tmp}:513")
        for n in add_sizes:
            s, used = row("add", f"{tmp}:{n}")
            rows.append({"label": f"add, a name of {n:,} parts (refused)", "step": "add",
                         "parts": n, "s": s, "bytes": used,
                         "ns_per_part": max(s - base_s, 0) / (n - 513) * 1e9,
                         "bytes_per_part": max(used - base_bytes, 0) / (n - 513)})
        base_s, base_bytes = row("open", one)
        for n in open_sizes:
            s, used = row("open", unpack(n, tmp))
            rows.append({"label": f"open, {OPEN_PARTS // n} names of {n:,} parts", "step": "open",
                         "parts": n, "s": s, "bytes": used,
                         "ns_per_part": max(s - base_s, 0) / OPEN_PARTS * 1e9,
                         "bytes_per_part": max(used - base_bytes, 0) / OPEN_PARTS})

    print(f"{'row':<36} {'ms':>8} {'ns/part':>8} {'peak MiB':>9} {'B/part':>7}")
    for r in rows:
        print(f"{r['label']:<36} {r['s'] * 1e3:8.3f} {r['ns_per_part']:8.1f} "
              f"{r['bytes'] / 2**20:9.2f} {r['bytes_per_part']:7.1f}")
    spreads, growths = {}, {}
    for step in ("add", "open"):
        for key in ("ns_per_part", "bytes_per_part"):
            values = [r[key] for r in rows if r["step"] == step
                      if key == "ns_per_part" or r["bytes"] >= RESOLUTION]
            name = f"{step} {key}"
            if not values:  # every peak under the resolution
                spreads[name] = growths[name] = 1.0
                continue
            low = min(values)
            spreads[name] = max(values) / low if low > 0 else float("inf")
            # A cost above linear makes a longer name's figure grow over the
            # shorter ones'; a fixed cost the small case did not take away
            # makes the shortest names' figures larger instead.
            growths[name] = max(v / min(values[:i + 1]) if min(values[:i + 1]) > 0
                                else float("inf") for i, v in enumerate(values))
    for name in spreads:
        print(f"{name}: largest over smallest {spreads[name]:.2f}x, growth over shorter names "
              f"{growths[name]:.2f}x (flat within 2x: {'yes' if growths[name] <= 2 else 'NO'})")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"suite": "dotted_names", "rows": rows, "spreads": spreads,
                       "growths": growths}, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
