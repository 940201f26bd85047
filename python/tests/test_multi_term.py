"""The term selection of the prefix, wildcard, regexp and fuzzy queries over
a real vocabulary (WordNet lemmas and Debian package names, plus non-ASCII
words), each checked against a brute-force model: Python's re.fullmatch for
regular expressions and wildcards, an optimal-string-alignment distance over
code points for fuzzy."""

import os
import re

import pytest

from kest import _kest

WORDNET_DIR = os.environ.get("KEST_WORDNET_DIR", "/usr/share/wordnet")

NON_ASCII = [
    "café", "cafe", "cafè", "caffè", "naïve", "naive", "Zürich", "résumé", "resume", "über",
    "日本", "日本語", "東京", "😀", "a😀b", "ab", "straße", "strasse", "ﬁx", "coöperate",
    "Ελλάδα", "αβγ", "αγβ", "βα", "crème brûlée", "été", "e", "é", "ée", "a.b", "a\\b", "aéb",
]


def vocabulary():
    words = set(NON_ASCII)
    for pos in ("noun", "verb", "adj", "adv"):
        path = os.path.join(WORDNET_DIR, "index." + pos)
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8") as f:
            for i, line in enumerate(f):
                # Every fourth lemma keeps the index small in a debug build.
                if not line.startswith("  ") and i % 4 == 0:
                    words.add(line.split(" ", 1)[0])
    if os.path.exists("/var/lib/dpkg/status"):
        with open("/var/lib/dpkg/status", encoding="utf-8") as f:
            words.update(line[9:].strip() for line in f if line.startswith("Package: "))
    return sorted(words)


@pytest.fixture(scope="module")
def vocab_index(tmp_path_factory):
    words = vocabulary()
    path = str(tmp_path_factory.mktemp("multi_term") / "v.kest")
    index = _kest.Index.create(path, mapping={"properties": {"w": {"type": "keyword"}}})
    index.bulk([{"_id": str(i), "w": w} for i, w in enumerate(words)])
    return index, words


def selected(index, words, query):
    count = index.count(query)
    hits = index.search({"query": query, "size": count + 1}).hits if count else []
    assert len(hits) == count
    assert all(hit.score == 1.0 for hit in hits)
    return sorted(words[int(hit.id)] for hit in hits)


REGEXPS = [
    "lib.*", ".*ing", "[a-c][aeiou]+n", "(un|re)[a-z]{3,5}s?", "python3?-.*", ".*-dev",
    "a.{2}e.*", "[^aeiou]{7,}", ".*(ab|ba){2}.*", "[0-9]+.*", "x*y+z?", "q[^u].*",
    "(?i)CAF.*", "[a-z]+'s", "[a-z]+\\.[a-z]+", "é.*|.*é", ".", "..", "[α-ω]+", ".*😀.*",
    "^zoo.*$", "(a|e|i|o|u){4}.*", "a\\.b$", "a\\\\b", "caf\\$", ".*[^\\x00-\\x7f].*", "\\d{2,}.*", "[a-f]{2}[^a-f]*",
]


@pytest.mark.parametrize("pattern", REGEXPS)
def test_regexp_selects_what_python_re_fullmatch_selects(vocab_index, pattern):
    index, words = vocab_index
    # In a whole-term match "^" and "$" are anchors that add nothing, and an
    # escaped "$" is a literal, in Python as in the query.
    model = re.compile(pattern, re.DOTALL)
    expected = sorted(w for w in words if model.fullmatch(w))
    assert selected(index, words, {"regexp": {"w": pattern}}) == expected


def wildcard_model(pattern):
    parts = []
    for c in pattern:
        parts.append(".*" if c == "*" else "." if c == "?" else re.escape(c))
    return re.compile("".join(parts), re.DOTALL)


WILDCARDS = ["lib*", "*ing", "?a?e*", "*-dev", "a*b*c", "*.*", "??", "*é*", "a?b", "a\\b", "a.b",
             "*", "?", "caf?", "*😀*", "z*z"]


@pytest.mark.parametrize("pattern", WILDCARDS)
def test_wildcard_selects_what_a_translated_fullmatch_selects(vocab_index, pattern):
    index, words = vocab_index
    model = wildcard_model(pattern)
    expected = sorted(w for w in words if model.fullmatch(w))
    assert selected(index, words, {"wildcard": {"w": pattern}}) == expected


