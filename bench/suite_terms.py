"""The terms aggregation over the keyword `cat` (200 skewed values), the
integer `num` (uniform, about a million distinct values) and the date `day`
(about 9,500 distinct days) of the shared benchmark indexes, over every
document and under a text match, and terms -> avg, beside DuckDB (GROUP BY,
one thread and all threads) and SQLite.

Fairness of the filtered rows: kest runs its text match inside the timed
call. The peers get the very same documents ready-made: kest's matching ids
are mapped once, untimed, to rowids and stored in a temporary table of each
connection, and the peers' timed query is the GROUP BY over
`docs WHERE rowid IN (SELECT rowid FROM matched)`. That leaves their timings
without any matching work, and every engine counts the same documents.

No keyword column with ~10k distinct values exists in the shared indexes
(deriving one would mean rebuilding every peer's index); `day` stands for a
column of that cardinality, read as integers.

Usage: python bench/suite_terms.py [--smoke] [--docs N] [--repeats N]
"""

import datetime
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features  # noqa: E402

WORD = "time"  # a frequent body word: a filter matching a large share
EPOCH = datetime.date(1970, 1, 1)


def day_ms(d):
    if isinstance(d, str):
        d = datetime.date.fromisoformat(d[:10])
    return (d - EPOCH).days * 86_400_000


def main():
    suite = features.Suite("terms", sys.argv[1:],
                           engines=("kest", "sqlite-fts5", "duckdb"))
    one, many = features.duckdb_connections(suite)
    db = suite.sqlite
    kest = suite.kest

    match = {"match": {"body": WORD}}
    ids = {h.id for h in kest.search({"query": match, "size": kest.count(match),
                                      "_source": False}).hits}
    rowids = [rowid for rowid, doc_id in db.execute("SELECT rowid, id FROM docs") if doc_id in ids]
    db.execute("CREATE TEMP TABLE matched(rowid INTEGER PRIMARY KEY)")
    db.executemany("INSERT INTO matched VALUES (?)", [(r,) for r in rowids])
    for con in (c for c in (one, many) if c is not None):
        con.execute("CREATE TEMP TABLE matched(rowid BIGINT)")
        con.executemany("INSERT INTO matched VALUES (?)", [(r,) for r in rowids])
    print(f"match body:{WORD}: {len(rowids)} documents", flush=True)

    in_matched = "rowid IN (SELECT rowid FROM matched)"
    filters = [
        ("all", None, "TRUE", "TRUE"),
        (f"match body:{WORD}", match, in_matched, in_matched),
    ]

    def k_terms(query, field, size, sub=None):
        body = {"terms": {"field": field, "size": size}}
        if sub:
            body["aggs"] = {"s": sub}
        request = {"size": 0, "aggs": {"t": body}}
        if query is not None:
            request["query"] = query

        def run():
            out = []
            for b in kest.search(request).aggregations["t"]["buckets"]:
                row = (b["key"], b["doc_count"])
                if sub:
                    row += (round(b["s"]["value"], 6),)
                out.append(row)
            return out
        return run

    def sql(con, text, key=lambda k: k):
        def run():
            return [(key(r[0]), r[1], *(round(x, 6) for x in r[2:])) for r in con.execute(text).fetchall()]
        return run

    def agree(last):
        want = last.get("kest")
        for e, got in last.items():
            if got != want:
                return f"{e} differs: {got[:3]} vs kest {want[:3]}"
        return None

    for label, query, duck_where, lite_where in filters:
        for field, size, key in (("cat", 10, lambda k: k), ("num", 10, int), ("day", 10, day_ms)):
            order = f"ORDER BY count(*) DESC, {field} ASC LIMIT {size}"
            duck = f"SELECT {field}, count(*) FROM docs WHERE {duck_where} AND {field} IS NOT NULL GROUP BY {field} {order}"
            lite = f"SELECT {field}, count(*) FROM docs WHERE {lite_where} AND {field} IS NOT NULL GROUP BY {field} {order}"
            suite.row(
                f"terms {field} size {size} [{label}]",
                {
                    "kest": k_terms(query, field, size),
                    "sqlite-fts5": sql(db, lite, key),
                    "duckdb-1t": sql(one, duck, key),
                    "duckdb": sql(many, duck, key),
                },
                check=agree,
            )
        order = "ORDER BY count(*) DESC, cat ASC LIMIT 10"
        duck = f"SELECT cat, count(*), avg(num) FROM docs WHERE {duck_where} AND cat IS NOT NULL GROUP BY cat {order}"
        lite = f"SELECT cat, count(*), avg(num) FROM docs WHERE {lite_where} AND cat IS NOT NULL GROUP BY cat {order}"
        suite.row(
            f"terms cat -> avg num [{label}]",
            {
                "kest": k_terms(query, "cat", 10, {"avg": {"field": "num"}}),
                "sqlite-fts5": sql(db, lite),
                "duckdb-1t": sql(one, duck),
                "duckdb": sql(many, duck),
            },
            check=agree,
        )
    suite.report()

    # Throughput of keyword terms under match_all on one core.
    docs = suite.docs or 0
    run = k_terms(None, "cat", 10)
    best = float("inf")
    for _ in range(max(3, suite.repeats)):
        t0 = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - t0)
    print(f"kest terms on cat over all documents: {docs / best / 1e6:.0f} M documents/s (one thread)")


if __name__ == "__main__":
    main()
