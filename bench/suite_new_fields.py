"""One document of many new fields, mapped dynamically as it is added.

Rows: `add` of one document of N keys that the mapping does not know (each
becomes a long field), N from 1,000 to 64,000; the same document again into
the index that now maps them; and a document of more keys than an index can
map, which is refused. The time per new field should stay flat across N
(within 2x): dynamic mapping's work grows with the document, not with the
square or cube of it.

    PYTHONPATH=build/release/python python bench/suite_new_fields.py [--smoke] [--json out]
"""

import argparse
import json
import os
import sys
import tempfile
import time

# An index maps at most this many fields ("_id" included).
MAX_FIELDS = 65535
SIZES = (1000, 2000, 4000, 8000, 16000, 32000, 64000)
SMOKE_SIZES = (1000, 4000, 16000)


def timed(fn, repeats):
    best = None
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    import kest

    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--smoke", action="store_true", help="sizes up to 16,000, 1 repeat")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--docs", type=int, help="ignored: the suite builds its own documents")
    ap.add_argument("--json", help="write the rows here")
    args = ap.parse_args()
    sizes = SMOKE_SIZES if args.smoke else SIZES
    repeats = 1 if args.smoke else args.repeats

    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        paths = iter(os.path.join(tmp, f"{i}.kest") for i in range(1_000_000))

        def new_index():
            return kest.Index.create(next(paths))

        for n in sizes:
            doc = {f"f{i}": i for i in range(n)}
            first = timed(lambda: new_index().add(doc), repeats)
            mapped = new_index()
            mapped.add(doc)
            again = timed(lambda: mapped.add(doc), repeats)
            rows.append({"label": f"one document of {n:,} new fields", "fields": n,
                         "s": first, "us_per_field": first / n * 1e6, "mapped_s": again})
            print(f"{n:>7,} new fields: {first:8.3f} s  {first / n * 1e6:7.2f} us/field"
                  f"   (already mapped: {again:.3f} s)", flush=True)

        over = {f"f{i}": i for i in range(MAX_FIELDS + 5000)}
        index = new_index()

        def refused():
            try:
                index.add(over)
            except ValueError:
                return
            raise SystemExit("a document of more fields than an index maps was accepted")

        refusal = timed(refused, repeats)
        rows.append({"label": f"one document of {len(over):,} new fields, refused",
                     "fields": len(over), "s": refusal})
        print(f"{len(over):>7,} new fields, refused: {refusal:.3f} s", flush=True)

    per_field = [r["us_per_field"] for r in rows if "us_per_field" in r]
    spread = max(per_field) / min(per_field)
    print(f"time per field, largest over smallest: {spread:.2f}x (flat within 2x: "
          f"{'yes' if spread <= 2 else 'NO'})")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"suite": "new_fields", "rows": rows, "spread": spread}, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
