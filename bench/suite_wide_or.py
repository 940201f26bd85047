"""Wide disjunctions side by side: a bool of 64, 512 and 1,024 should term
clauses on the body field, top 10 hits, against tantivy's BooleanQuery of
Should term queries. 1,024 is the most a query may expand to
(max_clause_count, the clauses of the whole request).

The terms are plain lower-case words (letters only, so that both tokenizers
keep them whole) drawn with a fixed seed from the words of middling frequency
in the first documents of the corpus: common enough that most clauses match
something, rare enough not to be stop words. Each size runs without a total
(neither engine need read every posting: kest track_total_hits false, tantivy
count=False) and with the exact total (kest track_total_hits true, tantivy
count=True); the counts are compared. They differ by a few percent, as in
suite_multi_term.py: kest keeps "cat's" or "comp.lang" one word where
tantivy's tokenizer splits them, so a term's documents are not the same.

    python bench/suite_wide_or.py [--smoke] [--docs N]
"""

import collections
import os
import random
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features  # noqa: E402

SIZES = (64, 512, 1024)
WORD = re.compile(r"[a-z]+")
SAMPLE = 50_000


def pick_terms(limit, count, seed=3):
    """count distinct words ranked 300th and below by frequency in a sample."""
    freq = collections.Counter()
    for i, r in enumerate(features.records(limit)):
        if i >= SAMPLE:
            break
        freq.update(set(WORD.findall(r["body"].lower())))
    # Ties broken by the word: the words' order in the counter follows set
    # order, which string hashing changes from run to run.
    ranked = [w for w, n in sorted(freq.items(), key=lambda kv: (-kv[1], kv[0]))
              if len(w) > 2 and n >= 3]
    pool = ranked[300:300 + 4 * count] or ranked
    rng = random.Random(seed)
    return rng.sample(pool, min(count, len(pool)))


def main(argv):
    suite = features.Suite("wide_or", argv, engines=("kest", "tantivy"))
    words = pick_terms(suite.limit, max(SIZES))

    def same_count(last):
        if len(set(last.values())) > 1:
            return "counts differ: " + ", ".join(f"{e} {c}" for e, c in last.items())
        return None

    for n in SIZES:
        terms = words[:n]
        query = {"bool": {"should": [{"term": {"body": t}} for t in terms]}}
        fns_top, fns_count = {}, {}
        if "kest" in suite.engines:
            top = {"query": query, "size": 10, "track_total_hits": False}
            counted = {"query": query, "size": 10, "track_total_hits": True}
            fns_top["kest"] = lambda body=top: len(suite.kest.search(body).hits)
            fns_count["kest"] = lambda body=counted: suite.kest.search(body).total_hits["value"]
        if "tantivy" in suite.engines:
            import tantivy

            q = tantivy.Query.boolean_query([
                (tantivy.Occur.Should, tantivy.Query.term_query(suite.tantivy_schema, "body", t))
                for t in terms])
            fns_top["tantivy"] = lambda q=q: len(suite.tantivy.search(q, 10, count=False).hits)
            fns_count["tantivy"] = lambda q=q: suite.tantivy.search(q, 10, count=True).count
        suite.row(f"or of {len(terms)} terms top-10, no count", fns_top)
        suite.row(f"or of {len(terms)} terms top-10 + count", fns_count, check=same_count)
    suite.report()


if __name__ == "__main__":
    main(sys.argv[1:])
