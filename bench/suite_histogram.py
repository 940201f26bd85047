"""Histogram, range and date_range aggregations over the integer `num`, the
float `rating` and the date `day` columns, over every document and under a
filtering text match, beside DuckDB (one thread and all threads) and SQLite
on the same derived records.

kest: with no hits wanted and a match_all, the collectors walk whole segments
(histograms count in a flat array sized from the column statistics); under a
match, the inverted index gives the matching documents and only their values
are read.

DuckDB has no text index. For the filtered rows DuckDB and SQLite are given
kest's matches as a list of rowids (kest's hits mapped to docs.rowid through
their ids, once, before timing), loaded into a temporary table that their
query joins with docs: so every engine counts the same documents, and their
times cover the join and the counting but not the text search, which kest's
time includes.

SQL forms: histogram = GROUP BY floor(x / interval); range = one
sum(CASE WHEN from <= x AND x < to THEN 1 ELSE 0 END) per range (ranges may
overlap); dates as epoch milliseconds.

Usage: python bench/suite_histogram.py [--smoke] [--docs N] [--repeats N]
(needs duckdb: bench/install-peers.sh installs it into the bench venv)
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features  # noqa: E402

TERM = "also"  # a body term of a few percent of the documents
DAY_MS = 86_400_000
MONTH_MS = 30 * DAY_MS
EPOCH_2010 = 1262304000000
EPOCH_2020 = 1577836800000

NUM_RANGES = [(None, 100_000), (100_000, 500_000), (250_000, 750_000), (900_000, None)]
RATING_RANGES = [(None, 1.0), (1.0, 2.5), (2.5, 4.0), (3.5, None)]
DAY_RANGES = [(None, EPOCH_2010), (EPOCH_2010, EPOCH_2020), (EPOCH_2020, None)]


def sql_bounds(expr, lo, hi):
    parts = []
    if lo is not None:
        parts.append(f"{lo!r} <= {expr}")
    if hi is not None:
        parts.append(f"{expr} < {hi!r}")
    return " AND ".join(parts) or "TRUE"


def main():
    suite = features.Suite("histogram", sys.argv[1:],
                           engines=("kest", "sqlite-fts5", "duckdb"))
    one, many = features.duckdb_connections(suite)
    db = suite.sqlite
    kest = suite.kest

    # The filtered rows' matches for the SQL engines: kest's hits, by rowid.
    matched = kest.count({"match": {"body": TERM}})
    hits = kest.search({"query": {"match": {"body": TERM}}, "size": matched}).hits
    ids = {h.id for h in hits}
    rowids = [rowid for rowid, doc_id in db.execute("SELECT rowid, id FROM docs") if doc_id in ids]
    assert len(rowids) == matched, (len(rowids), matched)
    for con in (c for c in (one, many, db) if c is not None):
        con.execute("CREATE TEMP TABLE matched (rowid BIGINT)")
        con.executemany("INSERT INTO matched VALUES (?)", [(r,) for r in rowids])
    print(f"'{TERM}' matches {matched} documents", file=sys.stderr)

    # (label, kest query, duckdb (FROM, WHERE), sqlite (FROM, WHERE))
    filters = [
        ("all", None, ("docs", "TRUE"), ("docs", "TRUE")),
        (f"match {TERM}", {"match": {"body": TERM}},
         ("docs JOIN matched USING (rowid)", "TRUE"),
         ("docs JOIN matched USING (rowid)", "TRUE")),
    ]
    # Column expressions: duckdb value, sqlite value. Every value is >= 0,
    # so SQLite's truncating cast is the floor.
    columns = {
        "num": ("num", "num"),
        "rating": ("rating", "rating"),
        "day": ("epoch_ms(day)", "(CAST(strftime('%s', day) AS INTEGER) * 1000)"),
    }
    histograms = [("num", 10_000), ("rating", 0.1), ("day", MONTH_MS)]
    ranges = [("num", "range", NUM_RANGES), ("rating", "range", RATING_RANGES),
              ("day", "date_range", DAY_RANGES)]

    def k_agg(query, agg):
        request = {"size": 0, "aggs": {"a": agg}}
        if query is not None:
            request["query"] = query

        def run():
            buckets = kest.search(request).aggregations["a"]["buckets"]
            return [b["doc_count"] for b in buckets if b["doc_count"]]
        return run

    def counts(con, text):
        return lambda: [int(row[-1]) for row in con.execute(text).fetchall() if row[-1]]

    def flat(con, text):
        return lambda: [int(v) for v in con.execute(text).fetchone() if v]

    def same(last):
        results = list(last.values())
        if all(r == results[0] for r in results):
            return None
        return " ".join(f"{e}={sum(r)}/{len(r)}" for e, r in last.items())

    for label, query, (dfrom, dwhere), (sfrom, swhere) in filters:
        for field, interval in histograms:
            dexpr, sexpr = columns[field]
            i = float(interval)
            duck = (f"SELECT floor({dexpr} / {i}) AS k, count(*) FROM {dfrom} "
                    f"WHERE {dwhere} AND {dexpr} IS NOT NULL GROUP BY k ORDER BY k")
            lite = (f"SELECT CAST({sexpr} / {i} AS INTEGER) AS k, count(*) FROM {sfrom} "
                    f"WHERE {swhere} AND {sexpr} IS NOT NULL GROUP BY k ORDER BY k")
            suite.row(
                f"histogram {field} /{interval:g} [{label}]",
                {
                    "kest": k_agg(query, {"histogram": {"field": field, "interval": interval}}),
                    "sqlite-fts5": counts(db, lite),
                    "duckdb-1t": counts(one, duck),
                    "duckdb": counts(many, duck),
                },
                check=same,
            )
        for field, kind, bounds in ranges:
            dexpr, sexpr = columns[field]
            agg = {kind: {"field": field, "ranges": [
                {k: v for k, v in (("from", lo), ("to", hi)) if v is not None}
                for lo, hi in bounds]}}

            def text(expr, source, where):
                sums = ", ".join(f"sum(CASE WHEN {sql_bounds(expr, lo, hi)} THEN 1 ELSE 0 END)"
                                 for lo, hi in bounds)
                return f"SELECT {sums} FROM {source} WHERE {where}"

            suite.row(
                f"{kind} {field} x{len(bounds)} [{label}]",
                {
                    "kest": k_agg(query, agg),
                    "sqlite-fts5": flat(db, text(sexpr, sfrom, swhere)),
                    "duckdb-1t": flat(one, text(dexpr, dfrom, dwhere)),
                    "duckdb": flat(many, text(dexpr, dfrom, dwhere)),
                },
                check=same,
            )
    suite.report()


if __name__ == "__main__":
    main()
