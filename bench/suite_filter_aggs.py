"""The filters aggregation: five named filters (two keyword terms, integer,
float and date ranges) counted at once over the derived fields, beside DuckDB
(COUNT(*) FILTER (WHERE ...), one thread and all threads) and SQLite
(SUM(CASE WHEN ... THEN 1 ELSE 0 END)), first over every document, then
under a text match on the body.

kest runs each named query once per segment into a bit set and counts the
matches by popcount (every document) or by bit tests on the search's matches
(under the text match). DuckDB scans its columnar table.

Fairness under the text match: DuckDB has no full-text index, so it is handed
the match for free: the rowids that SQLite FTS5 finds for the word are loaded
once per word into a TEMP table `hits` of the DuckDB connection, and DuckDB
only semi-joins docs with it; kest and SQLite run the text match on every
call. The word's matches are the same documents in every engine (FTS5's
unicode61 and kest's standard analyzer split a few texts differently, so the
count check allows 2%).

Usage: python bench/suite_filter_aggs.py [--smoke] [--docs N] [--repeats N]
(needs duckdb: bench/install-peers.sh installs it into the bench venv)
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features  # noqa: E402

# Words of the body of about 41%, 9% and 1.2% of the documents in the real
# corpus, on whose matches both tokenizers agree within 0.3%.
WORDS = ("the", "are", "might")


def main():
    suite = features.Suite("filter_aggs", sys.argv[1:],
                           engines=("kest", "sqlite-fts5", "duckdb"))
    one, many = features.duckdb_connections(suite)
    db = suite.sqlite
    kest = suite.kest

    source = db.execute("SELECT source FROM docs GROUP BY source ORDER BY count(*) DESC "
                        "LIMIT 1").fetchone()[0]
    # name, kest query, SQL predicate, its arguments
    named = [
        ("source", {"term": {"source": source}}, "source = ?", (source,)),
        ("cat", {"term": {"cat": "cat-005"}}, "cat = ?", ("cat-005",)),
        ("num 10%", {"range": {"num": {"gte": 100_000, "lt": 200_000}}},
         "num >= ? AND num < ?", (100_000, 200_000)),
        ("rating >= 4.5", {"range": {"rating": {"gte": 4.5}}}, "rating >= ?", (4.5,)),
        ("day >= 2020", {"range": {"day": {"gte": "2020-01-01"}}}, "day >= ?", ("2020-01-01",)),
    ]
    args = tuple(a for _, _, _, xs in named for a in xs)
    duck_counts = ", ".join(f"count(*) FILTER (WHERE {p})" for _, _, p, _ in named)
    lite_counts = ", ".join(f"SUM(CASE WHEN {p} THEN 1 ELSE 0 END)" for _, _, p, _ in named)
    aggs = {"f": {"filters": {"filters": {name: q for name, q, _, _ in named}}}}

    def k_filters(query):
        request = {"size": 0, "aggs": aggs}
        if query is not None:
            request["query"] = query
        return lambda: [b["doc_count"] for b in kest.search(request).aggregations["f"]["buckets"]]

    def sql(con, text, extra=()):
        return lambda: [int(v or 0) for v in con.execute(text, args + extra).fetchone()]

    def agree(tolerance):
        def check(last):
            rows = list(last.values())
            for counts in rows[1:]:
                for a, b in zip(rows[0], counts):
                    if abs(a - b) > max(2, tolerance * max(a, b)):
                        return " ".join(f"{e}={v}" for e, v in last.items())
            return None
        return check

    suite.row(
        "filters x5 [all]",
        {
            "kest": k_filters(None),
            "sqlite-fts5": sql(db, f"SELECT {lite_counts} FROM docs"),
            "duckdb-1t": sql(one, f"SELECT {duck_counts} FROM docs"),
            "duckdb": sql(many, f"SELECT {duck_counts} FROM docs"),
        },
        check=agree(0),
    )
    for word in WORDS:
        rowids = [r for (r,) in db.execute("SELECT rowid FROM fts WHERE fts MATCH ?",
                                           (f"body:{word}",))]
        for con in (c for c in (one, many) if c is not None):
            con.execute("CREATE OR REPLACE TEMP TABLE hits AS SELECT unnest(?::BIGINT[]) AS r",
                        (rowids,))
        duck = f"SELECT {duck_counts} FROM docs SEMI JOIN hits ON docs.rowid = hits.r"
        lite = (f"SELECT {lite_counts} FROM docs WHERE rowid IN "
                "(SELECT rowid FROM fts WHERE fts MATCH ?)")
        share = 100.0 * len(rowids) / max(suite.docs or 1, 1)
        suite.row(
            f"filters x5 [body:{word} {share:.1f}%]",
            {
                "kest": k_filters({"match": {"body": word}}),
                "sqlite-fts5": sql(db, lite, (f"body:{word}",)),
                "duckdb-1t": sql(one, duck),
                "duckdb": sql(many, duck),
            },
            check=agree(0.02),
        )
    suite.report()


if __name__ == "__main__":
    main()