def osa(a, b):
    """Restricted Damerau-Levenshtein (optimal string alignment) distance."""
    prev2, prev = None, list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        cur = [i] + [0] * len(b)
        for j in range(1, len(b) + 1):
            cost = 0 if a[i - 1] == b[j - 1] else 1
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost)
            if i > 1 and j > 1 and a[i - 1] == b[j - 2] and a[i - 2] == b[j - 1]:
                cur[j] = min(cur[j], prev2[j - 2] + 1)
        prev2, prev = prev, cur
    return prev[len(b)]


FUZZY = [("cafe", 1), ("cafe", 2), ("colour", 2), ("pyhton", 1), ("recieve", 2), ("zurich", 2),
         ("日本", 1), ("αβγ", 1), ("ab", 2), ("", 2), ("e", 0), ("libc6", 1), ("strase", 2),
         ("naïve", 1)]


@pytest.mark.parametrize("value, fuzziness", FUZZY)
def test_fuzzy_selects_terms_within_the_distance(vocab_index, value, fuzziness):
    index, words = vocab_index
    d = fuzziness
    expected = sorted(w for w in words if abs(len(w) - len(value)) <= d and osa(value, w) <= d)
    query = {"fuzzy": {"w": {"value": value, "fuzziness": fuzziness}}}
    assert selected(index, words, query) == expected


@pytest.mark.parametrize("prefix", ["", "lib", "zz", "caf", "日", "python3-"])
def test_prefix_selects_terms_starting_with_it(vocab_index, prefix):
    index, words = vocab_index
    expected = sorted(w for w in words if w.encode().startswith(prefix.encode()))
    assert selected(index, words, {"prefix": {"w": prefix}}) == expected


@pytest.mark.parametrize(
    "query, message",
    [
        ({"regexp": {"w": "(" * 251 + "a" + ")" * 251}}, "invalid query: invalid regexp: nesting"),
        ({"regexp": {"w": "a["}}, "invalid query: invalid regexp: unclosed character class"),
        ({"regexp": {"w": ".*a" + "." * 25}}, "invalid query: regexp too complex"),
        ({"wildcard": {"w": "*a" + "?" * 25}}, "invalid query: regexp too complex"),
        ({"regexp": {"w": "((a{1,1000}){1,1000}){1,1000}"}}, "invalid query: regexp too complex"),
    ],
    ids=["nesting-251", "unclosed-class", "dfa-blowup", "wildcard-run", "nested-counts"],
)
def test_hostile_and_invalid_patterns_are_refused(vocab_index, query, message):
    index, _ = vocab_index
    with pytest.raises(ValueError) as info:
        index.count(query)
    assert str(info.value).startswith(message)


def test_match_bool_prefix_takes_the_last_token_as_a_prefix(tmp_path):
    index = _kest.Index.create(str(tmp_path / "m.kest"),
                               mapping={"properties": {"t": {"type": "text"}, "n": {"type": "long"}}})
    index.bulk([{"_id": "1", "t": "quick brown fox"}, {"_id": "2", "t": "brownie recipe"},
                {"_id": "3", "t": "quick thinking"}, {"_id": "4", "t": "lazy dog"}])

    def ids(text):
        hits = index.search({"query": {"match_bool_prefix": {"t": text}}, "size": 10}).hits
        return [hit.id for hit in hits]

    found = ids("Quick bro")
    assert found[0] == "1" and sorted(found) == ["1", "2", "3"]  # "1" matches both clauses
    assert sorted(ids("bro")) == ["1", "2"]
    assert ids("") == []
    with pytest.raises(ValueError, match=r"match_bool_prefix query on \[n\]"):
        index.count({"match_bool_prefix": {"n": "1"}})


def test_multi_match_bool_prefix_is_a_bool_prefix_match_per_field(tmp_path):
    index = _kest.Index.create(str(tmp_path / "mm.kest"), mapping={"properties": {
        "a": {"type": "text"}, "b": {"type": "text"}}})
    index.bulk([{"_id": "1", "a": "quick brown fox"}, {"_id": "2", "b": "brownie recipe"},
                {"_id": "3", "a": "lazy", "b": "dog"}, {"_id": "4", "b": "quick"}])

    def ids(query):
        return sorted(h.id for h in index.search({"query": query, "size": 10}).hits)

    multi = {"multi_match": {"query": "quick bro", "fields": ["a", "b"], "type": "bool_prefix"}}
    per_field = {"dis_max": {"tie_breaker": 1.0, "queries": [
        {"match_bool_prefix": {"a": "quick bro"}}, {"match_bool_prefix": {"b": "quick bro"}}]}}
    assert ids(multi) == ids(per_field) == ["1", "2", "4"]
    scores = [h.score for h in index.search({"query": multi, "size": 10}).hits]
    assert scores == [h.score for h in index.search({"query": per_field, "size": 10}).hits]


