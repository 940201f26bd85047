"""Phrase queries: kest's match_phrase against tantivy's PhraseQuery and an
SQLite FTS5 phrase ("a b"), top 10 by score on body.

Phrases of two and three words, made of frequent words (where most of the
time goes to reading positions of documents that hold every word) and of
rarer ones. The number of matching documents is compared outside the timing;
the tokenizers differ a little (FTS5's unicode61 splits on every
non-alphanumeric character), so a small difference in counts is expected.

Usage: python bench/suite_phrase.py [--smoke] [--docs N] [--repeats N]
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features  # noqa: E402

PHRASES = [
    ("2 words, frequent phrase", ["of", "the"]),
    ("2 frequent words, rare phrase", ["user", "provided"]),
    ("2 rarer words", ["kernel", "module"]),
    ("3 words, frequent phrase", ["the", "command", "line"]),
    ("3 frequent words, rare phrase", ["from", "the", "cache"]),
    ("3 rarer words", ["replace", "all", "calls"]),
]
TOP = 10


def main():
    suite = features.Suite("phrase", sys.argv[1:])
    for label, words in PHRASES:
        text = " ".join(words)
        kest_query = {"match_phrase": {"body": text}}
        fts_match = 'body : "' + text + '"'
        fns = {}
        counts = {}
        if "kest" in suite.engines:
            # The top hits as each engine holds them (tantivy's addresses,
            # SQLite's rowids): no engine reads a stored id per hit.
            fns["kest"] = lambda q=kest_query: suite.kest.search({"query": q, "size": TOP}).hits
            counts["kest"] = suite.kest.count(kest_query)
        if "tantivy" in suite.engines:
            import tantivy

            tq = tantivy.Query.phrase_query(suite.tantivy_schema, "body", words)
            # Top hits alone, as kest's search gives them by default: no
            # exact count of every match.
            fns["tantivy"] = lambda q=tq: suite.tantivy.search(q, TOP, count=False).hits
            counts["tantivy"] = suite.tantivy.search(tq, 1, count=True).count
        if "sqlite-fts5" in suite.engines:
            sql = "SELECT rowid FROM fts WHERE fts MATCH ? ORDER BY rank LIMIT ?"
            fns["sqlite-fts5"] = lambda m=fts_match: suite.sqlite.execute(sql, (m, TOP)).fetchall()
            counts["sqlite-fts5"] = suite.sqlite.execute(
                "SELECT count(*) FROM fts WHERE fts MATCH ?", (fts_match,)).fetchone()[0]

        def same_hits(last, counts=counts):
            sizes = {e: len(v) for e, v in last.items()}
            if len(set(sizes.values())) > 1 or len(set(counts.values())) > 1:
                return "matches " + ", ".join(f"{e} {counts[e]}" for e in counts) + \
                    "; top hits " + ", ".join(f"{e} {n}" for e, n in sizes.items())
            return None

        suite.row(f"{label}: \"{text}\" ({counts.get('kest', '?')} docs)", fns, check=same_hits)
    suite.report()


if __name__ == "__main__":
    main()
