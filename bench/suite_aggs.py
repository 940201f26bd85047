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

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features  # noqa: E402

CAT = "cat-005"  # a common category of the skewed 200
NUM_RANGE = (250_000, 260_000)  # 1% of the uniform num column


def main():
    suite = features.Suite("aggs", sys.argv[1:],
                           engines=("kest", "sqlite-fts5", "duckdb"))
    one, many = features.duckdb_connections(suite)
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
