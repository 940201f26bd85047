"""Metric aggregations (stats, percentiles, cardinality) over the integer
`num`, the float `rating` and the keyword `cat` columns, over every document
and under filters (a keyword term, an integer range), beside DuckDB (one
thread and all threads) and SQLite on the same derived records.

kest reads the columns through its column walkers: with no hits wanted and a
query matching everything, whole segments at once; under a filter, the
inverted index (or the column range scan) gives the matches and only those
are read. DuckDB scans its columnar table; SQLite its row table (indexes on
num and cat serve the filters).

Usage: python bench/suite_aggs.py [--smoke] [--docs N] [--repeats N]
(needs duckdb: bench/install-peers.sh installs it into the bench venv)
"""

import csv

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features  # noqa: E402

CAT = "cat-005"  # a common category of the skewed 200
NUM_RANGE = (250_000, 260_000)  # 1% of the uniform num column


def duckdb_path(limit):
    """A DuckDB file with table docs(num, rating, cat), cached beside the
    shared indexes and loaded from the same derived records."""
    import duckdb

    d = features.cache_dir(limit)
    os.makedirs(d, exist_ok=True)
    path = os.path.join(d, "duck.db")
    done = path + ".done"
    if not os.path.exists(done):
        if os.path.exists(path):
            os.remove(path)
        staging = os.path.join(d, "duck.csv")
        with open(staging, "w", newline="", encoding="utf-8") as f:
            w = csv.writer(f)
            w.writerow(["num", "rating", "cat"])
            for r in features.records(limit):
                w.writerow([r["num"], r["rating"], r["cat"]])
        con = duckdb.connect(path)
        con.execute("CREATE TABLE docs (num INTEGER, rating DOUBLE, cat VARCHAR)")
        con.execute(f"COPY docs FROM '{staging}' (HEADER)")
        con.close()
        os.remove(staging)
        open(done, "w").close()
    return path


def main():
    import duckdb

    suite = features.Suite("aggs", sys.argv[1:], engines=("kest", "sqlite-fts5"))
    path = duckdb_path(suite.limit)
    one = duckdb.connect(path, read_only=True)
    one.execute("SET threads TO 1")
    many = duckdb.connect(path, read_only=True)
    many.execute(f"SET threads TO {os.cpu_count() or 1}")
    suite.engines += ["duckdb-1t", "duckdb"]
    db = suite.sqlite
    kest = suite.kest

    filters = [
        ("all", None, "TRUE", ()),
        (f"cat={CAT}", {"term": {"cat": CAT}}, "cat = ?", (CAT,)),
        ("num 1%", {"range": {"num": {"gte": NUM_RANGE[0], "lt": NUM_RANGE[1]}}},
         "num >= ? AND num < ?", NUM_RANGE),
    ]

    def k_agg(query, agg, pick):
        request = {"size": 0, "aggs": {"a": agg}}
        if query is not None:
            request["query"] = query
        return lambda: pick(kest.search(request).aggregations["a"])

    def sql(con, text, args, pick):
        return lambda: pick(con.execute(text, args).fetchone())

    def close(rel):
        def check(last):
            values = [v for v in last.values() if v is not None]
            lo, hi = min(values), max(values)
            if hi - lo <= rel * max(abs(hi), 1):
                return None
            return " ".join(f"{e}={v}" for e, v in last.items())
        return check

    for label, query, where, args in filters:
        # stats: the sum stands for the whole record of five numbers.
        for field in ("num", "rating"):
            text = f"SELECT count({field}), min({field}), max({field}), sum({field}) FROM docs WHERE {where}"
            suite.row(
                f"stats {field} [{label}]",
                {
                    "kest": k_agg(query, {"stats": {"field": field}}, lambda r: r["sum"]),
                    "sqlite-fts5": sql(db, text, args, lambda t: float(t[3] or 0)),
                    "duckdb-1t": sql(one, text, args, lambda t: float(t[3] or 0)),
                    "duckdb": sql(many, text, args, lambda t: float(t[3] or 0)),
                },
                check=close(1e-6),
            )
        text = f"SELECT approx_quantile(rating, [0.01, 0.5, 0.99]) FROM docs WHERE {where}"
        suite.row(
            f"percentiles rating [{label}]",
            {
                "kest": k_agg(query, {"percentiles": {"field": "rating", "percents": [1, 50, 99]}},
                              lambda r: r.get("50")),
                "duckdb-1t": sql(one, text, args, lambda t: t[0][1] if t[0] else None),
                "duckdb": sql(many, text, args, lambda t: t[0][1] if t[0] else None),
            },
            check=close(0.02),
        )
        for field in ("num", "cat"):
            text = f"SELECT approx_count_distinct({field}) FROM docs WHERE {where}"
            exact = f"SELECT count(DISTINCT {field}) FROM docs WHERE {where}"
            suite.row(
                f"cardinality {field} [{label}]",
                {
                    "kest": k_agg(query, {"cardinality": {"field": field}}, lambda r: r["value"]),
                    "sqlite-fts5": sql(db, exact, args, lambda t: t[0]),
                    "duckdb-1t": sql(one, text, args, lambda t: t[0]),
                    "duckdb": sql(many, text, args, lambda t: t[0]),
                },
                check=close(0.05),
            )
    suite.report()
    docs = suite.docs or 0
    for r in suite.rows:
        if r["label"] == "stats num [all]":
            ms = r["ms"]["kest"]["min"]
            if ms > 0:
                print(f"kest stats over all num values: {docs / ms / 1000:.1f} M values/s")



if __name__ == "__main__":
    main()
