"""Multi-term queries side by side: prefix, wildcard, regexp and fuzzy on the
body field, top 10 hits plus the total count, against tantivy's RegexQuery and
FuzzyTermQuery and SQLite FTS5 prefix queries (FTS5 has no wildcard, regexp or
fuzzy matching, so those rows leave it out).

Both engines count exactly (kest track_total_hits, tantivy count=True) and
walk their own term dictionary, but their vocabularies differ: kest splits
words at Unicode word boundaries ("cat's", "comp.lang" stay one term) where
tantivy's default tokenizer splits at every non-alphanumeric character, so
the counts differ by a few to thirty percent and each row notes it.

    python bench/suite_multi_term.py [--smoke] [--docs N]
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features  # noqa: E402


def main(argv):
    suite = features.Suite("multi_term", argv)
    kest = suite.kest if "kest" in suite.engines else None

    def kest_fn(query):
        body = {"query": query, "size": 10, "track_total_hits": True}
        return lambda: kest.search(body).total_hits["value"]

    # None where tantivy is left out (--engines): Suite.row then skips it.
    def tantivy_regex(pattern):
        if "tantivy" not in suite.engines:
            return None
        import tantivy

        q = tantivy.Query.regex_query(suite.tantivy_schema, "body", pattern)
        return lambda: suite.tantivy.search(q, 10, count=True).count

    def tantivy_fuzzy(text, distance):
        if "tantivy" not in suite.engines:
            return None
        import tantivy

        q = tantivy.Query.fuzzy_term_query(suite.tantivy_schema, "body", text, distance=distance,
                                           transposition_cost_one=True)
        return lambda: suite.tantivy.search(q, 10, count=True).count

    def sqlite_prefix(prefix):
        match = f"body:{prefix}*"

        def run():
            db = suite.sqlite
            db.execute("SELECT rowid FROM fts WHERE fts MATCH ? LIMIT 10", (match,)).fetchall()
            return db.execute("SELECT count(*) FROM fts WHERE fts MATCH ?", (match,)).fetchone()[0]
        return run

    def same_count(last):
        counts = {e: c for e, c in last.items()}
        if len(set(counts.values())) > 1:
            return "counts differ: " + ", ".join(f"{e} {c}" for e, c in counts.items())
        return None

    rows = [
        ("prefix 'comp'", {"prefix": {"body": "comp"}}, tantivy_regex("comp.*"),
         sqlite_prefix("comp")),
        ("prefix 'interna'", {"prefix": {"body": "interna"}}, tantivy_regex("interna.*"),
         sqlite_prefix("interna")),
        ("prefix 'a' (many terms)", {"prefix": {"body": "a"}}, tantivy_regex("a.*"),
         sqlite_prefix("a")),
        ("wildcard trailing 'comp*'", {"wildcard": {"body": "comp*"}}, tantivy_regex("comp.*"),
         sqlite_prefix("comp")),
        ("wildcard leading '*tion'", {"wildcard": {"body": "*tion"}}, tantivy_regex(".*tion"),
         None),
        ("wildcard 'c?t'", {"wildcard": {"body": "c?t"}}, tantivy_regex("c.t"), None),
        ("regexp 'inter[a-z]+al'", {"regexp": {"body": "inter[a-z]+al"}},
         tantivy_regex("inter[a-z]+al"), None),
        ("regexp '[a-c]o.{2,4}ing'", {"regexp": {"body": "[a-c]o.{2,4}ing"}},
         tantivy_regex("[a-c]o.{2,4}ing"), None),
        ("fuzzy d1 'algoritm'", {"fuzzy": {"body": {"value": "algoritm", "fuzziness": 1}}},
         tantivy_fuzzy("algoritm", 1), None),
        ("fuzzy d1 'pyhton'", {"fuzzy": {"body": {"value": "pyhton", "fuzziness": 1}}},
         tantivy_fuzzy("pyhton", 1), None),
        ("fuzzy d2 'algoritm'", {"fuzzy": {"body": {"value": "algoritm", "fuzziness": 2}}},
         tantivy_fuzzy("algoritm", 2), None),
        ("fuzzy d2 'recieve'", {"fuzzy": {"body": {"value": "recieve", "fuzziness": 2}}},
         tantivy_fuzzy("recieve", 2), None),
        ("fuzzy d2 'the' (short, many terms)", {"fuzzy": {"body": {"value": "the", "fuzziness": 2}}},
         tantivy_fuzzy("the", 2), None),
    ]
    for label, query, tantivy_fn, sqlite_fn in rows:
        fns = {"kest": kest_fn(query), "tantivy": tantivy_fn}
        if sqlite_fn is not None:
            fns["sqlite-fts5"] = sqlite_fn
        suite.row(label + " top-10 + count", fns, check=same_count)

    # Top-10 without a total: neither engine need read every posting.
    def kest_top(query):
        body = {"query": query, "size": 10, "track_total_hits": False}
        return lambda: len(kest.search(body).hits)

    def tantivy_top(make_query):
        def run():
            return len(suite.tantivy.search(q, 10, count=False).hits)
        if "tantivy" not in suite.engines:
            return run
        q = make_query()
        return run

    def regex_query(pattern):
        def make():
            import tantivy

            return tantivy.Query.regex_query(suite.tantivy_schema, "body", pattern)
        return make

    def fuzzy_query(text, distance):
        def make():
            import tantivy

            return tantivy.Query.fuzzy_term_query(suite.tantivy_schema, "body", text,
                                                  distance=distance,
                                                  transposition_cost_one=True)
        return make

    for label, query, make_query in [
        ("prefix 'a'", {"prefix": {"body": "a"}}, regex_query("a.*")),
        ("fuzzy d2 'the'", {"fuzzy": {"body": {"value": "the", "fuzziness": 2}}},
         fuzzy_query("the", 2)),
    ]:
        suite.row(label + " top-10, no count",
                  {"kest": kest_top(query), "tantivy": tantivy_top(make_query)})

    # Term selection alone: a fuzzy query whose terms hold no document
    # beyond the dictionary walk's own work (a misspelling nothing is near).
    suite.row("fuzzy d2 'qxzvkj' (dictionary walk only)",
              {"kest": kest_fn({"fuzzy": {"body": {"value": "qxzvkj", "fuzziness": 2}}}),
               "tantivy": tantivy_fuzzy("qxzvkj", 2)}, check=same_count)
    dictionary_rows(suite)
    suite.report()


def wordnet_lemmas(limit):
    words = set()
    for pos in ("noun", "verb", "adj", "adv"):
        path = os.path.join(os.environ.get("KEST_WORDNET_DIR", "/usr/share/wordnet"), "index." + pos)
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                words.update(line.split(" ", 1)[0] for line in f if not line.startswith("  "))
    return sorted(words)[:limit]


def dictionary_rows(suite):
    """Fuzzy matching over a dictionary of 100,000 terms (WordNet lemmas in a
    keyword field, one per document): the dictionary walk is the work."""
    if "kest" not in suite.engines:
        return
    import tempfile

    import kest

    words = wordnet_lemmas(100_000)
    if len(words) < 100_000:
        print("WordNet is not installed: no 100k-term dictionary rows", file=sys.stderr)
        return
    with tempfile.TemporaryDirectory() as d:
        ix = kest.Index.create(os.path.join(d, "lemmas.kest"),
                               {"mappings": {"properties": {"w": {"type": "keyword"}}}})
        ix.bulk([{"_id": str(i), "w": w} for i, w in enumerate(words)])
        ix.admin.force_merge(1)
        for value in ("algoritm", "qxzvkj", "house"):
            body = {"query": {"fuzzy": {"w": {"value": value, "fuzziness": 2}}}, "size": 10,
                    "track_total_hits": True}
            suite.row(f"fuzzy d2 '{value}' over 100k WordNet terms", {
                "kest": lambda body=body: ix.search(body).total_hits["value"]})
        del ix


if __name__ == "__main__":
    main(sys.argv[1:])