def random_pattern(rng, depth=0):
    """A pattern of the syntax both engines read alike."""
    r = rng.random()
    if depth > 3 or r < 0.35:
        return rng.choice(["a", "b", "c", "d", ".", "[a-c]", "[^b]", "[bd-e]", "é", "\\."])
    if r < 0.55:
        return "".join(random_pattern(rng, depth + 1) for _ in range(rng.randint(2, 3)))
    if r < 0.7:
        return "(" + "|".join(random_pattern(rng, depth + 1) for _ in range(2)) + ")"
    inner = random_pattern(rng, depth + 1)
    if len(inner) > 1:
        inner = "(?:" + inner + ")"
    return inner + rng.choice(["*", "+", "?", "{2}", "{1,3}", "{0,2}", "{2,}", "*?", "+?"])


def test_random_patterns_select_what_python_re_selects(tmp_path):
    import itertools
    import random

    alphabet = "abcde.é"
    words = sorted({"".join(p) for n in range(6) for p in itertools.product(alphabet, repeat=n)
                    if n <= 3 or all(c in "abc" for c in p)})
    index = _kest.Index.create(str(tmp_path / "r.kest"),
                               mapping={"properties": {"w": {"type": "keyword"}}})
    index.bulk([{"_id": str(i), "w": w} for i, w in enumerate(words)])
    rng = random.Random(5)
    for _ in range(400):
        pattern = random_pattern(rng)
        model = re.compile(pattern, re.DOTALL)
        expected = sorted(w for w in words if model.fullmatch(w))
        assert selected(index, words, {"regexp": {"w": pattern}}) == expected, pattern


@pytest.fixture(scope="module")
def deleted_index(tmp_path_factory):
    """Three segments of short texts over a small vocabulary, a third of the
    documents deleted: multi-term matches must skip deleted documents in the
    first hits and in the count, on the union and on the bitset paths."""
    import random

    rng = random.Random(5)
    stems = ["comp", "con", "inter", "nation", "tion", "a", "ab", "ca"]
    vocab = [s + "".join(rng.choice("aeiostn") for _ in range(rng.randrange(0, 5)))
             for s in stems for _ in range(120)]
    index = _kest.Index.create(str(tmp_path_factory.mktemp("multi_term_del") / "d.kest"),
                               mapping={"properties": {"t": {"type": "text"},
                                                       "gone": {"type": "keyword"}}})
    live = {}
    for batch in range(3):
        docs = [{"_id": str(batch * 1000 + i), "t": " ".join(rng.sample(vocab, rng.randrange(1, 6))),
                 "gone": "yes" if rng.random() < 0.33 else "no"} for i in range(900)]
        index.bulk(docs)
        live.update((d["_id"], d["t"].split()) for d in docs if d["gone"] == "no")
    index.delete_by_query({"term": {"gone": "yes"}})
    return index, live


@pytest.mark.parametrize("query, keep", [
    ({"prefix": {"t": "a"}}, lambda w: w.startswith("a")),
    ({"prefix": {"t": "interna"}}, lambda w: w.startswith("interna")),
    ({"wildcard": {"t": "*tion"}}, lambda w: w.endswith("tion")),
    ({"wildcard": {"t": "c?n"}}, lambda w: re.fullmatch("c.n", w) is not None),
    ({"regexp": {"t": "comp[a-z]{2}"}}, lambda w: re.fullmatch("comp[a-z]{2}", w) is not None),
    ({"fuzzy": {"t": {"value": "nation", "fuzziness": 1}}}, lambda w: osa("nation", w) <= 1),
    ({"prefix": {"t": "zzz"}}, lambda w: False),
])
def test_matches_skip_deleted_documents(deleted_index, query, keep):
    index, live = deleted_index
    expected = {doc_id for doc_id, words in live.items() if any(keep(w) for w in words)}
    assert index.count(query) == len(expected)
    for size in (0, 1, 3, len(expected) + 1):
        r = index.search({"query": query, "size": size, "track_total_hits": True})
        assert r.total_hits["value"] == len(expected)
        assert all(hit.score == 1.0 for hit in r.hits)
        assert len(r.hits) == min(size, len(expected))
        assert {hit.id for hit in r.hits} <= expected
        # Without a total, the same first hits, and a count that is exact
        # when it says so.
        untracked = index.search({"query": query, "size": size, "track_total_hits": False})
        assert [h.id for h in untracked.hits] == [h.id for h in r.hits]
    everything = index.search({"query": query, "size": len(expected) + 1})
    assert {hit.id for hit in everything.hits} == expected
