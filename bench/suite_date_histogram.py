"""date_histogram by day and by month over the shared `day` date column
(2000-01-01..2025-12-31), over every document and under a text match on
body, beside DuckDB (date_trunc GROUP BY; one thread and all threads) and
SQLite (GROUP BY on the ISO day text, or its month prefix).

kest counts whole segments from the column when every document matches;
under a match, the inverted index gives the matches and only their dates are
read. Days and months go to flat count arrays sized from the column's
recorded minimum and maximum (months through a prepared table of month
starts).

Fairness under a match: DuckDB has no full-text index here, so it is handed
the matching rowids ready-made. The documents kest's match finds are read
once, before timing (their ids mapped to docs.rowid), into a DuckDB
temporary table, and the timed DuckDB query is the GROUP BY over docs SEMI
JOIN that table: DuckDB works on exactly kest's matches and is not charged
for finding them; kest is. SQLite runs its own FTS5 match joined with docs;
its tokenizer splits words a little differently, so its counts are shown
but not checked under a match. Every row checks that kest and DuckDB agree
on the number of buckets and of counted documents.

Usage: python bench/suite_date_histogram.py [--smoke] [--docs N] [--repeats N]
(needs duckdb: bench/install-peers.sh installs it into the bench venv)
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features  # noqa: E402

WORDS = ["system", "file"]  # a frequent and a less frequent word of the corpus
UNITS = [("day", "day", "day"), ("month", "month", "substr(day, 1, 7)")]


def main():
    suite = features.Suite("date_histogram", sys.argv[1:],
                           engines=("kest", "sqlite-fts5", "duckdb"))
    one, many = features.duckdb_connections(suite)
    db = suite.sqlite
    kest = suite.kest

    rowid_of = dict(db.execute("SELECT id, rowid FROM docs"))
    for word in WORDS:
        hits = kest.search({"query": {"match": {"body": word}}, "size": len(rowid_of),
                            "_source": False}).hits
        rows = [rowid_of[h.id] for h in hits]
        for con in (c for c in (one, many) if c is not None):
            con.execute(f"CREATE OR REPLACE TEMP TABLE m_{word} AS "
                        "SELECT unnest(?::BIGINT[]) AS rowid", [rows])

    def summary(pairs):
        # (buckets, documents counted): enough to catch a wrong bucketing.
        pairs = list(pairs)
        return (len(pairs), sum(c for _, c in pairs))

    def k_hist(query, unit):
        request = {"size": 0, "aggs": {"h": {"date_histogram": {
            "field": "day", "calendar_interval": unit}}}}
        if query is not None:
            request["query"] = query
        return lambda: summary((b["key"], b["doc_count"])
                               for b in kest.search(request).aggregations["h"]["buckets"])

    def sql(con, text, args=()):
        return lambda: summary(con.execute(text, args).fetchall())

    def same(engines):
        def check(last):
            values = {last[e] for e in engines if e in last}
            return None if len(values) <= 1 else " ".join(f"{e}={v}" for e, v in last.items())
        return check

    everyone = ("kest", "sqlite-fts5", "duckdb-1t", "duckdb")
    matched = ("kest", "duckdb-1t", "duckdb")

    for unit, trunc, sqlite_key in UNITS:
        duck = f"SELECT date_trunc('{trunc}', day) AS k, count(*) FROM docs GROUP BY k"
        suite.row(
            f"date_histogram {unit} [all]",
            {
                "kest": k_hist(None, unit),
                "sqlite-fts5": sql(db, f"SELECT {sqlite_key} AS k, count(*) FROM docs GROUP BY k"),
                "duckdb-1t": sql(one, duck),
                "duckdb": sql(many, duck),
            },
            check=same(everyone),
        )
        for word in WORDS:
            duck = (f"SELECT date_trunc('{trunc}', day) AS k, count(*) FROM docs "
                    f"SEMI JOIN m_{word} ON docs.rowid = m_{word}.rowid GROUP BY k")
            lite = (f"SELECT {sqlite_key.replace('day', 'docs.day')} AS k, count(*) FROM fts "
                    "JOIN docs ON docs.rowid = fts.rowid WHERE fts MATCH ? GROUP BY k")
            suite.row(
                f"date_histogram {unit} [match '{word}']",
                {
                    "kest": k_hist({"match": {"body": word}}, unit),
                    "sqlite-fts5": sql(db, lite, (f"body : {word}",)),
                    "duckdb-1t": sql(one, duck),
                    "duckdb": sql(many, duck),
                },
                check=same(matched),
            )
    suite.report()


if __name__ == "__main__":
    main()
