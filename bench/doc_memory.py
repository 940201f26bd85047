"""Peak memory of adding one large document, as a multiple of its size.

Each case runs in a fresh interpreter: it builds the document, lets go of
everything else, resets the process's peak resident size (Linux: writing 5 to
/proc/self/clear_refs) and calls Index.add, which converts, analyses, buffers,
flushes and commits the document. The peak during the call less the resident
size before it is the memory the add needed on top of the caller's document.

Cases:
  token    one text field holding a single token (no spaces)
  words    one text field of short words, the common large document
  fields   many small text fields adding up to the size

A document may take at most 64 MiB as compact JSON (the writer's
kMaxDocumentSourceBytes): larger ones are refused, and the script says so.
`make bench` runs 10 MiB and 63 MiB documents.

Usage: python bench/doc_memory.py [--mb N] [--cases token,words,fields]
       [--limit X] (exit 1 when a case needs more than X times its size)
"""

import argparse
import gc
import json
import os
import subprocess
import sys
import tempfile

TARGET = 4.0


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def make_document(case, size):
    if case == "token":
        return {"body": "a" * size}, {"properties": {"body": {"type": "text"}}}
    if case == "words":
        words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]
        unit = " ".join(f"{w}{i % 997}" for i, w in enumerate(words * 16)) + " "
        text = unit * (size // len(unit) + 1)
        return {"body": text[:size]}, {"properties": {"body": {"type": "text"}}}
    if case == "fields":
        per = 4096
        value = ("lorem ipsum dolor sit amet " * (per // 27 + 1))[:per]
        doc = {f"f{i}": value for i in range(size // per)}
        return doc, {"properties": {f"f{i}": {"type": "text"} for i in range(size // per)}}
    raise ValueError(case)


def measure(case, size):
    """Runs in the child: prints one JSON line."""
    from kest import _kest

    doc, mapping = make_document(case, size)
    with tempfile.TemporaryDirectory() as tmp:
        index = _kest.Index.create(os.path.join(tmp, "m.kest"), mapping=mapping)
        source = len(json.dumps(doc, separators=(",", ":")))
        gc.collect()
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = status_kb("VmRSS")
        error = None
        try:
            index.add(doc)
        except ValueError as e:
            error = str(e)
        peak = status_kb("VmHWM")
        extra = (peak - before) * 1024
        print(json.dumps({"case": case, "bytes": source, "extra": extra, "error": error}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=float, default=10.0)
    parser.add_argument("--cases", default="token,words,fields")
    parser.add_argument("--limit", type=float, default=None)
    parser.add_argument("--child", default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    size = int(args.mb * (1 << 20))
    if args.child:
        measure(args.child, size)
        return 0

    failed = False
    for case in args.cases.split(","):
        proc = subprocess.run(
            [sys.executable, __file__, "--mb", str(args.mb), "--child", case],
            capture_output=True, text=True,
        )
        if proc.returncode != 0:
            print(f"{case}: failed\n{proc.stderr}", file=sys.stderr)
            failed = True
            continue
        r = json.loads(proc.stdout.strip().splitlines()[-1])
        ratio = r["extra"] / r["bytes"]
        note = f"  refused: {r['error']}" if r["error"] else ""
        print(f"{case:7s} {r['bytes'] / 2**20:8.1f} MiB document: peak +{r['extra'] / 2**20:8.1f} MiB"
              f" = {ratio:5.2f}x (target {TARGET:.0f}x){note}")
        if args.limit is not None and ratio > args.limit:
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
