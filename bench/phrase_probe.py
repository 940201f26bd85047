"""Where a phrase query's time goes, for tuning: kest's time on each phrase of
bench/suite_phrase.py hot (the same query over and over) and as the suite
runs it (after tantivy's and SQLite's turn, which push kest's code and data
out of the caches), beside the same two figures for a phrase whose words are
in the index but never in one document (what every phrase costs before its
first candidate: request, binding, dictionary look-ups, scorer set-up).

  KEST_BENCH_CORPUS=... PYTHONPATH=build/release/python <bench-venv>/bin/python bench/phrase_probe.py
  ... --phrase "replace all calls" --seconds 20   (loops the suite's turns: perf record -p <pid>)
"""

import argparse
import os
import sqlite3
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features  # noqa: E402
import suite_phrase  # noqa: E402

# Both words are in the benchmark corpus; no document holds the two.
NO_CANDIDATE = "cobol kubernetes"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--phrase", help="only this phrase")
    ap.add_argument("--repeats", type=int, default=60)
    ap.add_argument("--seconds", type=float, default=0.0,
                    help="loop the suite's turns on --phrase this long (for a profiler)")
    a = ap.parse_args()

    import kest
    import tantivy

    paths = features.ensure_indexes(None, ("kest", "tantivy", "sqlite-fts5"))
    ix = kest.Index.open(paths["kest"])
    tindex = tantivy.Index.open(paths["tantivy"])
    tsearcher = tindex.searcher()
    db = sqlite3.connect(paths["sqlite-fts5"])
    sql = "SELECT rowid FROM fts WHERE fts MATCH ? ORDER BY rank LIMIT ?"

    def kest_call(text):
        request = {"query": {"match_phrase": {"body": text}}, "size": suite_phrase.TOP}
        return lambda: ix.search(request).hits

    def peers_call(words):
        tq = tantivy.Query.phrase_query(tindex.schema, "body", words)
        match = 'body : "' + " ".join(words) + '"'

        def run():
            tsearcher.search(tq, suite_phrase.TOP, count=False).hits
            db.execute(sql, (match, suite_phrase.TOP)).fetchall()
        return run

    def timed(fn, between=None, repeats=a.repeats):
        fn()
        out = []
        for _ in range(repeats):
            if between:
                between()
            t0 = time.perf_counter()
            fn()
            out.append((time.perf_counter() - t0) * 1e6)
        return min(out), statistics.median(out)

    phrases = [w for _, w in suite_phrase.PHRASES]
    if a.phrase:
        phrases = [a.phrase.split()]
    if a.seconds:
        fn, between = kest_call(" ".join(phrases[0])), peers_call(phrases[0])
        print(f"pid {os.getpid()} looping {' '.join(phrases[0])!r}", file=sys.stderr, flush=True)
        end = time.perf_counter() + a.seconds
        while time.perf_counter() < end:
            between()
            fn()
        return

    print(f"{'phrase':<20} {'hot us min/med':>16} {'in turns':>16} | no-candidate phrase: "
          f"{'hot':>13} {'in turns':>15}")
    for words in phrases:
        text = " ".join(words)
        between = peers_call(words)
        hot = timed(kest_call(text))
        turns = timed(kest_call(text), between)
        fixed_hot = timed(kest_call(NO_CANDIDATE))
        fixed_turns = timed(kest_call(NO_CANDIDATE), between)
        print(f"{text:<20} {hot[0]:7.1f}/{hot[1]:7.1f} {turns[0]:7.1f}/{turns[1]:7.1f} | "
              f"{'':21}{fixed_hot[0]:6.1f}/{fixed_hot[1]:6.1f} {fixed_turns[0]:7.1f}/{fixed_turns[1]:7.1f}",
              flush=True)


if __name__ == "__main__":
    main()
